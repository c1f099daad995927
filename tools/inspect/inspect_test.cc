// Runs the built tarvo-inspect as a process on the committed fixtures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "platform/files.h"
#include "testing/workbook_zip.h"

namespace tarvo {
namespace {

// Starts tarvo-inspect through the shell and checks what its user sees: exit status, standard
// output and standard error. inspect() runs it inside the ingest test data directory, sends both
// streams to temporary files, reads them back into a ProcessRun and removes them. The tests then
// parse the output as JSON to check counts and chosen fields, or compare the text itself where the
// exact wording or layout matters. Workbooks with special contents are built during the test with
// MiniXlsx.
struct ProcessRun {
  int status = -1;
  std::string out, err;
};

// env, when given, is put before the command ("NAME=value").
ProcessRun inspect(const std::string& args, const std::string& env = "") {
  // Tests may run in parallel processes: the names carry the process id.
  static int calls = 0;
  // The counter keeps the calls of one process apart, as the process id does for parallel
  // processes.
  const std::string base =
      ::testing::TempDir() + "/inspect-" + std::to_string(getpid()) + "-" + std::to_string(++calls);
  const std::string out = base + ".out", err = base + ".err";
  // The shell splits args into words, so a caller must quote any path that may hold spaces. env
  // stands after the "&&" and so applies to tarvo-inspect alone. Running inside the data directory
  // lets tests name fixtures without a path, which also keeps the expected error texts short.
  const std::string cmd = std::string("cd '") + TARVO_SOURCE_DIR + "/ingest/testdata' && " + env +
                          " '" + TARVO_BINARY_DIR + "/tarvo-inspect' " + args + " >'" + out +
                          "' 2>'" + err + "'";
  ProcessRun r;
  int st = std::system(cmd.c_str());
  // system() returns a wait status that has to be unpacked. A shell that did not exit normally
  // leaves -1, which no test expects.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // If the cd fails, the redirections are never set up and the files do not exist; that reads as
  // empty output, with the status showing the failure.
  r.out = platform::ReadFileBytes(out).ok() ? *platform::ReadFileBytes(out) : "";
  r.err = platform::ReadFileBytes(err).ok() ? *platform::ReadFileBytes(err) : "";
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

TEST(InspectTest, OneLoadAsJson) {
  ProcessRun r =
      inspect("openpyxl-deviation.xlsx xlsxwriter-interim-202411.xlsx openpyxl-numeric.xlsx");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::optional<Json> j = ParseJson(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // "skipped" before "sheets" is not alphabetical, so this also relies on Json keeping members in
  // the order of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"month", "rows", "skipped", "sheets"}));
  EXPECT_EQ((*j)["month"], "202503");  // the first workbook's month
  ASSERT_EQ((*j)["rows"].size(), 11u);
  // Ids run on across the workbooks of a load: index 7 is R0008 although the row comes from the
  // second file. That row also keeps its own month, 202411, while the load's month is 202503.
  EXPECT_EQ((*j)["rows"][7]["id"], "R0008");
  EXPECT_EQ((*j)["rows"][7]["fileName"], "xlsxwriter-interim-202411.xlsx");
  EXPECT_EQ((*j)["rows"][7]["month"], "202411");
  EXPECT_EQ((*j)["skipped"].size(), 5u);
  ASSERT_EQ((*j)["sheets"].size(), 4u);
  EXPECT_EQ((*j)["sheets"][1]["detectedBy"], "red-font auto-detect (K, 5 cells)");
  EXPECT_EQ((*j)["sheets"][3]["newReadingCol"], "");
}

TEST(InspectTest, SettingsMonthAndEmptyLists) {
  ProcessRun r = inspect("strict-namespaces.xlsx --month 202402");
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<Json> j = ParseJson(r.out);
  ASSERT_TRUE(j.has_value());
  // The month from the command line has to reach three places: the top level, the row, and the
  // last field of the row's key.
  EXPECT_EQ((*j)["month"], "202402");
  EXPECT_EQ((*j)["rows"][0]["month"], "202402");
  EXPECT_EQ((*j)["rows"][0]["key"], "strict-namespaces.xlsx|Strict|4|0123|ABC45678|202402");
  // The type is checked first because empty() is also true for null, which is what a missing
  // member would read as.
  ASSERT_TRUE((*j)["skipped"].is_array());
  EXPECT_TRUE((*j)["skipped"].empty());
}

// The reply is written piece by piece; it must read as the indented dump of
// the whole object, empty lists included.
TEST(InspectTest, TheReplyIsTheIndentedDumpOfItsObject) {
  // The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  auto write = [](const std::string& name, const std::string& sheetData) {
    std::string path = ::testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
    EXPECT_TRUE(platform::ReplaceFileAtomic(path, testing::MiniXlsx(sheetData)).ok());
    return path;
  };
  // Readings that are all text: notes and no rows.
  const std::string notesOnly =
      write("notes-only.xlsx",
            "<row r=\"1\"><c r=\"K1\" t=\"inlineStr\"><is><t>New Reading</t></is></c></row>"
            "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>12 AB1</t></is></c>"
            "<c r=\"B2\" t=\"inlineStr\"><is><t>0123</t></is></c><c r=\"C2\"><v>5</v></c>"
            "<c r=\"K2\" t=\"inlineStr\"><is><t>meter broken</t></is></c></row>");
  // More notes than tarvo-inspect keeps in memory.
  std::string rows;
  // Rows 2 to 7999 give 7998 notes, since each reading is text. They pass the 1 MiB held in memory
  // once a note averages about 132 bytes; a much shorter loop would no longer reach the temporary
  // file.
  for (int r = 2; r < 8000; ++r) {
    std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>12 AB" + n +
            "</t></is></c><c r=\"B" + n + "\" t=\"inlineStr\"><is><t>0123</t></is></c><c r=\"C" +
            n + "\"><v>5</v></c><c r=\"K" + n + "\" t=\"inlineStr\"><is><t>n/a " + n +
            "</t></is></c></row>";
  }
  const std::string manyNotes = write(
      "many-notes.xlsx",
      "<row r=\"1\"><c r=\"K1\" t=\"inlineStr\"><is><t>New Reading</t></is></c></row>" + rows);
  // No reading column at all: nothing but the sheet.
  const std::string nothing = write(
      "nothing.xlsx", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>hello</t></is></c></row>");
  // The counts expected of each command line. In the last case strict-namespaces.xlsx gives the
  // one row, the two generated files give 7998 + 1 = 7999 notes, and each of the three workbooks
  // gives one sheet.
  struct Case {
    std::string args;
    size_t rows, skipped, sheets;
  } cases[] = {
      {"openpyxl-deviation.xlsx xlsxwriter-interim-202411.xlsx openpyxl-numeric.xlsx", 11, 5, 4},
      {"strict-namespaces.xlsx --month 202402", 1, 0, 1},
      {"'" + notesOnly + "' --month 202402", 0, 1, 1},
      {"'" + nothing + "' --month 202402", 0, 0, 1},
      {"'" + nothing + "' strict-namespaces.xlsx '" + notesOnly + "' --month 202402", 1, 1, 3},
      {"strict-namespaces.xlsx '" + manyNotes + "' '" + notesOnly + "' --month 202402", 1, 7999, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ProcessRun r = inspect(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<Json> j = ParseJson(r.out);
    ASSERT_TRUE(j.has_value()) << r.out;
    // Comparing bytes catches a wrong indent or line break that would still parse. The added
    // newline is the one that ends the reply.
    EXPECT_EQ(r.out, DumpJson(*j, 2) + "\n");
    EXPECT_EQ((*j)["rows"].size(), c.rows);
    EXPECT_EQ((*j)["skipped"].size(), c.skipped);
    EXPECT_EQ((*j)["sheets"].size(), c.sheets);
  }

  // Notes that cannot be kept aside end the run with the reason.
  ProcessRun r = inspect("'" + manyNotes + "'", "TMPDIR=/nonexistent");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err.rfind("tarvo-inspect: skipped notes: create a temporary file in /nonexistent/", 0), 0u)
      << r.err;

  std::remove(notesOnly.c_str());
  std::remove(nothing.c_str());
  std::remove(manyNotes.c_str());
}

// What a workbook was read past comes last, as an upload reports it; a
// clean load has no "warnings" member.
TEST(InspectTest, WarningsOfTheLoad) {
  ProcessRun r = inspect("hidden-rows.xlsx damaged-relationships.xlsx");
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<Json> j = ParseJson(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ(r.out, DumpJson(*j, 2) + "\n");
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"month", "rows", "skipped", "sheets", "warnings"}));
  // The tool puts the workbook's name before each warning, which tells the two inputs apart.
  EXPECT_EQ((*j)["warnings"],
            Json::array({"damaged-relationships.xlsx: part xl/_rels/workbook.xml.rels inflates "
                         "past its declared size of 502 bytes and was left unread"}));
  // A hidden row is still listed, but unselected and with the reason.
  EXPECT_EQ((*j)["rows"][1]["selected"], false);
  EXPECT_EQ((*j)["rows"][1]["warning"], "Hidden row in workbook");
}

TEST(InspectTest, AFailingFileGivesNoOutput) {
  // The good workbook comes first on purpose: all files are parsed before the reply begins, so a
  // later failure must still leave standard output empty.
  ProcessRun r = inspect("openpyxl-deviation.xlsx malformed-sheet.xlsx");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "malformed-sheet.xlsx: parse sheet \"Broken\": XML syntax error on line 1: mismatched "
            "tag\n");
  struct Case {
    const char* file;
    const char* err;
  } refused[] = {
      {"legacy-format.xlsx",
       "legacy-format.xlsx: invalid xlsx zip: the workbook is in the old Excel format (.xls); open "
       "it in Excel, save it as .xlsx and send it again\n"},
      {"duplicate-part.xlsx",
       "duplicate-part.xlsx: invalid xlsx zip: the package holds the part "
       "xl/worksheets/sheet1.xml twice\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.file);
    r = inspect(c.file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  r = inspect("no-such-file.xlsx");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the prefix is compared, because the rest is the reason for the failed open.
  EXPECT_EQ(r.err.rfind("no-such-file.xlsx: ", 0), 0u) << r.err;
}

// The command line: help on standard output, mistakes on standard error.
TEST(InspectTest, CommandLine) {
  struct Case {
    const char* args;
    int status;
    bool usageOnStdout;
  };
  // An empty command line fails for want of a file, and "--month" alone fails earlier, for want of
  // its value.
  const Case cases[] = {
      {"--help", 0, true},
      {"-h", 0, true},
      {"", 2, false},
      {"--month", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ProcessRun r = inspect(c.args);
    EXPECT_EQ(r.status, c.status);
    const std::string& usage = c.usageOnStdout ? r.out : r.err;
    EXPECT_EQ(usage.rfind("usage: tarvo-inspect FILE...", 0), 0u) << usage;
    EXPECT_NE(usage.find("--month YYYYMM"), std::string::npos);
    // The stream that does not carry the usage text must stay empty.
    EXPECT_EQ(c.usageOnStdout ? r.err : r.out, "");
  }
}

}  // namespace
}  // namespace tarvo
