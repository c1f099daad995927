// Recognition of the billing screens over 24x80 screen fixtures.
#include "automation/qr417k_screen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tarvo {
namespace {

// TARVO_SOURCE_DIR has to be a string supplied at build time. The closing slash matters because
// loadFixture appends the bare file name.
const std::string kTestData = std::string(TARVO_SOURCE_DIR) + "/automation/testdata/";

std::string padLine(std::string s) {
  if (s.size() < kScreenCols) s.resize(kScreenCols, ' ');
  return s;
}

// A connected screen of blank lines with the given rows filled in.
ScreenSnapshot blankScreen(const std::vector<std::pair<int, std::string>>& rows = {},
                           std::vector<ScreenField> fields = {}) {
  ScreenSnapshot s;
  // Without this the parser would stop at DISCONNECTED and look at no row.
  s.Connected = true;
  for (auto& l : s.Lines) l = padLine("");
  // Rows are given as 1 to 24 and stored from index 0, so row 22 lands in Lines[21]. A row listed
  // twice keeps the later text.
  for (const auto& [row, text] : rows) s.Lines[static_cast<size_t>(row - 1)] = padLine(text);
  s.Fields = std::move(fields);
  return s;
}

ScreenSnapshot locked(ScreenSnapshot s, bool inError = false) {
  s.KeyboardLocked = true;
  s.InError = inError;
  return s;
}

// Screen files: leading "# " comment lines, the 24 screen rows, then
// optionally "fields:" and one "row col len [nondisplay]" line per field.
ScreenSnapshot loadScreenFile(const std::string& path) {
  std::ifstream in(path);
  // EXPECT does not stop the function, so a file that cannot be opened also fails the row count at
  // the end.
  EXPECT_TRUE(in) << path;
  ScreenSnapshot s = blankScreen();
  std::string line;
  int row = 0;
  bool inFields = false;
  while (std::getline(in, line)) {
    // Comments are recognised only before the first screen row. After that a line starting with "#
    // " is screen text, and an empty line counts as a blank row even at the top.
    if (row == 0 && StartsWith(line, "# ")) continue;
    if (inFields) {
      std::istringstream fs(line);
      ScreenField f;
      std::string flag;
      // The flag is optional: when the line ends after the length, flag stays empty and NonDisplay
      // becomes false. The field's text is not in the file and keeps its default.
      fs >> f.Row >> f.Col >> f.Len >> flag;
      f.NonDisplay = flag == "nondisplay";
      s.Fields.push_back(f);
    } else if (row == kScreenRows) {
      EXPECT_EQ(line, "fields:") << path;
      inFields = true;
    } else {
      EXPECT_LE(line.size(), size_t{kScreenCols}) << path << " row " << row + 1;
      s.Lines[static_cast<size_t>(row++)] = padLine(line);
    }
  }
  // Catches a file with too few rows, whose remaining rows would otherwise pass as blank ones.
  EXPECT_EQ(row, kScreenRows) << path;
  return s;
}

// A snapshot in its JSON form, as the terminal tool prints it.
ScreenSnapshot loadSnapshotJson(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  auto j = ParseJson(buf.str());
  EXPECT_TRUE(j.has_value()) << path;
  ScreenSnapshot s;
  if (!j) return s;
  // A missing key reads as false, which would make the parser answer DISCONNECTED.
  s.Connected = j->value("connected", false);
  const Json& lines = (*j)["lines"];
  // Both limits are needed: a longer array must not run past the 24 lines, and a shorter one must
  // not be indexed past its end. Lines are taken as they are, without padding, so they may be
  // shorter than the screen width.
  for (size_t i = 0; i < kScreenRows && i < lines.size(); ++i) s.Lines[i] = lines[i];
  for (const Json& f : j->value("fields", Json::array())) {
    s.Fields.push_back(ScreenField{f.value("row", 0), f.value("col", 0), f.value("len", 0),
                                   f.value("text", ""), f.value("nonDisplay", false)});
  }
  return s;
}

// The file name picks the reader: names ending in .json hold a snapshot, others the plain row
// format. Callers pass the name without a directory.
ScreenSnapshot loadFixture(const std::string& name) {
  if (EndsWith(name, ".json")) return loadSnapshotJson(kTestData + name);
  return loadScreenFile(kTestData + name);
}

// Every key of want (recursively) has the same value in got.
void expectSubset(const Json& want, const Json& got, const std::string& trace) {
  // The check runs one way: keys that got has and want lacks are ignored, so a case lists just
  // what it is about. A missing key is recorded and the loop carries on. Nested objects extend the
  // trace, so a wrong column in coords is reported under "edit_mode.screen.coords".
  for (const auto& [key, value] : want.items()) {
    if (!got.contains(key)) {
      ADD_FAILURE() << trace << ": missing key " << key;
    } else if (value.is_object()) {
      expectSubset(value, got[key], trace + "." + key);
    } else {
      EXPECT_EQ(got[key], value) << trace << ": key " << key;
    }
  }
}

// The answer is the 0-based label position plus its length, plus the dots that touch it, plus 2.
// "Meter number..." gives 0 + 12 + 3 + 2 = 17 although the line has 15 characters, so callers must
// be ready for a column past the end. In "User . . . . ." no dot touches the label, hence 4 + 2 =
// 6. A label that is found gives at least 2, so 0 cannot be mistaken for a column.
TEST(FindInputStartAfterLabel, Table) {
  struct Case {
    std::string line, label;
    int want;
  } cases[] = {
      {"  Service type..... 0123", "service type", 21},
      {"  SERVICE TYPE..... 0123", "Service Type", 21},
      {"Month 202611", "month", 7},             // no dots: the attribute follows the label
      {"User . . . . .", "user", 6},            // dots after a gap are not skipped
      {"Meter number...", "meter number", 17},  // dots run to the end of the line
      {"Meter type.. W2  Meter type.... X", "meter type", 14},  // first occurrence
      {"New reading..... 12345", "reason", 0},
      {"", "user", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findInputStartAfterLabel(c.line, c.label), c.want) << c.line << " / " << c.label;
  }
}

// Runs whole screens from files through the parser. Some expected positions reveal their source:
// row 21 for the lookup prompt comes from the label line, as the field list does not change rows,
// and a reason length of 3 comes from the field list, as the labels carry no length.
// data_updated.screen has isLookupReady true and sim_layout1_updated.json has it false, yet both
// give DATA_UPDATED, since that message is tested first.
TEST(ParseQR417KScreen, Fixtures) {
  struct Case {
    const char* file;
    const char* want;  // the keys of the JSON form that must match
  } cases[] = {
      {"signon_fields.screen", R"({"state":"SIGN_ON","screenTitle":"Sign On","isSignOn":true,
         "isQR417K":false,"statusMessage":"(C) COPYRIGHT IBM CORP. 1980, 2018.",
         "coords":{"signOnUserRow":6,"signOnUserCol":53,"signOnPassRow":7,"signOnPassCol":53}})"},
      {"signon_labels.screen", R"({"state":"SIGN_ON","isSignOn":true,
         "statusMessage":"CPF1107 - Password not correct for user profile.",
         "coords":{"signOnUserRow":5,"signOnUserCol":37,"signOnPassRow":6,"signOnPassCol":37}})"},
      {"main_menu.screen", R"({"state":"MAIN_MENU",
         "screenTitle":"MAIN                           IBM i Main Menu                System:  VELM400",
         "isQR417K":false,"isSignOn":false,"isProgramMessages":false,"statusMessage":""})"},
      {"program_messages.screen", R"({"state":"PROGRAM_MESSAGES",
         "screenTitle":"Display Program Messages","isProgramMessages":true,"statusMessage":""})"},
      {"lookup_ready.screen", R"({"state":"LOOKUP_READY",
         "screenTitle":"QR417K                   CORRECT UNPROCESSED READINGS                 12/18/26",
         "isQR417K":true,"isLookupReady":true,"isEditMode":false,"hasDataUpdated":false,
         "displayedMonth":"202611","displayedService":"","statusMessage":"",
         "coords":{"lookupSvcRow":22,"lookupSvcCol":17,"lookupMeterRow":22,"lookupMeterCol":37,
                   "lookupMonthRow":22,"lookupMonthCol":71}})"},
      {"lookup_attr_fields.screen", R"({"state":"LOOKUP_READY",
         "coords":{"lookupSvcCol":19,"lookupMeterCol":40,"lookupMonthCol":69}})"},
      {"lookup_moved_two_fields.screen", R"({"state":"LOOKUP_READY","displayedMonth":"202612",
         "coords":{"lookupSvcRow":21,"lookupSvcCol":21,"lookupMeterRow":21,"lookupMeterCol":45,
                   "lookupMonthRow":21,"lookupMonthCol":69}})"},
      {"edit_mode.screen", R"({"state":"EDIT_MODE","isEditMode":true,"isLookupReady":false,
         "displayedService":"0123","displayedMeter":"MX-4471/B","displayedNewRead":"12345",
         "displayedReason":"01","displayedMeterType":"W2","statusMessage":"",
         "coords":{"editNRRow":17,"editNRCol":20,"editReasonRow":17,"editReasonCol":54,
                   "editReasonLen":2,"editMTypeRow":18,"editMTypeCol":20}})"},
      {"edit_fields_differ.screen", R"({"state":"EDIT_MODE","displayedService":"0415",
         "displayedMeter":"88812","displayedNewRead":"","displayedReason":"",
         "displayedMeterType":"E1","statusMessage":"Enter the reading and the reason code.",
         "coords":{"editNRRow":16,"editNRCol":23,"editReasonRow":16,"editReasonCol":55,
                   "editReasonLen":3,"editMTypeRow":19,"editMTypeCol":18}})"},
      {"data_updated.screen", R"({"state":"DATA_UPDATED","hasDataUpdated":true,
         "isLookupReady":true,"statusMessage":"Data updated for meter MX-4471/B"})"},
      {"meter_not_found.screen", R"({"state":"LOOKUP_READY","hasDataUpdated":false,
         "statusMessage":"Meter ZZ999 not found for service 0123.","displayedMonth":"202611"})"},
      // Captured from the billing-host simulator through the TN5250 client.
      {"sim_layout1_signon.json", R"({"state":"SIGN_ON","screenTitle":"Sign On",
         "coords":{"signOnUserRow":6,"signOnUserCol":53,"signOnPassRow":7,"signOnPassCol":53}})"},
      {"sim_layout1_menu.json", R"({"state":"MAIN_MENU","isQR417K":false,"statusMessage":"",
         "screenTitle":"MAIN                      Velmora Billing Main Menu           System: TARVOSIM"})"},
      {"sim_layout1_lookup.json", R"({"state":"LOOKUP_READY","displayedMonth":"202612",
         "coords":{"lookupSvcRow":22,"lookupSvcCol":17,"lookupMeterRow":22,"lookupMeterCol":37,
                   "lookupMonthRow":22,"lookupMonthCol":71}})"},
      {"sim_layout1_edit.json", R"({"state":"EDIT_MODE","displayedService":"0100",
         "displayedMeter":"W-166084","displayedNewRead":"","displayedReason":"",
         "displayedMeterType":"W15",
         "coords":{"editNRRow":17,"editNRCol":20,"editReasonRow":17,"editReasonCol":54,
                   "editReasonLen":2,"editMTypeRow":18,"editMTypeCol":20}})"},
      {"sim_layout1_edit_keyed.json", R"({"state":"EDIT_MODE","displayedNewRead":"017002",
         "displayedReason":"05","displayedMeterType":"W15"})"},
      {"sim_layout1_updated.json", R"({"state":"DATA_UPDATED","hasDataUpdated":true,
         "isLookupReady":false,"statusMessage":"Data updated","displayedService":"0100",
         "displayedMeter":"W-166084"})"},
      {"sim_layout1_not_found.json", R"({"state":"LOOKUP_READY",
         "statusMessage":"Meter NOSUCH1 not found for service 0100, month 202611."})"},
      {"sim_layout2_program_messages.json", R"({"state":"PROGRAM_MESSAGES",
         "screenTitle":"Display Program Messages","statusMessage":""})"},
      {"sim_layout2_lookup.json", R"({"state":"LOOKUP_READY","displayedMonth":"202612",
         "coords":{"lookupSvcRow":21,"lookupSvcCol":20,"lookupMeterRow":21,"lookupMeterCol":43,
                   "lookupMonthRow":21,"lookupMonthCol":68}})"},
      {"sim_layout2_edit_keyed.json", R"({"state":"EDIT_MODE","displayedService":"0450",
         "displayedMeter":"G-2231/7","displayedNewRead":"001200","displayedReason":"1",
         "displayedMeterType":"G4",
         "coords":{"editNRRow":16,"editNRCol":23,"editReasonRow":16,"editReasonCol":51,
                   "editReasonLen":2,"editMTypeRow":19,"editMTypeCol":22}})"},
      {"sim_layout2_updated.json", R"({"state":"DATA_UPDATED","statusMessage":"Data updated",
         "displayedService":"0450","displayedMeter":"G-2231/7"})"},
  };
  for (const auto& c : cases) {
    ScreenSnapshot snap = loadFixture(c.file);
    // Comparing the JSON form checks the key names along with the parsed values.
    Json got = QR417KScreenToJson(ParseQR417KScreen(snap));
    auto want = ParseJson(c.want);
    // ASSERT leaves the test here because want is dereferenced next; a failure at this point means
    // the expectation text is not valid JSON, not that the parser erred.
    ASSERT_TRUE(want.has_value()) << c.file;
    expectSubset(*want, got, c.file);
  }
}

const std::string kTitle = "QR417K   CORRECT UNPROCESSED READINGS";
// The three inputs fall on the default columns. The service label starts at index 1, so 1 + 12 + 2
// dots + 2 = 17; the meter number gives 21 + 12 + 2 + 2 = 37 and the month 58 + 5 + 6 + 2 = 71.
// Adding or removing a blank in this text moves the columns behind it and breaks the tests that
// expect these numbers.
const std::string kPrompt =
    " Service type.. 0123 Meter number.. AB12                  Month...... 202611";  // 17, 37, 71

TEST(ParseQR417KScreen, EdgeScreens) {
  struct Case {
    const char* name;
    ScreenSnapshot snap;
    const char* want;
  } cases[] = {
      {"blank connected screen", blankScreen(), R"({"state":"MAIN_MENU","screenTitle":""})"},
      {"request in progress, keyboard locked",
       locked(blankScreen({{12, "                     Request in progress. Please wait . . ."}})),
       R"({"state":"WAITING_FOR_HOST","isQR417K":false})"},
      {"locked by an input error: the screen is the host's answer", locked(blankScreen(), true),
       R"({"state":"MAIN_MENU"})"},
      {"QR417K with the keyboard locked stays QR417K", locked(blankScreen({{1, kTitle}})),
       R"({"state":"UNKNOWN","isQR417K":true})"},
      {"title on line 2 when line 1 is blank",
       blankScreen({{2, "   CORRECT UNPROCESSED READINGS   "}}),
       R"({"state":"UNKNOWN","isQR417K":true,"screenTitle":"CORRECT UNPROCESSED READINGS"})"},
      {"title on line 3 only", blankScreen({{3, "CORRECT UNPROCESSED READINGS"}}),
       R"({"state":"MAIN_MENU","isQR417K":false})"},
      {"QR417K title wins over sign-on words",
       blankScreen({{1, kTitle}, {6, "Sign on again: User.... and Password...."}}),
       R"({"state":"UNKNOWN","isQR417K":true,"isSignOn":false})"},
      {"data updated beside the lookup prompt",
       blankScreen({{1, kTitle}, {22, kPrompt}, {24, "   Data updated   "}}),
       R"({"state":"DATA_UPDATED","isLookupReady":true,"hasDataUpdated":true,
           "statusMessage":"Data updated","displayedMonth":"202611"})"},
      {"lookup prompt and F7 legend together",
       blankScreen({{1, kTitle}, {21, " F7=Accept"}, {22, kPrompt}}),
       R"({"state":"LOOKUP_READY","isLookupReady":true,"isEditMode":true})"},
      {"lookup prompt on row 19", blankScreen({{1, kTitle}, {19, kPrompt}}),
       R"({"state":"UNKNOWN","isLookupReady":false,"displayedMonth":"",
           "coords":{"lookupSvcRow":22}})"},
      {"lookup prompt on row 24", blankScreen({{1, kTitle}, {24, kPrompt}}),
       R"({"state":"UNKNOWN","isLookupReady":false})"},
      {"F7 legend on row 24", blankScreen({{1, kTitle}, {24, "F7=Accept"}}),
       R"({"state":"UNKNOWN","isEditMode":false,"statusMessage":""})"},
      {"F7 legend on row 20, lower case", blankScreen({{1, kTitle}, {20, "  f7=accept"}}),
       R"({"state":"EDIT_MODE","isEditMode":true})"},
      {"F3 legend on row 23 and blank row 24",
       blankScreen({{1, kTitle}, {21, "F7=Accept"}, {23, "  F3=Exit   F12=Cancel"}}),
       R"({"state":"EDIT_MODE","statusMessage":""})"},
      {"host message on row 23 before row 24",
       blankScreen({{1, kTitle}, {23, "  Record locked by CLERK2  "}, {24, "Try again"}}),
       R"({"statusMessage":"Record locked by CLERK2"})"},
      {"service code in the header", blankScreen({{1, kTitle}, {5, "  Service type..... 0123"}}),
       R"({"displayedService":"0123"})"},
      {"service 1234 is no service code",
       blankScreen({{1, kTitle}, {3, "  Service type..... 1234"}, {5, "  Service type.. 415"}}),
       R"({"displayedService":"0415"})"},
      {"two digits do not match", blankScreen({{1, kTitle}, {5, "  Service type..... 12"}}),
       R"({"displayedService":""})"},
      {"a colon after the dots does not match",
       blankScreen({{1, kTitle}, {5, "  Service type.....: 0123"}}), R"({"displayedService":""})"},
      {"service type outside rows 2 to 8",
       blankScreen({{1, kTitle}, {9, "  Service type..... 0123 Meter number.. M1"}}),
       R"({"displayedService":"","displayedMeter":""})"},
      {"first meter number in the header wins",
       blankScreen({{1, kTitle}, {2, " Meter number... 77-A/1 "}, {4, " Meter number... 99"}}),
       R"({"displayedMeter":"77-A/1"})"},
      {"new reading and reason on one line",
       blankScreen({{1, kTitle}, {17, "New reading..... 12345   Reason.... 01"}}),
       R"({"displayedNewRead":"12345","displayedReason":"01",
           "coords":{"editNRRow":17,"editNRCol":18,"editReasonRow":17,"editReasonCol":37}})"},
      {"later new reading line overwrites",
       blankScreen({{1, kTitle}, {10, "New reading.. 5"}, {12, "   New reading.... 777"}}),
       R"({"displayedNewRead":"777","coords":{"editNRRow":12,"editNRCol":20}})"},
      {"new reading label at the end of the line",
       blankScreen({{1, kTitle}, {17, std::string(69, ' ') + "New reading"}}),
       R"({"displayedNewRead":"","coords":{"editNRRow":17,"editNRCol":82}})"},
      {"reason outside rows 15 to 20",
       blankScreen({{1, kTitle}, {14, "Reason.. 07"}, {21, "Reason.. 08"}}),
       R"({"displayedReason":"","coords":{"editReasonRow":17,"editReasonCol":54}})"},
      {"meter type value and position",
       blankScreen({{1, kTitle}, {19, "   Meter type........ G4 "}}),
       R"({"displayedMeterType":"G4","coords":{"editMTypeRow":19,"editMTypeCol":23}})"},
      {"meter type outside rows 16 to 20",
       blankScreen({{1, kTitle}, {15, "   Meter type........ G4 "}}),
       R"({"displayedMeterType":"","coords":{"editMTypeRow":18,"editMTypeCol":20}})"},
      {"lookup prompt found on a menu too", blankScreen({{22, kPrompt}}),
       R"({"state":"MAIN_MENU","isLookupReady":true,"displayedMonth":"202611"})"},
      {"sign-on with three fields, the third non-display",
       blankScreen({{3, "SIGN ON"}, {5, "User"}, {6, "Password"}},
                   {{5, 30, 10, "", false}, {5, 50, 10, "", false}, {6, 30, 10, "", true}}),
       R"({"state":"SIGN_ON","coords":{"signOnUserRow":5,"signOnUserCol":30,
           "signOnPassRow":6,"signOnPassCol":30}})"},
      {"sign-on with two fields and no non-display",
       blankScreen({{3, "Sign On"}, {5, "User"}, {6, "Password"}},
                   {{4, 11, 10, "", false}, {8, 12, 10, "", false}}),
       R"({"coords":{"signOnUserRow":4,"signOnUserCol":11,"signOnPassRow":8,"signOnPassCol":12}})"},
      {"sign-on with one field reads the dotted labels",
       blankScreen({{1, "sign on"}, {4, "   USER....... "}, {9, "  Password..... "}},
                   {{4, 15, 10, "", false}}),
       R"({"state":"SIGN_ON","coords":{"signOnUserRow":4,"signOnUserCol":16,
           "signOnPassRow":9,"signOnPassCol":17}})"},
      {"sign-on labels without dots fall back",
       blankScreen({{1, "SIGN ON"}, {4, "USER"}, {5, "PASSWORD"}}),
       R"({"coords":{"signOnUserRow":6,"signOnUserCol":53,"signOnPassRow":7,"signOnPassCol":53}})"},
      {"sign-on with only the user label dotted",
       blankScreen({{1, "SIGN ON"}, {10, "User..."}, {11, "Password"}}),
       R"({"coords":{"signOnUserRow":10,"signOnUserCol":9,"signOnPassRow":7,"signOnPassCol":53}})"},
      {"sign-on message on row 24",
       blankScreen({{1, "Sign On"},
                    {6, "User.."},
                    {7, "Password.."},
                    {24, "  CPF1120 - User ANNA does not exist.  "}}),
       R"({"state":"SIGN_ON","statusMessage":"CPF1120 - User ANNA does not exist."})"},
      {"sign-on words without SIGN ON", blankScreen({{6, "User.."}, {7, "Password.."}}),
       R"({"state":"MAIN_MENU","isSignOn":false})"},
      {"program messages", blankScreen({{8, "   display program messages"}}),
       R"({"state":"PROGRAM_MESSAGES","isProgramMessages":true})"},
      {"sign-on wins over program messages",
       blankScreen({{1, "DISPLAY PROGRAM MESSAGES"}, {2, "SIGN ON"}, {3, "USER PASSWORD"}}),
       R"({"state":"SIGN_ON","isProgramMessages":false})"},
  };
  for (const auto& c : cases) {
    Json got = QR417KScreenToJson(ParseQR417KScreen(c.snap));
    auto want = ParseJson(c.want);
    ASSERT_TRUE(want.has_value()) << c.name;
    expectSubset(*want, got, c.name);
  }
}

TEST(ParseQR417KScreen, DisconnectedExaminesNothing) {
  ScreenSnapshot snap = loadFixture("edit_mode.screen");
  snap.Connected = false;
  QR417KScreen got = ParseQR417KScreen(snap);
  EXPECT_EQ(got.State, ScreenState::kDisconnected);
  EXPECT_EQ(got.ScreenTitle, "");
  EXPECT_FALSE(got.IsQR417K || got.IsSignOn || got.IsProgramMessages || got.IsLookupReady ||
               got.IsEditMode || got.HasDataUpdated);
  EXPECT_EQ(got.DisplayedService, "");
  EXPECT_EQ(DumpJson(QR417KCoordsToJson(got.Coords)), DumpJson(QR417KCoordsToJson({})));
}

// The one-column adjustment does not come into play: at columns 18 and 40 of the prompt stand the
// 1 of 0123 and the 2 of AB12, and a field moves on only when its first cell is blank.
TEST(ParseQR417KScreen, FieldsOnlyCorrectQR417KScreens) {
  // The same lookup prompt with fields at other columns: a menu keeps the
  // label columns, a QR417K screen takes the fields'.
  std::vector<ScreenField> fields = {{22, 18, 4, "", false}, {22, 40, 12, "", false}};
  QR417KScreen menu = ParseQR417KScreen(blankScreen({{22, kPrompt}}, fields));
  EXPECT_EQ(menu.Coords.LookupSvcCol, 17);
  EXPECT_EQ(menu.Coords.LookupMeterCol, 37);
  QR417KScreen qr = ParseQR417KScreen(blankScreen({{1, kTitle}, {22, kPrompt}}, fields));
  EXPECT_EQ(qr.Coords.LookupSvcCol, 18);
  EXPECT_EQ(qr.Coords.LookupMeterCol, 40);
  // With two fields on the row the month is not touched and keeps the label's column.
  EXPECT_EQ(qr.Coords.LookupMonthCol, 71);
}

// Calls the correction directly, so the label pass plays no part and untouched columns show the
// defaults. In edit mode the rows that matter are 17 and 18, in lookup mode row 22. The first
// field on row 17 is the reading and the second the reason, so list order counts, not the column.
// On row 18 columns 16 and 30 are in range and 14 and 31 are not; 30 comes later and stays.
TEST(RefineCoordsFromFields, Table) {
  // Row 17: a dot at column 19 before a blank at 20; row 18 blank; row 19 "X".
  std::array<std::string, kScreenRows> lines;
  for (auto& l : lines) l = padLine("");
  // Index 16 is row 17, and 18 blanks put the dot in column 19. A field at column 20 thus has a
  // non-blank before it and a blank at its own cell and moves to 21, while one at 25 has a blank
  // before it and stays.
  lines[16] = padLine(std::string(18, ' ') + ".");
  lines[18] = padLine("XX");
  lines[0] = padLine(std::string(79, ' ') + ".");
  // Text and NonDisplay are fixed because the correction does not read them.
  auto f = [](int row, int col, int len = 5) { return ScreenField{row, col, len, "", false}; };
  struct Case {
    const char* name;
    bool lookup;
    std::vector<ScreenField> fields;
    const char* want;
  } cases[] = {
      {"attribute position after a dot moves on", false, {f(17, 20)}, R"({"editNRCol":21})"},
      {"blank before the field stays", false, {f(17, 25)}, R"({"editNRCol":25})"},
      {"second field on the row is the reason",
       false,
       {f(17, 5), f(17, 40, 3)},
       R"({"editNRCol":5,"editReasonCol":40,"editReasonLen":3,"editReasonRow":17})"},
      {"reason length 0 keeps the default",
       false,
       {f(17, 5), f(17, 40, 0)},
       R"({"editReasonCol":40,"editReasonLen":2})"},
      {"meter type: last field in 15..30 wins",
       false,
       {f(18, 14), f(18, 16), f(18, 30), f(18, 31)},
       R"({"editMTypeCol":30,"editMTypeRow":18})"},
      {"other rows change nothing",
       false,
       {f(5, 20), f(22, 30), f(22, 40)},
       R"({"editNRCol":20,"editReasonCol":54,"editMTypeCol":20,"lookupSvcCol":17})"},
      {"lookup: two fields leave the month",
       true,
       {f(22, 10), f(21, 15), f(22, 30)},
       R"({"lookupSvcCol":10,"lookupMeterCol":30,"lookupMonthCol":71})"},
      {"lookup: three fields, a fourth ignored",
       true,
       {f(22, 10), f(22, 30), f(22, 60), f(22, 75)},
       R"({"lookupSvcCol":10,"lookupMeterCol":30,"lookupMonthCol":60})"},
      {"lookup: one field changes nothing", true, {f(22, 10)}, R"({"lookupSvcCol":17})"},
      {"lookup mode leaves the edit fields", true, {f(17, 3), f(17, 9)}, R"({"editNRCol":20})"},
      {"column 1 and 80 are not adjusted", false, {f(19, 1), f(19, 80)}, R"({"editNRCol":20})"},
  };
  for (const auto& c : cases) {
    // A fresh QR417KCoords for each case keeps the corrections of one out of the next.
    QR417KCoords got = refineCoordsFromFields(QR417KCoords{}, c.fields, lines, c.lookup);
    auto want = ParseJson(c.want);
    ASSERT_TRUE(want.has_value()) << c.name;
    expectSubset(*want, QR417KCoordsToJson(got), c.name);
  }

  // The bounds of the adjustment, on the rows the coordinates point at.
  QR417KCoords at19;
  // Row 19 has text in columns 1 and 2, so pointing the reading there shows both outcomes of the
  // adjustment near the left edge.
  at19.EditNRRow = 19;
  at19.EditMTypeRow = 1;
  QR417KCoords got = refineCoordsFromFields(at19, {f(19, 2), f(19, 3), f(1, 80)}, lines, false);
  EXPECT_EQ(got.EditNRCol, 2);      // "X" before, "X" at the field: stays
  EXPECT_EQ(got.EditReasonCol, 4);  // "X" before, blank at the field: moves on
  EXPECT_EQ(got.EditMTypeCol, 20);  // column 80 is outside 15..30 anyway
}

TEST(QR417KScreenJson, KeysInOrderAndSignOnKeysOnlyWhenSet) {
  QR417KScreen s;
  s.State = ScreenState::kEditMode;
  std::string j = DumpJson(QR417KScreenToJson(s));
  EXPECT_EQ(j, R"({"state":"EDIT_MODE","screenTitle":"","isQR417K":false,"isSignOn":false,)"
               R"("isProgramMessages":false,"isLookupReady":false,"isEditMode":false,)"
               R"("hasDataUpdated":false,"displayedService":"","displayedMeter":"",)"
               R"("displayedMonth":"","displayedNewRead":"","displayedReason":"",)"
               R"("displayedMeterType":"","statusMessage":"","coords":{"lookupSvcRow":22,)"
               R"("lookupSvcCol":17,"lookupMeterRow":22,"lookupMeterCol":37,"lookupMonthRow":22,)"
               R"("lookupMonthCol":71,"editNRRow":17,"editNRCol":20,"editReasonRow":17,)"
               R"("editReasonCol":54,"editReasonLen":2,"editMTypeRow":18,"editMTypeCol":20}})");
  s.Coords.SignOnUserRow = 6;
  s.Coords.SignOnPassCol = 53;
  Json c = QR417KCoordsToJson(s.Coords);
  EXPECT_EQ(c["signOnUserRow"], 6);
  EXPECT_EQ(c["signOnPassCol"], 53);
  EXPECT_FALSE(c.contains("signOnUserCol"));
  EXPECT_FALSE(c.contains("signOnPassRow"));
}

}  // namespace
}  // namespace tarvo
