// Recognition of the billing session's screens: one pass over the 24 lines,
// one over the field list.
#include "automation/qr417k_screen.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "records/service_code.h"

namespace tarvo {
namespace {

// The label expressions, compiled once and only read afterwards.
struct LabelPatterns {
  // A label needs at least one dot after it and then optional blanks, so "Service type.....: 0123"
  // gives nothing. Case is ignored, and the digits of the service are taken greedily, four at
  // most.
  RE2 service{R"((?i)Service\s+type\.+\s*(\d{3,4}))"};
  RE2 meter{R"((?i)Meter\s+number\.+\s*([A-Za-z0-9\-/]+))"};
  RE2 meterType{R"((?i)Meter\s+type\.+\s*([A-Za-z0-9]+))"};
  RE2 month{R"((?i)Month\.+\s*(\d{6}))"};
};

const LabelPatterns& labelPatterns() {
  // A local static is initialised once even when threads race here, and the object is never
  // deleted, so no destructor runs at exit while a pattern may still be in use.
  static const LabelPatterns* p = new LabelPatterns();  // lives for the whole process
  return *p;
}

// Compiles the expressions while the program starts, before any request.
[[maybe_unused]] const LabelPatterns& gCompiledAtStart = labelPatterns();

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Group 1 of the first match of re in text, or nullopt.
std::optional<std::string> group1(const RE2& re, std::string_view text) {
  std::string g;
  if (!RE2::PartialMatch(text, re, &g)) return std::nullopt;
  return g;
}

bool isBlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first blank-separated word of s; empty when s holds none.
std::string_view firstWord(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && isBlankChar(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !isBlankChar(s[e])) ++e;
  return s.substr(b, e - b);
}

// A character of the screen; positions beyond a short line read as blanks.
char cellAt(const std::string& line, int index0) {
  if (index0 < 0 || static_cast<size_t>(index0) >= line.size()) return ' ';
  return line[static_cast<size_t>(index0)];
}

// Some drivers report a field at its attribute position: a non-blank just
// before the field and a blank first character move the start one column on.
int adjustedFieldCol(const ScreenField& f, const std::array<std::string, kScreenRows>& lines) {
  // Columns below 2 have no cell before them and the last column has none after it, so both keep
  // their value, as does a field whose row is off the screen.
  if (f.Row < 1 || f.Row > kScreenRows || f.Col < 2 || f.Col > kScreenCols - 1) return f.Col;
  const std::string& line = lines[static_cast<size_t>(f.Row - 1)];
  // Col is 1-based and cellAt 0-based: for a field at column 20 these are the cells of columns 19
  // and 20.
  if (cellAt(line, f.Col - 2) != ' ' && cellAt(line, f.Col - 1) == ' ') return f.Col + 1;
  return f.Col;
}

// What the parser reads from the billing host's screens, and where: each
// entry names a label (matched without regard to case), the rows it may
// stand on and the record fields it gives.
enum class Reads {
  kHeaderService,  // DisplayedService, through the service-type expression
  kHeaderMeter,    // DisplayedMeter, through the meter-number expression
  kNewReading,     // EditNRRow, EditNRCol, DisplayedNewRead
  kReason,         // EditReasonRow, EditReasonCol, DisplayedReason
  kMeterType,      // EditMTypeRow, EditMTypeCol, DisplayedMeterType
  kPromptService,  // IsLookupReady (with kPromptMeter), LookupSvcRow/Col
  kPromptMeter,    // LookupMeterRow/Col
  kPromptMonth,    // LookupMonthRow/Col, DisplayedMonth
  kEditKeys,       // IsEditMode
  kMessage,        // StatusMessage, unless the line starts with a key legend
  kUpdated,        // HasDataUpdated, StatusMessage
};

struct LayoutEntry {
  Reads what;
  const char* label;  // empty: any text
  int firstRow, lastRow;
  bool Holds(int row) const { return row >= firstRow && row <= lastRow; }
};

constexpr LayoutEntry kReadingsScreen[] = {
    // what                  label           rows
    {Reads::kHeaderService, "service type", 2, 8},
    {Reads::kHeaderMeter, "meter number", 2, 8},
    {Reads::kNewReading, "new reading", 1, kScreenRows},
    {Reads::kReason, "reason", 15, 20},
    {Reads::kMeterType, "meter type", 16, 20},
    {Reads::kPromptService, "service type", 20, 23},
    {Reads::kPromptMeter, "meter number", 20, 23},
    {Reads::kPromptMonth, "month", 20, 23},
    {Reads::kEditKeys, "f7=", 20, 23},
    {Reads::kMessage, "", 23, 24},
    {Reads::kUpdated, "data updated", 1, kScreenRows},
};

constexpr const LayoutEntry& layout(Reads what) {
  return kReadingsScreen[static_cast<size_t>(what)];
}
static_assert(
    [] {
      for (size_t i = 0; i < std::size(kReadingsScreen); ++i) {
        if (static_cast<size_t>(kReadingsScreen[i].what) != i) return false;
      }
      return true;
    }(),
    "kReadingsScreen lists every Reads value once, in order");

// Key legends that are not a message on the message rows.
constexpr const char* kKeyLegends[] = {"f7=", "f3="};

// Screen-kind words: the readings program in the top two lines, the
// sign-on and program-messages screens anywhere.
constexpr std::string_view kTitleProgram = "QR417K";
constexpr std::string_view kTitleReadings = "CORRECT UNPROCESSED READINGS";
constexpr std::string_view kSignOnWords[] = {"sign on", "user", "password"};
constexpr std::string_view kProgramMessagesWords = "display program messages";

// The sign-on inputs when neither the field list nor the labels place them.
constexpr int kSignOnUserRow = 6, kSignOnPassRow = 7, kSignOnInputCol = 53;

// The columns in which an edit-mode field on the meter-type row is taken
// for the meter type.
constexpr int kMeterTypeFieldFirstCol = 15, kMeterTypeFieldLastCol = 30;

}  // namespace

int findInputStartAfterLabel(std::string_view line, std::string_view label) {
  // Offsets found in the lowered copy are used on the original line too, so lowering must keep the
  // length.
  std::string low = AsciiLower(line);
  size_t at = low.find(AsciiLower(label));
  if (at == std::string::npos) return 0;
  size_t p = at + label.size();
  while (p < line.size() && line[p] == '.') ++p;
  // p is the 0-based cell after the dots; one step makes it 1-based and one skips the attribute.
  // In "  Service type..... 0123" p is 2 + 12 + 5 = 19, giving column 21, where the first digit
  // stands. The result may lie past the end of the line.
  return static_cast<int>(p) + 2;
}

QR417KCoords refineCoordsFromFields(const QR417KCoords& coords,
                                    const std::vector<ScreenField>& fields,
                                    const std::array<std::string, kScreenRows>& lines,
                                    bool lookupFound) {
  QR417KCoords out = coords;
  if (lookupFound) {
    // The prompt's service, meter and month fields, in list order.
    const ScreenField* onRow[3] = {nullptr, nullptr, nullptr};
    size_t n = 0;
    for (const ScreenField& f : fields) {
      if (f.Row != coords.LookupSvcRow) continue;
      onRow[n++] = &f;
      if (n == 3) break;
    }
    if (n >= 2) {
      out.LookupSvcCol = adjustedFieldCol(*onRow[0], lines);
      out.LookupMeterCol = adjustedFieldCol(*onRow[1], lines);
    }
    if (n == 3) out.LookupMonthCol = adjustedFieldCol(*onRow[2], lines);
    return out;
  }
  int onNRRow = 0;
  for (const ScreenField& f : fields) {
    if (f.Row == coords.EditMTypeRow && f.Col >= kMeterTypeFieldFirstCol &&
        f.Col <= kMeterTypeFieldLastCol) {
      out.EditMTypeCol = adjustedFieldCol(f, lines);
    }
    if (f.Row == coords.EditNRRow) {
      ++onNRRow;
      if (onNRRow == 1) {
        out.EditNRCol = adjustedFieldCol(f, lines);
      } else if (onNRRow == 2) {
        out.EditReasonCol = adjustedFieldCol(f, lines);
        if (f.Len > 0) out.EditReasonLen = f.Len;
      }
    }
  }
  return out;
}

QR417KScreen ParseQR417KScreen(const ScreenSnapshot& snap) {
  const LabelPatterns& re = labelPatterns();
  QR417KScreen s;
  s.State = ScreenState::kDisconnected;
  if (!snap.Connected) return s;
  if (snap.WaitingForHost) {
    s.State = ScreenState::kWaitingForHost;
    return s;
  }
  QR417KCoords& c = s.Coords;

  const auto& lines = snap.Lines;
  s.ScreenTitle = TrimSpaceCopy(lines[0]);
  if (s.ScreenTitle.empty()) s.ScreenTitle = TrimSpaceCopy(lines[1]);

  std::string top = AsciiUpper(lines[0] + " " + lines[1]);
  s.IsQR417K = contains(top, kTitleProgram) || contains(top, kTitleReadings);

  // Whole-screen words: none of them holds a line break, so a match in the
  // joined text is a match within one line.
  bool sawSignOn = false, sawUser = false, sawPassword = false, sawMessages = false;
  // Sign-on positions from the dotted labels, used when the field list is short.
  int userRow = 0, userCol = 0, passRow = 0, passCol = 0;

  for (int r = 1; r <= kScreenRows; ++r) {
    const std::string& text = lines[static_cast<size_t>(r - 1)];
    const std::string low = AsciiLower(text);

    sawSignOn = sawSignOn || contains(low, kSignOnWords[0]);
    sawUser = sawUser || contains(low, kSignOnWords[1]);
    sawPassword = sawPassword || contains(low, kSignOnWords[2]);
    sawMessages = sawMessages || contains(low, kProgramMessagesWords);
    bool dotted = contains(text, ".");
    const std::string_view user = kSignOnWords[1], password = kSignOnWords[2];
    if (userRow == 0 && dotted && contains(low, user)) {
      if (int col = findInputStartAfterLabel(text, user); col > 0) userRow = r, userCol = col;
    }
    if (passRow == 0 && dotted && contains(low, password)) {
      if (int col = findInputStartAfterLabel(text, password); col > 0) passRow = r, passCol = col;
    }

    // Does the entry's label stand on this line, within its rows?
    auto on = [&](Reads what) {
      const LayoutEntry& e = layout(what);
      return e.Holds(r) && contains(low, e.label);
    };

    if (on(Reads::kUpdated)) {
      s.HasDataUpdated = true;
      s.StatusMessage = TrimSpaceCopy(text);
    }

    if (s.DisplayedService.empty() && layout(Reads::kHeaderService).Holds(r)) {
      if (auto g = group1(re.service, text)) s.DisplayedService = padServiceCode(*g);
    }
    if (s.DisplayedMeter.empty() && layout(Reads::kHeaderMeter).Holds(r)) {
      if (auto g = group1(re.meter, text)) s.DisplayedMeter = TrimSpaceCopy(*g);
    }

    if (on(Reads::kNewReading)) {
      c.EditNRRow = r;
      if (int col = findInputStartAfterLabel(text, layout(Reads::kNewReading).label); col > 0) {
        c.EditNRCol = col;
      }
      size_t from = c.EditNRCol >= 1 ? static_cast<size_t>(c.EditNRCol - 1) : 0;
      std::string_view tail = std::string_view(text).substr(std::min(from, text.size()));
      size_t cut = AsciiLower(tail).find(layout(Reads::kReason).label);
      if (cut != std::string::npos && cut > 0) tail = tail.substr(0, cut);
      s.DisplayedNewRead = TrimSpaceCopy(tail);
    }

    if (on(Reads::kReason)) {
      c.EditReasonRow = r;
      if (int col = findInputStartAfterLabel(text, layout(Reads::kReason).label); col > 0) {
        c.EditReasonCol = col;
      }
      if (c.EditReasonCol >= 1 && static_cast<size_t>(c.EditReasonCol - 1) < text.size()) {
        std::string_view word =
            firstWord(std::string_view(text).substr(static_cast<size_t>(c.EditReasonCol - 1)));
        if (!word.empty()) s.DisplayedReason = std::string(word);
      }
    }

    if (on(Reads::kMeterType)) {
      c.EditMTypeRow = r;
      if (int col = findInputStartAfterLabel(text, layout(Reads::kMeterType).label); col > 0) {
        c.EditMTypeCol = col;
      }
      if (auto g = group1(re.meterType, text)) s.DisplayedMeterType = TrimSpaceCopy(*g);
    }

    // The lookup prompt: service type and meter number on one line.
    if (on(Reads::kPromptService) && on(Reads::kPromptMeter)) {
      s.IsLookupReady = true;
      c.LookupSvcRow = c.LookupMeterRow = c.LookupMonthRow = r;
      auto inputCol = [&](Reads what) {
        return findInputStartAfterLabel(text, layout(what).label);
      };
      if (int col = inputCol(Reads::kPromptService); col > 0) c.LookupSvcCol = col;
      if (int col = inputCol(Reads::kPromptMeter); col > 0) c.LookupMeterCol = col;
      if (int col = inputCol(Reads::kPromptMonth); col > 0) c.LookupMonthCol = col;
      if (layout(Reads::kPromptMonth).Holds(r)) {
        if (auto g = group1(re.month, text)) s.DisplayedMonth = *g;
      }
    }
    if (on(Reads::kEditKeys)) s.IsEditMode = true;

    if (layout(Reads::kMessage).Holds(r) && s.StatusMessage.empty()) {
      std::string t = TrimSpaceCopy(text);
      std::string tl = AsciiLower(t);
      bool legend = false;
      for (const char* k : kKeyLegends) legend = legend || StartsWith(tl, k);
      if (!t.empty() && !legend) s.StatusMessage = t;
    }
  }

  if (!s.IsQR417K) {
    if (sawSignOn && sawUser && sawPassword) {
      s.IsSignOn = true;
    } else if (sawMessages) {
      s.IsProgramMessages = true;
    }
  }

  if (s.IsSignOn) {
    if (snap.Fields.size() >= 2) {
      c.SignOnUserRow = snap.Fields[0].Row;
      c.SignOnUserCol = snap.Fields[0].Col;
      c.SignOnPassRow = snap.Fields[1].Row;
      c.SignOnPassCol = snap.Fields[1].Col;
      for (const ScreenField& f : snap.Fields) {
        if (!f.NonDisplay) continue;
        c.SignOnPassRow = f.Row;
        c.SignOnPassCol = f.Col;
        break;
      }
    } else {
      c.SignOnUserRow = userRow, c.SignOnUserCol = userCol;
      c.SignOnPassRow = passRow, c.SignOnPassCol = passCol;
    }
    if (c.SignOnUserRow == 0) c.SignOnUserRow = kSignOnUserRow, c.SignOnUserCol = kSignOnInputCol;
    if (c.SignOnPassRow == 0) c.SignOnPassRow = kSignOnPassRow, c.SignOnPassCol = kSignOnInputCol;
  }

  if (s.IsQR417K && !snap.Fields.empty()) {
    c = refineCoordsFromFields(c, snap.Fields, lines, s.IsLookupReady);
  }

  if (s.IsQR417K) {
    if (s.HasDataUpdated) {
      s.State = ScreenState::kDataUpdated;
    } else if (s.IsLookupReady) {
      s.State = ScreenState::kLookupReady;
    } else if (s.IsEditMode) {
      s.State = ScreenState::kEditMode;
    } else {
      s.State = ScreenState::kUnknown;
    }
  } else if (s.IsSignOn) {
    s.State = ScreenState::kSignOn;
  } else if (s.IsProgramMessages) {
    s.State = ScreenState::kProgramMessages;
  } else if (snap.KeyboardLocked && !snap.InError) {
    // A screen of no known kind with the keyboard locked: the host's
    // "request in progress" page, with its answer still to come.
    s.State = ScreenState::kWaitingForHost;
  } else {
    s.State = ScreenState::kMainMenu;
  }
  return s;
}

}  // namespace tarvo
