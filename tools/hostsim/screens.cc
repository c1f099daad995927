// Screen layouts. Labels of the readings program use unbroken dot leaders
// that end one column before the field's attribute byte.
#include "tools/hostsim/screens.h"

namespace tarvo::hostsim {
namespace {

// "User" -> "User  . . . . ." filling `width` columns, as sign-on labels read.
std::string spacedDots(const std::string& label, size_t width) {
  // The width is an upper limit, since dots are added in pairs: "User " has 5 characters and grows
  // to 33 of 34, while "Program/procedure " has 18 and reaches 34.
  std::string s = label + " ";
  while (s.size() + 2 <= width) s += " .";
  return s;
}

// "Month" -> "Month....." ending at `lastCol` when it starts at `col`.
std::string dotLeader(const std::string& label, int col, int lastCol) {
  // The last character stands at col + size - 1, so "Month" at column 3 with lastCol 19 gets 12
  // dots. A label that already reaches lastCol comes back unchanged and is not cut.
  std::string s = label;
  while (col + static_cast<int>(s.size()) - 1 < lastCol) s += '.';
  return s;
}

void text(HostScreen& s, int row, int col, std::string t, uint8_t attr = kAttrNormal) {
  s.texts.push_back(ScreenText{row, col, std::move(t), attr});
}

// The column is that of the first data character; the attribute byte takes the column before it.
// ffw0 keeps its HostField default here, and labelled() sets it afterwards.
HostField field(const char* name, int row, int col, int len, std::string initial = "",
                uint8_t ffw1 = 0x00) {
  HostField f;
  f.name = name;
  f.row = row;
  f.col = col;
  f.len = len;
  f.ffw1 = ffw1;
  f.text = std::move(initial);
  return f;
}

// One labelled input on a QR417K line: label at `labelCol`, dots up to the
// column before the attribute, field data from `fieldCol`.
void labelled(HostScreen& s, const char* name, const std::string& label, int row, int labelCol,
              int fieldCol, int len, const std::string& initial = "", uint8_t ffw0 = 0x40,
              uint8_t ffw1 = 0x00) {
  // The attribute byte sits at fieldCol - 1, so the dots must stop at fieldCol - 2. "New reading"
  // at 3 with its field at 20 fills columns 3 to 13, dots run to 18, and 19 is left for the
  // attribute.
  text(s, row, labelCol, dotLeader(label, labelCol, fieldCol - 2));
  HostField f = field(name, row, fieldCol, len, initial, ffw1);
  f.ffw0 = ffw0;
  s.fields.push_back(f);
}

// One labelled output value on a QR417K header line.
void shown(HostScreen& s, const std::string& label, int row, int labelCol, int valueCol,
           const std::string& value) {
  // The value is plain text, but it brings its own highlight attribute, so the column before it is
  // kept free just as for an input field.
  text(s, row, labelCol, dotLeader(label, labelCol, valueCol - 2));
  text(s, row, valueCol, value, kAttrHigh);
}

void title(HostScreen& s, const Qr417kHeader& h) {
  text(s, 1, 2, "QR417K");
  text(s, 1, 27, "CORRECT UNPROCESSED READINGS", kAttrHigh);
  text(s, 1, 72, h.date);
  text(s, 2, 27, "Velmora Municipal Billing");
  text(s, 2, 72, h.time);
}

void message(HostScreen& s, const std::string& msg) {
  // Reads s.errorRow, so a screen with its own message row must set that before calling this. An
  // empty message adds no text at all; a long one is cut to 78 characters, columns 2 to 79.
  if (!msg.empty()) text(s, s.errorRow, 2, msg.substr(0, 78), kAttrHigh);
}

// Header rows of the record (edit and confirmation screens).
struct HeaderRows {
  // headerRows() fills this by position, and `current` comes before `status` although the status
  // line stands higher on the screen. In layout 1 the 10 is the reading's row and the 6 the status
  // row.
  int service, meter, month, current, status, labelCol;
};
HeaderRows headerRows(int layout) {
  // A layout other than 2 is treated as layout 1, here and in the other layout tests below.
  if (layout == 2) return HeaderRows{5, 6, 7, 11, 8, 5};
  return HeaderRows{3, 4, 5, 10, 6, 3};
}

void recordHeader(HostScreen& s, int layout, const Meter& m) {
  HeaderRows r = headerRows(layout);
  // One distance serves both layouts: values start at column 21 in layout 1 and 23 in layout 2,
  // with the dots ending two columns earlier.
  int valueCol = r.labelCol + 18;
  shown(s, "Service type", r.service, r.labelCol, valueCol, m.service);
  shown(s, "Meter number", r.meter, r.labelCol, valueCol, m.meter);
  shown(s, "Month", r.month, r.labelCol, valueCol, m.month);
  // The status is a fixed text, not taken from the meter, so the edit and confirmation screens
  // show the same one.
  shown(s, "Status", r.status, r.labelCol, valueCol, "UNPROCESSED");
  shown(s, "Current reading", r.current, r.labelCol, valueCol, m.reading);
}

}  // namespace

// One row below the function key line, which is row 22 in layout 2 and row 23 otherwise.
int MessageRow(int layout) { return layout == 2 ? 23 : 24; }

// EditScreen places the field from this same result, so callers that look up the position agree
// with what is drawn.
Position MeterTypePosition(int layout) { return layout == 2 ? Position{19, 22} : Position{18, 20}; }

HostScreen SignOnScreen(const SignOnInfo& info) {
  HostScreen s;
  text(s, 1, 36, "Sign On", kAttrHigh);
  text(s, 2, 48, "System  . . . . . :");
  text(s, 2, 70, info.system);
  text(s, 3, 48, "Subsystem . . . . :");
  text(s, 3, 70, info.subsystem);
  text(s, 4, 48, "Display . . . . . :");
  text(s, 4, 70, info.device);
  const char* labels[] = {"User", "Password", "Program/procedure", "Menu", "Current library"};
  const char* names[] = {kFieldUser, kFieldPassword, kFieldProgram, "menu", "library"};
  // labels and names run in parallel, and the index also gives the row: the user is at row 6, the
  // password at row 7. Reordering one array without the other, or moving the first two entries,
  // breaks the special cases for 0 and 1 below.
  for (int i = 0; i < 5; ++i) {
    text(s, 6 + i, 17, spacedDots(labels[i], 34));
    HostField f = field(names[i], 6 + i, 53, 10, i == 0 ? info.user : "", 0x20);
    if (i == 1) {
      f.attr = kAttrNonDisplay;
      f.ffw1 = 0x00;  // passwords keep their case
    }
    s.fields.push_back(f);
  }
  text(s, 13, 20, "Velmora billing office - training system", kAttrBlue);
  message(s, info.message);
  return s;
}

HostScreen ProgramMessagesScreen(const std::string& jobLine,
                                 const std::vector<std::string>& messages) {
  HostScreen s;
  text(s, 1, 28, "Display Program Messages", kAttrHigh);
  text(s, 3, 2, jobLine.substr(0, 78));
  int row = 5;
  for (const std::string& m : messages) {
    // Rows 5 to 20 hold 16 messages; later ones are dropped so that they cannot run into the
    // prompt at row 22.
    if (row > 20) break;
    text(s, row++, 2, m.substr(0, 78));
  }
  text(s, 22, 2, "Press Enter to continue.");
  text(s, 23, 2, "F3=Exit   F12=Cancel", kAttrBlue);
  return s;
}

HostScreen MainMenuScreen(const std::string& system, const std::string& msg) {
  HostScreen s;
  text(s, 1, 2, "MAIN");
  text(s, 1, 28, "Velmora Billing Main Menu", kAttrHigh);
  // The 8 characters of "System: " and at most 8 of the name end at column 79.
  text(s, 1, 64, "System: " + system.substr(0, 8));
  text(s, 3, 2, "Select one of the following:");
  text(s, 5, 6, "1. Correct unprocessed readings (QR417K)");
  text(s, 6, 6, "2. Display reading history");
  text(s, 8, 5, "90. Sign off");
  text(s, 20, 2, "Selection or command");
  text(s, 21, 2, "===>");
  // "===>" ends at column 5 and the attribute takes column 6, so the data starts at 7 and its 73
  // characters end at column 79.
  s.fields.push_back(field(kFieldCommand, 21, 7, 73, "", 0x20));
  text(s, 23, 2, "F3=Exit   F4=Prompt   F9=Retrieve   F12=Cancel", kAttrBlue);
  message(s, msg);
  // The cursor goes to the first position of the command field; these two numbers must follow the
  // field if it moves.
  s.icRow = 21;
  s.icCol = 7;
  return s;
}

HostScreen InterimScreen(const std::string& system) {
  HostScreen s;
  text(s, 1, 2, system.substr(0, 8));
  text(s, 12, 22, "Request in progress. Please wait . . .", kAttrHigh);
  return s;
}

HostScreen SystemRequestScreen(const std::string& msg) {
  HostScreen s;
  text(s, 1, 33, "System Request", kAttrHigh);
  text(s, 3, 2, "Select one of the following:");
  // The leading blank lines up the one-digit numbers with "80." and "90.", which start at the same
  // column 5.
  const char* options[] = {" 1. Display sign on for alternative job",
                           " 2. End previous request",
                           " 3. Display current job",
                           " 4. Display messages",
                           " 5. Send a message",
                           " 6. Display system operator messages",
                           " 7. Display work station user"};
  int row = 5;
  for (const char* o : options) text(s, row++, 5, o);
  text(s, 13, 5, "80. Disconnect job");
  text(s, 14, 5, "90. Sign off");
  text(s, 18, 2, "Selection");
  s.fields.push_back(field(kFieldOption, 19, 4, 2, "", 0x00));
  text(s, 23, 2, "F3=Exit   F12=Cancel", kAttrBlue);
  message(s, msg);
  s.icRow = 19;
  s.icCol = 4;
  return s;
}

HostScreen LookupScreen(const Qr417kHeader& h, const std::string& month, const std::string& msg) {
  HostScreen s;
  s.errorRow = MessageRow(h.layout);
  // With this command the client's answer carries the field contents one after another without
  // addresses. The fields' order and lengths below (4, 12 and 6, together 22 characters) are
  // therefore what the answer is split by.
  s.readCommand = kReadInputFields;
  title(s, h);
  text(s, 4, 3, "Key the service, the meter and the billing month, then press Enter.");
  if (h.layout == 2) {
    labelled(s, kFieldService, "Service type", 21, 3, 20, 4);
    labelled(s, kFieldMeter, "Meter number", 21, 26, 43, 12, "", 0x40, 0x20);
    labelled(s, kFieldMonth, "Month", 21, 58, 68, 6, month);
    text(s, 22, 2, "F3=Exit   F12=Cancel", kAttrBlue);
    s.icRow = 21;
    s.icCol = 20;
  } else {
    labelled(s, kFieldService, "Service type", 22, 1, 17, 4);
    labelled(s, kFieldMeter, "Meter number", 22, 22, 37, 12, "", 0x40, 0x20);
    labelled(s, kFieldMonth, "Month", 22, 60, 71, 6, month);
    text(s, 23, 2, "F3=Exit   F12=Cancel", kAttrBlue);
    s.icRow = 22;
    s.icCol = 17;
  }
  message(s, msg);
  return s;
}

HostScreen EditScreen(const Qr417kHeader& h, const Meter& m, const std::string& msg) {
  HostScreen s;
  s.errorRow = MessageRow(h.layout);
  title(s, h);
  recordHeader(s, h.layout, m);
  // The reading field is numeric only and right-adjusted with blank fill.
  Position mt = MeterTypePosition(h.layout);
  if (h.layout == 2) {
    text(s, 13, 5, "Key the corrected value and its code, then press Enter to save.");
    labelled(s, kFieldNewReading, "New reading", 16, 5, 23, 9, "", 0x43, 0x06);
    labelled(s, kFieldReason, "Reason", 16, 40, 51, 2);
    // The meter type starts with the record's value, while the new reading and the reason start
    // empty.
    labelled(s, kFieldMeterType, "Meter type", mt.row, 5, mt.col, 4, m.meterType, 0x40, 0x20);
    text(s, 22, 2, "F3=Exit   F7=History   F12=Cancel", kAttrBlue);
    s.icRow = 16;
    s.icCol = 23;
  } else {
    text(s, 13, 3, "Key the corrected value and its code, then press Enter to save.");
    labelled(s, kFieldNewReading, "New reading", 17, 3, 20, 9, "", 0x43, 0x06);
    labelled(s, kFieldReason, "Reason", 17, 43, 54, 2);
    labelled(s, kFieldMeterType, "Meter type", mt.row, 3, mt.col, 4, m.meterType, 0x40, 0x20);
    text(s, 23, 2, "F3=Exit   F7=History   F12=Cancel", kAttrBlue);
    s.icRow = 17;
    s.icCol = 20;
  }
  message(s, msg);
  return s;
}

HostScreen UpdatedScreen(const Qr417kHeader& h, const Meter& m, const std::string& newReading,
                         const std::string& reason) {
  HostScreen s;
  s.errorRow = MessageRow(h.layout);
  title(s, h);
  recordHeader(s, h.layout, m);
  // Both rows lie below the last header line, the current reading at row 11 in layout 2 and row 10
  // in layout 1.
  int row = h.layout == 2 ? 14 : 12;
  int col = h.layout == 2 ? 5 : 3;
  // The new value is passed beside the meter because the header above shows m.reading. An empty
  // reason appears as a dash: "Saved value 101, code -."
  text(s, row, col,
       "Saved value " + newReading + ", code " + (reason.empty() ? "-" : reason) + ".");
  text(s, row + 2, col, "Press Enter for the next meter.");
  text(s, h.layout == 2 ? 22 : 23, 2, "F3=Exit   F12=Cancel", kAttrBlue);
  message(s, "Data updated");
  return s;
}

}  // namespace tarvo::hostsim
