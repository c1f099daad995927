// Work-row extraction: one sheet, row helpers, months, the whole load and JSON.
#include "ingest/work_rows.h"

#include <gtest/gtest.h>

#include "ingest/test_sheet.h"

namespace tarvo {
namespace {

using testing::MakeSheet;
using testing::TestCell;

// A report holding both kinds: a deviation part and an interim part.
XlsxSheet mixedReport() {
  // Each data row tries one case, and the expectations name it by its Excel row. Row 3 puts the
  // readings in K and the reasons in L; row 14 starts the interim part, and row 15 names B and C
  // as its meter and service columns. K8 repeats a header word inside the reading column.
  return MakeSheet(
      {
          {"A1", "CONSUMPTION DEVIATION REPORT"},
          {"J3", "DEV%"},
          {"K3", "New Reading"},
          {"L3", "Reason"},
          {"A4", "12 ABC"},
          {"B4", "45678 0123"},
          {"C4", "5"},
          {"K4", "1,234"},
          {"L4", "5"},
          {"A5", "13 AB12345"},
          {"B5", "0123"},
          {"C5", "5"},
          {"K5", "4521/07"},
          {"A6", "14 XY1"},
          {"B6", "0456"},
          {"C6", "5"},
          {"K6", "meter broken"},
          {"A7", "AB12345"},
          {"K7", "99"},
          {"K8", "Reason"},
          {"A9", "15 QQ9"},
          {"B9", "0789"},
          {"C9", "5"},
          {"K9", "1234 code 5"},
          {"A10", "16 ZZ1"},
          {"B10", "0789"},
          {"C10", "5"},
          {"K10", "990 reason=4"},
          {"L10", "11"},
          {"A11", "17 zz2"},
          {"B11", "789"},
          {"C11", "5"},
          {"K11", "12"},
          {"A12", "18 QQ"},
          {"B12", "0111"},
          {"C12", "9"},
          {"K12", "500"},
          {"L12", "Code 7"},
          {"A14", "INTERIM READ LIST"},
          {"A15", "Account Number"},
          {"B15", "Meter"},
          {"C15", "Serv"},
          {"A16", "1001"},
          {"B16", "M-100"},
          {"C16", "101"},
          {"K16", "777"},
          {"L16", "3"},
          {"A17", "Workload"},
          {"B17", "250"},
          {"K17", "5"},
      },
      "Dev");
}

TEST(ParseSingleSheetTest, MixedReport) {
  // A null override leaves the columns to detection alone, and the month is passed in ready, so
  // nothing here depends on month detection.
  SheetRows got = parseSingleSheet("f.xlsx", mixedReport(), "202503", nullptr);
  // The rows expected, in sheet order. Rows 6, 7 and 17 give notes instead, and row 8 gives
  // neither.
  struct Row {
    int excelRow;
    const char* section;
    const char* service;
    const char* meter;
    const char* reading;
    const char* reason;
    const char* warning;
  } want[] = {
      {4, "DEVIATION", "0123", "ABC45678", "1234", "5", ""},
      {5, "DEVIATION", "0123", "AB12345", "4521", "07",
       "Split combined cell \"4521/07\" -> 4521 / 07"},
      {9, "DEVIATION", "0789", "QQ9", "1234", "5",
       "Split combined cell \"1234 code 5\" -> 1234 / 5"},
      {10, "DEVIATION", "0789", "ZZ1", "990", "11",
       "Split combined cell \"990 reason=4\" -> 990 / 4"},
      {11, "DEVIATION", "0789", "zz2", "12", "", "Blank reason in workbook"},
      {12, "DEVIATION", "0111", "QQ", "500", "7", "Auto-cleaned reason \"Code 7\" -> 7"},
      {16, "INTERIM", "0101", "M-100", "777", "3", ""},
  };
  // An assertion that stops the test, because the loop below indexes got.Rows by the length of
  // want.
  ASSERT_EQ(got.Rows.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].excelRow);
    const WorkRow& r = got.Rows[i];
    EXPECT_EQ(r.ExcelRow, want[i].excelRow);
    EXPECT_EQ(r.Section, want[i].section);
    EXPECT_EQ(r.Service, want[i].service);
    EXPECT_EQ(r.Meter, want[i].meter);
    EXPECT_EQ(r.NewReading, want[i].reading);
    EXPECT_EQ(r.Reason, want[i].reason);
    EXPECT_EQ(r.Warning, want[i].warning);
    // Row 11 is the only one without a reason in either its reading cell or its reason cell.
    EXPECT_EQ(r.BlankReason, std::string(want[i].reason).empty());
    EXPECT_EQ(r.Month, "202503");
    EXPECT_EQ(r.Status, RowStatus::kPending);
    EXPECT_TRUE(r.Selected);
    // IDs are given across a load, so a sheet parsed by itself has none.
    EXPECT_EQ(r.ID, "");
  }
  // Index 4 is Excel row 11. Its meter is kept as "zz2" in the row but stands as "ZZ2" in the key,
  // so the case of the meter does not make a different key.
  EXPECT_EQ(got.Rows[4].Key, "f.xlsx|Dev|11|0789|ZZ2|202503");

  // Row 6 has a meter and service but words for a reading; rows 7 and 17 have a number but no
  // usable pair. In row 7 the cell beside the meter is empty, and in row 17 "Workload" must not be
  // taken as the meter of service 250.
  struct Note {
    int excelRow;
    const char* section;
    const char* service;
    const char* meter;
    const char* raw;
    const char* note;
  } notes[] = {
      {6, "DEVIATION", "0456", "XY1", "meter broken", "Non-numeric text note (\"meter broken\")"},
      {7, "DEVIATION", "", "", "99",
       "Could not extract Meter or Service code \xE2\x80\x94 use Per-Sheet Overrides"},
      {17, "INTERIM", "", "", "5",
       "Could not extract Meter or Service code \xE2\x80\x94 use Per-Sheet Overrides"},
  };
  ASSERT_EQ(got.Skipped.size(), std::size(notes));
  for (size_t i = 0; i < std::size(notes); ++i) {
    SCOPED_TRACE(notes[i].excelRow);
    const SkippedNote& n = got.Skipped[i];
    EXPECT_EQ(n.ExcelRow, notes[i].excelRow);
    EXPECT_EQ(n.Section, notes[i].section);
    EXPECT_EQ(n.Service, notes[i].service);
    EXPECT_EQ(n.Meter, notes[i].meter);
    EXPECT_EQ(n.RawValue, notes[i].raw);
    EXPECT_EQ(n.Note, notes[i].note);
    EXPECT_EQ(n.FileName, "f.xlsx");
    EXPECT_EQ(n.SheetName, "Dev");
  }

  const SheetProfile& p = got.Profile;
  EXPECT_EQ(p.NewReadingCol, "K");
  EXPECT_EQ(p.ReasonCol, "L");
  // These letters come from the plan made before any row is read; the header in row 15 names the
  // same columns.
  EXPECT_EQ(p.InterimMeter, "B");
  EXPECT_EQ(p.InterimService, "C");
  EXPECT_EQ(p.DetectedBy, "header \"New Reading\" at K3");
  // Column K holds 12 texts: 7 become rows, 3 become notes, and the header words in K3 and K8
  // count as neither.
  EXPECT_EQ(p.RowCount, 7);
  EXPECT_EQ(p.SkippedCount, 3);
  EXPECT_TRUE(p.HasDeviation);
  EXPECT_EQ(p.MaxRow, 17);
  EXPECT_EQ(p.MaxCol, 12);
}

TEST(ParseSingleSheetTest, Overrides) {
  // Row 4 offers two readings, K4 and M4, and two reasons, L4 and N4, so each result tells which
  // columns were used: "20/4" means M and N. M3 puts a number into the header row, which must not
  // come out as a row when M is read.
  XlsxSheet s = MakeSheet({{"K3", "New Reading"},
                           {"M3", "500"},
                           {"A4", "1001"},
                           {"B4", "M1"},
                           {"C4", "0101"},
                           {"K4", "10"},
                           {"M4", "20"},
                           {"N4", "4"},
                           {"L4", "9"}});
  // The override is filled by position: file, sheet, reading column, reason column, interim meter,
  // interim service.
  struct Case {
    const char* name;
    SheetOverride ov;
    std::vector<std::string> readings;  // reading/reason per row
    const char* nr;
    const char* reason;
    const char* detectedBy;
  } cases[] = {
      {"none", {}, {"10/9"}, "K", "L", "header \"New Reading\" at K3"},
      {"reason only",
       {"f", "S1", "", "N", "", ""},
       {"10/4"},
       "K",
       "N",
       "header \"New Reading\" at K3"},
      {"new reading by letter; header row still skipped",
       {"f", "S1", " m ", "", "", ""},
       {"20/9"},
       "M",
       "L",
       "manual override"},
      {"by number", {"f", "S1", "13", "14", "", ""}, {"20/4"}, "M", "N", "manual override"},
      {"unreadable fields leave detection",
       {"f", "S1", "K1", "?", "", ""},
       {"10/9"},
       "K",
       "L",
       "header \"New Reading\" at K3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The override is handed over directly, so the file and sheet names inside it play no part.
    // The first case passes one with every field empty, which must act as no override at all.
    SheetRows got = parseSingleSheet("f", s, "202501", &c.ov);
    std::vector<std::string> readings;
    for (const WorkRow& r : got.Rows) readings.push_back(r.NewReading + "/" + r.Reason);
    EXPECT_EQ(readings, c.readings);
    EXPECT_EQ(got.Profile.NewReadingCol, c.nr);
    EXPECT_EQ(got.Profile.ReasonCol, c.reason);
    // The text changes only when the reading column itself is overridden; a reason override leaves
    // the detected header standing.
    EXPECT_EQ(got.Profile.DetectedBy, c.detectedBy);
  }
}

TEST(ParseSingleSheetTest, InterimColumnsFromOverrideAndHeaderRows) {
  // Meter and service columns only in the override; a later account-number
  // row moves them.
  XlsxSheet s = MakeSheet({{"K1", "Reading"},
                           {"D2", "M1"},
                           {"E2", "0101"},
                           {"K2", "11"},
                           {"A3", "Account Number"},
                           {"F3", "Meter"},
                           {"G3", "Service"},
                           {"D4", "M1"},
                           {"E4", "0101"},
                           {"F4", "M2"},
                           {"G4", "202"},
                           {"K4", "12"}});
  // D and E hold until the account-number row 3 moves the columns to F and G. Row 4 fills both
  // pairs with usable values, so getting M2 there proves the move.
  SheetOverride ov{"f", "S1", "", "", "D", "E"};
  SheetRows got = parseSingleSheet("f", s, "202501", &ov);
  ASSERT_EQ(got.Rows.size(), 2u);
  EXPECT_EQ(got.Rows[0].Meter, "M1");
  EXPECT_EQ(got.Rows[0].Service, "0101");
  EXPECT_EQ(got.Rows[1].Meter, "M2");
  // The three-digit 202 is padded to four digits.
  EXPECT_EQ(got.Rows[1].Service, "0202");
  // The profile keeps the columns the sheet started with, although the last row was read from F
  // and G.
  EXPECT_EQ(got.Profile.InterimMeter, "D");
  EXPECT_EQ(got.Profile.InterimService, "E");
  EXPECT_FALSE(got.Profile.HasDeviation);
}

TEST(ParseSingleSheetTest, NoNewReadingColumn) {
  // A sheet without a reading column is no error: it gives no rows and no notes, but still a
  // profile, with the column left empty.
  SheetRows got = parseSingleSheet("f", MakeSheet({{"A1", "text"}}), "202501", nullptr);
  EXPECT_TRUE(got.Rows.empty());
  EXPECT_TRUE(got.Skipped.empty());
  EXPECT_EQ(got.Profile.NewReadingCol, "");
  EXPECT_EQ(got.Profile.DetectedBy, "");
  EXPECT_EQ(got.Profile.RowCount, 0);
}

TEST(RowHelpersTest, DeviationRows) {
  // The two helpers are checked apart because they can disagree. With "2" in C1 the row is no
  // deviation row, yet its meter and service are read; with "45 099" it is one, yet no service
  // comes out. Other cases part the words with a no-break space or start the list in column B.
  struct Case {
    std::vector<TestCell> cells;
    bool deviation;
    const char* meter;
    const char* service;
  } cases[] = {
      {{{"A1", "12 ABC"}, {"B1", "45678 0123"}, {"C1", "5"}}, true, "ABC45678", "0123"},
      {{{"A1", "12 AB12345"}, {"B1", "0123"}, {"C1", "5"}}, true, "AB12345", "0123"},
      {{{"A1", "AB12345"}, {"B1", "0123"}, {"C1", "5"}}, false, "", ""},
      {{{"A1", "12 AB12345"}, {"B1", "0123"}, {"C1", "2"}}, false, "AB12345", "0123"},
      {{{"A1", "X"}, {"B1", "7 AB1"}, {"C1", "45 099"}}, true, "", ""},
      {{{"A1", "X"}, {"B1", "7 AB1"}, {"C1", "45 0999"}}, true, "AB145", "0999"},
      {{{"A1",
         "12\xC2\xA0"
         "AB1"},
        {"B1", "0123"},
        {"C1", "5"}},
       true,
       "AB1",
       "0123"},
      {{{"B1", "12 AB1"}, {"C1", "0345"}, {"D1", "7"}}, true, "AB1", "0345"},
  };
  for (const Case& c : cases) {
    XlsxSheet s = MakeSheet(c.cells);
    // A1 and B1 together name the case in a failure; Val takes the row first, then the column.
    SCOPED_TRACE(std::string(s.Val(1, 1)) + "|" + std::string(s.Val(1, 2)));
    EXPECT_EQ(looksLikeDeviationRow(s, 1), c.deviation);
    auto [meter, service] = extractDeviationMeterService(s, 1);
    EXPECT_EQ(meter, c.meter);
    EXPECT_EQ(service, c.service);
  }
}

TEST(RowHelpersTest, InterimRows) {
  XlsxSheet s = MakeSheet({{"A1", "Workload"},
                           {"B1", "250"},
                           {"A2", "Site"},
                           {"B2", "M 7"},
                           {"C2", "0250"},
                           {"A3", "M3"},
                           {"B3", "99"},
                           {"C3", "1000"},
                           {"D3", "M4"},
                           {"E3", "0444"}});
  // Columns 0 and 0 mean not known, so the scan runs. Its only candidate is the pair "Workload"
  // and "250", which it must refuse.
  EXPECT_EQ(extractInterimMeterService(s, 1, 0, 0, 10),
            std::make_pair(std::string(), std::string()));
  // With known columns a meter may contain a space, though the same row does not pass
  // looksLikeInterimRow below.
  EXPECT_EQ(extractInterimMeterService(s, 2, 2, 3, 10),
            std::make_pair(std::string("M 7"), std::string("0250")));
  EXPECT_FALSE(looksLikeInterimRow(s, 2, 2, 3));  // a space in the meter
  // Neither 99 nor 1000 is accepted as a service code, so the scan passes B3 and C3 and stops at
  // E3, with D3 to its left as the meter.
  EXPECT_EQ(extractInterimMeterService(s, 3, 0, 0, 10),
            std::make_pair(std::string("M4"), std::string("0444")));
  // The scan stops at the report edge.
  EXPECT_EQ(extractInterimMeterService(s, 3, 0, 0, 4),
            std::make_pair(std::string(), std::string()));
}

// Builds a workbook in memory with only its name and sheets set, so no test needs a file on disk.
XlsxWorkbook workbook(std::string name, std::vector<XlsxSheet> sheets) {
  XlsxWorkbook wb;
  wb.FileName = std::move(name);
  wb.Sheets = std::move(sheets);
  return wb;
}

TEST(MonthTest, DetectWorkbookMonth) {
  // Each case is a workbook with one sheet. "f.xlsx" names no month, which leaves the cells to
  // decide, and an empty cell list leaves the file name. The cases that expect nothing from a cell
  // place a good month just outside the searched area: column P for a month name, row 4 for a
  // date.
  struct Case {
    const char* name;
    const char* file;
    std::vector<TestCell> cells;
    const char* month;
  } cases[] = {
      {"month name across two cells", "f.xlsx", {{"B2", "MARCH"}, {"C2", " 2025"}}, "202503"},
      {"month name row 11 not seen; file name",
       "readings sept 2024.xlsx",
       {{"A11", "March 2025"}},
       "202409"},
      {"month name beyond column 15", "f.xlsx", {{"P1", "Jan 2025"}}, ""},
      {"file name year-month after a space", "readings 202411.xlsx", {}, "202411"},
      {"file name year-month after a hyphen", "readings-202411.xlsx", {}, "202411"},
      {"file name year-month after an underscore", "meter_readings_202411.xlsx", {}, "202411"},
      {"file name year-month after a dot", "readings.202411.xlsx", {}, "202411"},
      {"digits run on past the month", "readings_2024112.xlsx", {}, ""},
      {"date in the first rows", "f.xlsx", {{"C3", "2025/3/15"}}, "202503"},
      {"date in row 4 not seen", "f.xlsx", {{"C4", "2025/3/15"}}, ""},
      {"dashed date", "f.xlsx", {{"A1", "printed 2024-12-01"}}, "202412"},
      {"cells before file name", "Feb 2023.xlsx", {{"A1", "dec.2024"}}, "202412"},
      {"long s folds to s",
       "f.xlsx",
       {{"A1",
         "\xC5\xBF"
         "ep 2025"}},
       "202509"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a six-digit year and month, or empty when no source names one.
    EXPECT_EQ(detectWorkbookMonth(workbook(c.file, {MakeSheet(c.cells)})), c.month);
  }
}

// Gives the same time on every call, so the month the code takes and the month the test expects
// cannot differ when a month ends during the run.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point Now() override { return t_; }
  std::chrono::steady_clock::time_point Steady() override { return {}; }
  void SleepFor(std::chrono::milliseconds) override {}

 private:
  std::chrono::system_clock::time_point t_;
};

TEST(ParseWorkbooksTest, MonthsIdsAndOverrides) {
  // A header in row 1, the month in A2 when one is given, and three interim rows in rows 3 to 5
  // with readings 300, 400 and 500. Each sheet thus gives three work rows, and the three sheets
  // below nine.
  auto sheetWith = [](std::string month, std::string meter) {
    std::vector<TestCell> cells = {{"K1", "New Reading"}};
    if (!month.empty()) cells.push_back({"A2", month});
    for (int r = 3; r <= 5; ++r) {
      std::string n = std::to_string(r);
      cells.push_back({"A" + n, "1"});
      cells.push_back({"B" + n, meter});
      cells.push_back({"C" + n, "0123"});
      cells.push_back({"K" + n, n + "00"});
      cells.push_back({"L" + n, "1"});
    }
    return cells;
  };
  std::vector<XlsxWorkbook> wbs = {
      workbook("a.xlsx", {MakeSheet(sheetWith("MARCH 2025", "M1"), "One"),
                          MakeSheet(sheetWith("", "M1"), "Two")}),
      workbook("b.xlsx", {MakeSheet(sheetWith("", "M2"), "One")}),
  };
  FixedClock clock(std::chrono::system_clock::now());

  // With no settings month, the month named in a.xlsx becomes the global one, and b.xlsx takes it
  // over.
  ParsedWorkbooks got = ParseWorkbooks(wbs, {}, "", clock);
  EXPECT_EQ(got.Month, "202503");
  ASSERT_EQ(got.Rows.size(), 9u);
  // Index 3 is the first row of the second sheet, which shows that the numbering does not start
  // again with each sheet.
  EXPECT_EQ(got.Rows[3].ID, "R0004");
  EXPECT_EQ(got.Rows[3].SheetName, "Two");
  EXPECT_EQ(got.Rows[8].ID, "R0009");
  EXPECT_EQ(got.Rows[8].Month, "202503");
  EXPECT_NE(got.Rows[0].Key, got.Rows[3].Key);  // same meter, different sheets
  EXPECT_EQ(got.Profiles.size(), 3u);

  // The settings month now becomes the global one, but it reaches only the workbook that names
  // none.
  got = ParseWorkbooks(wbs, {}, "202501", clock);
  EXPECT_EQ(got.Month, "202501");
  EXPECT_EQ(got.Rows[0].Month, "202503");  // its own month wins
  EXPECT_EQ(got.Rows[8].Month, "202501");
  // The key ends with the month the row took, so the same row gets another key under another
  // settings month.
  EXPECT_EQ(got.Rows[8].Key, "b.xlsx|One|5|0123|M2|202501");

  // b.xlsx names no month: its rows take the settings month, and say so.
  ASSERT_EQ(got.Fallbacks.size(), 1u);
  EXPECT_EQ(got.Fallbacks[0].FileName, "b.xlsx");
  // Profiles follow the load order: the two sheets of a.xlsx, then b.xlsx at index 2.
  EXPECT_EQ(got.Profiles[2].MonthNote,
            "No month found in b.xlsx or its name; its rows use 202501, the month of the settings");
  EXPECT_EQ(got.Profiles[0].MonthNote, "");

  // Nothing names a month: the clock's month.
  got = ParseWorkbooks({wbs[1]}, {}, "", clock);
  EXPECT_EQ(got.Month, LocalMonth(clock.Now()));
  ASSERT_EQ(got.Fallbacks.size(), 1u);
  EXPECT_EQ(got.Profiles[0].MonthNote, "No month found in b.xlsx or its name; its rows use " +
                                           LocalMonth(clock.Now()) + ", the current month");

  SheetOverrideMap ov;
  // The map is keyed by file and sheet, so only sheet "Two" takes its reasons from column M, which
  // is empty there.
  ov[SheetOverrideKey("a.xlsx", "Two")] = SheetOverride{"a.xlsx", "Two", "", "M", "", ""};
  got = ParseWorkbooks(wbs, ov, "", clock);
  EXPECT_EQ(got.Profiles[1].ReasonCol, "M");
  EXPECT_EQ(got.Profiles[0].ReasonCol, "L");
  // L3 of that sheet still holds "1"; a blank reason shows that the detected column is not used as
  // a second choice.
  EXPECT_EQ(got.Rows[3].Reason, "");
  EXPECT_TRUE(got.Rows[3].BlankReason);
}

// Streams what ParseWorkbooks holds: the same records, each sheet's rows and
// notes in row order and then its profile.
TEST(ExtractWorkRowsTest, StreamsTheLoadInQueueOrder) {
  // Row 2 gives a work row and the "x" in K3 a note, so the second workbook sends both kinds as
  // well.
  std::vector<TestCell> plain = {{"K1", "New Reading"}, {"A2", "1"},    {"B2", "M9"},
                                 {"C2", "0123"},        {"K2", "200"},  {"A3", "2"},
                                 {"B3", "M8"},          {"C3", "0123"}, {"K3", "x"}};
  // The sheet "Empty" has no reading column and must still send its profile, as its only event.
  std::vector<XlsxWorkbook> wbs = {
      workbook("a.xlsx", {mixedReport(), MakeSheet({{"A1", "no readings here"}}, "Empty")}),
      workbook("b.xlsx", {MakeSheet(plain, "One")}),
  };
  FixedClock clock(std::chrono::system_clock::now());
  ParsedWorkbooks want = ParseWorkbooks(wbs, {}, "202501", clock);
  // Guards the comparisons below: two empty lists would match and prove nothing.
  ASSERT_GT(want.Rows.size(), 2u);
  ASSERT_GT(want.Skipped.size(), 2u);

  // Besides the records by kind it keeps one common list of events, since three separate lists
  // could not show how the kinds were interleaved.
  struct Trace : WorkRowSink {
    std::vector<WorkRow> rows;
    std::vector<SkippedNote> skipped;
    std::vector<SheetProfile> profiles;
    std::vector<std::string> events;  // "row|skip|profile sheet excelRow"
    void OnRow(WorkRow&& r) override {
      // The event text is built before the record is moved away, as its strings cannot be relied
      // on afterwards. The other two handlers keep the same order.
      events.push_back("row " + r.SheetName + " " + std::to_string(r.ExcelRow));
      rows.push_back(std::move(r));
    }
    void OnSkipped(SkippedNote&& n) override {
      events.push_back("skip " + n.SheetName + " " + std::to_string(n.ExcelRow));
      skipped.push_back(std::move(n));
    }
    void OnProfile(SheetProfile&& p) override {
      events.push_back("profile " + p.SheetName);
      profiles.push_back(std::move(p));
    }
  } got;
  // Takes the same settings month and clock as the ParseWorkbooks call, otherwise months, keys and
  // month notes could differ.
  LoadMonths months = ResolveLoadMonths(wbs, "202501", clock);
  EXPECT_EQ(months.Month, want.Month);
  ASSERT_EQ(months.Fallbacks.size(), 2u);  // neither workbook names a month
  EXPECT_EQ(months.Fallbacks[1].FileName, "b.xlsx");
  EXPECT_EQ(want.Fallbacks.size(), 2u);
  ExtractWorkRows(wbs, months, {}, &got);

  // Records are compared as JSON text, which checks all written fields in one step and shows a
  // difference in readable form.
  auto dumpAll = [](const auto& items, auto toJson) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(DumpJson(toJson(item)));
    return out;
  };
  EXPECT_EQ(dumpAll(got.rows, WorkRowToJson), dumpAll(want.Rows, WorkRowToJson));
  EXPECT_EQ(dumpAll(got.skipped, SkippedNoteToJson), dumpAll(want.Skipped, SkippedNoteToJson));
  EXPECT_EQ(dumpAll(got.profiles, SheetProfileToJson), dumpAll(want.Profiles, SheetProfileToJson));

  // Each sheet's records, rows and notes merged by Excel row, then its
  // profile: the order the events must come in.
  std::vector<std::string> order;
  // r and k move through want.Rows and want.Skipped once, across all sheets, and never go back;
  // this works because both lists are in load order.
  size_t r = 0, k = 0;
  for (const SheetProfile& p : want.Profiles) {
    // The file name is compared too, as sheets of different workbooks may share a name.
    auto inSheet = [&](const auto& x) {
      return x.FileName == p.FileName && x.SheetName == p.SheetName;
    };
    // Goes on while either list still has a record of this sheet. The size is tested first, so the
    // index is never past the end.
    while ((r < want.Rows.size() && inSheet(want.Rows[r])) ||
           (k < want.Skipped.size() && inSheet(want.Skipped[k]))) {
      // The row goes next unless a note of the same sheet stands higher up. There are no ties,
      // because one Excel row gives a work row or a note, not both.
      bool takeRow = r < want.Rows.size() && inSheet(want.Rows[r]) &&
                     !(k < want.Skipped.size() && inSheet(want.Skipped[k]) &&
                       want.Skipped[k].ExcelRow < want.Rows[r].ExcelRow);
      if (takeRow) {
        order.push_back("row " + p.SheetName + " " + std::to_string(want.Rows[r++].ExcelRow));
      } else {
        order.push_back("skip " + p.SheetName + " " + std::to_string(want.Skipped[k++].ExcelRow));
      }
    }
    // Added after the sheet's records, and also for a sheet that has none.
    order.push_back("profile " + p.SheetName);
  }
  EXPECT_EQ(got.events, order);
}

// Long texts, a shared string in many rows, read as their short forms do.
TEST(ParseSingleSheetTest, LongTexts) {
  // 300 characters are more than the 256 a shown text keeps, so the texts built from it must be
  // read whole but shown cut.
  const std::string filler(300, 'x');
  std::vector<TestCell> cells = {
      // A marker that reaches into a long cell from the cell before it, one
      // that leaves a long cell into the next, and one wholly inside.
      {"A1", "consump"},
      {"B1", "tion deviation " + filler},
      {"K1", "999"},
      {"K2", "New Reading"},
      {"A3", filler + " consumption"},
      {"B3", "deviation"},
      {"K3", "999"},
      {"A5", filler + " interim read " + filler},
      {"K5", "999"},
  };
  // Deviation rows whose first cell is long: its last word is the meter.
  for (int r = 10; r < 14; ++r) {
    // The row number goes into both meter and reading: row 10 gets AB10 and "1 010", read as 1010,
    // so a value taken from the wrong row would show.
    std::string n = std::to_string(r);
    cells.push_back({"A" + n, filler + " 12 AB" + n});
    cells.push_back({"B" + n, "0123"});
    cells.push_back({"C" + n, "5"});
    cells.push_back({"K" + n, "1 0" + n});
    cells.push_back({"L" + n, "Code 7 - " + filler});
  }
  // Row 20 has a good meter and service, so its only trouble is a reading cell with 1005
  // characters of text.
  cells.push_back({"A20", "21 QQ"});
  cells.push_back({"B20", "0456"});
  cells.push_back({"C20", "5"});
  cells.push_back({"K20", "note " + std::string(1000, 'y')});
  SheetRows got = parseSingleSheet("f.xlsx", MakeSheet(cells), "202503", nullptr);
  EXPECT_TRUE(got.Profile.HasDeviation);
  ASSERT_EQ(got.Rows.size(), 4u);
  for (const WorkRow& w : got.Rows) {
    SCOPED_TRACE(w.ExcelRow);
    // The marker in row 5 has set the section to interim, so DEVIATION here comes from each row's
    // own shape.
    EXPECT_EQ(w.Section, "DEVIATION");
    EXPECT_EQ(w.Meter, "AB" + std::to_string(w.ExcelRow));
    EXPECT_EQ(w.NewReading, "10" + std::to_string(w.ExcelRow));
    EXPECT_EQ(w.Reason, "7");
  }
  // Texts shown to the operator are cut.
  const std::string shownReason = "Code 7 - " + std::string(247, 'x') + "\xE2\x80\xA6";
  // The reading's message comes before the reason's, with "; " between them.
  EXPECT_EQ(got.Rows[0].Warning,
            "Cleaned reading \"1 010\" -> 1010; Auto-cleaned reason \"" + shownReason + "\" -> 7");
  // The one note is that of row 20. Rows 1, 3 and 5 have 999 in the reading column but no meter,
  // so a missed marker would add a note here.
  ASSERT_EQ(got.Skipped.size(), 1u);
  const std::string shownNote = "note " + std::string(251, 'y') + "\xE2\x80\xA6";
  // Both shown texts keep 256 characters and then an ellipsis: "note " is 5 plus 251, and "Code 7
  // - " is 9 plus 247. The raw value is cut in the same way as the note.
  EXPECT_EQ(got.Skipped[0].RawValue, shownNote);
  EXPECT_EQ(got.Skipped[0].Note, "Non-numeric text note (\"" + shownNote + "\")");
}

TEST(ParseSingleSheetTest, ReadingTypedAsADate) {
  // The third field 'd' makes a cell a date. K2 and K4 store the same 45759, so only the cell's
  // format decides that one gives a note and the other a reading.
  XlsxSheet s = MakeSheet({
      {"K1", "New Reading"},
      {"A2", "12 AB1"},
      {"B2", "0123"},
      {"C2", "5"},
      {"K2", "45759", 'd'},
      {"A3", "13 AB2"},
      {"B3", "0123"},
      {"C3", "5"},
      {"K3", "0.5625", 'd'},
      {"A4", "14 AB3"},
      {"B4", "0123"},
      {"C4", "5"},
      {"K4", "45759"},
  });
  SheetRows got = parseSingleSheet("f.xlsx", s, "202503", nullptr);
  ASSERT_EQ(got.Rows.size(), 1u);
  EXPECT_EQ(got.Rows[0].ExcelRow, 4);
  ASSERT_EQ(got.Skipped.size(), 2u);
  EXPECT_EQ(got.Skipped[0].Note,
            "Reading cell K2 holds a date (2025-04-12), not a reading: Excel changed what was "
            "typed");
  // The note still carries the meter, because meter and service are read before the date check.
  EXPECT_EQ(got.Skipped[0].Meter, "AB1");
  // A serial below 1 is a time of day: 0.5625 of 24 hours is 13.5 hours, shown as 13:30.
  EXPECT_EQ(got.Skipped[1].Note,
            "Reading cell K3 holds a date (13:30), not a reading: Excel changed what was typed");
}

// A meter text longer than a meter number can be gives a note naming its
// cell, in both kinds of rows; one of exactly the limit is a meter.
TEST(ParseSingleSheetTest, MeterLongerThanTheScreenTakes) {
  const std::string twenty(20, 'M');
  // Past the 256 characters of a shown text as well as the meter limit, so the note has to shorten
  // it.
  const std::string huge(5000, 'W');
  XlsxSheet s = MakeSheet({
      {"A1", "CONSUMPTION DEVIATION REPORT"},
      {"K2", "New Reading"},
      {"A3", "12 " + twenty},
      {"B3", "0123"},
      {"C3", "5"},
      {"K3", "100"},
      {"A4", "13 " + twenty},
      {"B4", "X 0123"},  // the meter runs on into column B
      {"C4", "5"},
      {"K4", "200"},
      {"A6", "INTERIM READ LIST"},
      {"A7", "Account Number"},
      {"B7", "Meter"},
      {"C7", "Serv"},
      {"A8", "1001"},
      {"B8", huge},
      {"C8", "101"},
      {"K8", "300"},
      {"A9", "1002"},
      {"B9", "M-1"},
      {"C9", "101"},
      {"K9", "400"},
  });
  SheetRows got = parseSingleSheet("f.xlsx", s, "202503", nullptr);
  std::vector<std::string> meters;
  for (const WorkRow& w : got.Rows) meters.push_back(w.Meter);
  // Rows 3 and 9 remain; the first has a meter of exactly 20 characters, which is still allowed.
  EXPECT_EQ(meters, (std::vector<std::string>{twenty, "M-1"}));
  ASSERT_EQ(got.Skipped.size(), 2u);
  // "X 0123" gives the tail X and the service 0123, so the meter is 21 characters long. The note
  // names A4, where the meter starts, not B4, where it ends.
  EXPECT_EQ(got.Skipped[0].Note, "Meter cell A4 holds \"" + twenty +
                                     "X\", longer than the 20 characters of a meter number");
  EXPECT_EQ(got.Skipped[0].ExcelRow, 4);
  const std::string shown = std::string(256, 'W') + "\xE2\x80\xA6";
  EXPECT_EQ(got.Skipped[1].Note, "Meter cell B8 holds \"" + shown +
                                     "\", longer than the 20 characters of a meter number");
  // The Meter field holds the cut form too, not the 5000 characters, while RawValue keeps the
  // reading that was not used.
  EXPECT_EQ(got.Skipped[1].Meter, shown);
  EXPECT_EQ(got.Skipped[1].RawValue, "300");
}

TEST(JsonTest, KeysAndOrder) {
  WorkRow r;
  r.ID = "R0001";
  r.Key = "k";
  r.FileName = "f";
  r.SheetName = "s";
  r.ExcelRow = 4;
  r.Section = "INTERIM";
  r.Service = "0123";
  r.Meter = "M";
  r.NewReading = "12";
  r.Reason = "";
  r.Month = "202501";
  r.BlankReason = true;
  // The empty reason is written, but Warning, Message and BeforeScreen, also empty, get no key.
  // The row sets neither Selected nor Status, so true and PENDING are its defaults.
  EXPECT_EQ(DumpJson(WorkRowToJson(r)),
            "{\"id\":\"R0001\",\"key\":\"k\",\"fileName\":\"f\",\"sheetName\":\"s\","
            "\"excelRow\":4,\"section\":\"INTERIM\",\"service\":\"0123\",\"meter\":\"M\","
            "\"newReading\":\"12\",\"reason\":\"\",\"month\":\"202501\",\"blankReason\":true,"
            "\"selected\":true,\"status\":\"PENDING\"}");
  r.Warning = "w";
  r.Message = "m";
  r.BeforeScreen = "b";
  // Once filled, the three fields appear in fixed places: the warning before "selected", the other
  // two at the end. The list below checks the order as well as the names.
  Json j = WorkRowToJson(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "fileName", "sheetName", "excelRow",
                                            "section", "service", "meter", "newReading", "reason",
                                            "month", "blankReason", "warning", "selected", "status",
                                            "message", "beforeScreen"}));

  SkippedNote n{"f", "s", 3, "DEVIATION", "", "", "x", "note"};
  // In a note, an empty service and meter are written as empty texts, so the keys are there even
  // when nothing was extracted.
  EXPECT_EQ(DumpJson(SkippedNoteToJson(n)),
            "{\"fileName\":\"f\",\"sheetName\":\"s\",\"excelRow\":3,\"section\":\"DEVIATION\","
            "\"service\":\"\",\"meter\":\"\",\"rawValue\":\"x\",\"note\":\"note\"}");

  SheetProfile p{"f", "s", 10, 12, "K", "L", "", "", "manual override", 2, 1, true, ""};
  // The interim columns are empty and still written, while the last field, empty as well, leaves
  // no key.
  EXPECT_EQ(DumpJson(SheetProfileToJson(p)),
            "{\"fileName\":\"f\",\"sheetName\":\"s\",\"maxRow\":10,\"maxCol\":12,"
            "\"newReadingCol\":\"K\",\"reasonCol\":\"L\",\"interimMeterCol\":\"\","
            "\"interimServiceCol\":\"\",\"detectedBy\":\"manual override\",\"rowCount\":2,"
            "\"skippedCount\":1,\"hasDeviation\":true}");

  SheetOverride o{"f", "s", "K", "", "B", "C"};
  Json oj = SheetOverrideToJson(o);
  EXPECT_EQ(DumpJson(oj),
            "{\"fileName\":\"f\",\"sheetName\":\"s\",\"newReadingCol\":\"K\",\"reasonCol\":\"\","
            "\"interimMeterCol\":\"B\",\"interimServiceCol\":\"C\"}");
  // Reads back the object just written, so writer and reader must agree on the key names.
  Result<SheetOverride> back = SheetOverrideFromJson(oj);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->InterimMeter, "B");
  EXPECT_EQ(back->NewReadingCol, "K");

  // A missing key is no error; its field stays empty, which leaves that column to detection.
  Result<SheetOverride> partial = SheetOverrideFromJson(*ParseJson("{\"fileName\":\"f\"}"));
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->ReasonCol, "");
  // A number is refused, not converted, although a column may be given as the text "13". The
  // message names the key at fault.
  Result<SheetOverride> bad = SheetOverrideFromJson(*ParseJson("{\"reasonCol\":12}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "sheet override: \"reasonCol\" must be text");
}

}  // namespace
}  // namespace tarvo
