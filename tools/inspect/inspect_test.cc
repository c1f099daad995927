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

namespace tarvo {
namespace {

struct ProcessRun {
  int status = -1;
  std::string out, err;
};

ProcessRun inspect(const std::string& args) {
  // Tests may run in parallel processes: the names carry the process id.
  static int calls = 0;
  const std::string base =
      ::testing::TempDir() + "/inspect-" + std::to_string(getpid()) + "-" + std::to_string(++calls);
  const std::string out = base + ".out", err = base + ".err";
  const std::string cmd = std::string("cd '") + TARVO_SOURCE_DIR + "/ingest/testdata' && '" +
                          TARVO_BINARY_DIR + "/tarvo-inspect' " + args + " >'" + out + "' 2>'" +
                          err + "'";
  ProcessRun r;
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
  EXPECT_EQ(keys, (std::vector<std::string>{"month", "rows", "skipped", "sheets"}));
  EXPECT_EQ((*j)["month"], "202503");  // the first workbook's month
  ASSERT_EQ((*j)["rows"].size(), 11u);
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
  EXPECT_EQ((*j)["month"], "202402");
  EXPECT_EQ((*j)["rows"][0]["month"], "202402");
  EXPECT_EQ((*j)["rows"][0]["key"], "strict-namespaces.xlsx|Strict|4|0123|ABC45678|202402");
  ASSERT_TRUE((*j)["skipped"].is_array());
  EXPECT_TRUE((*j)["skipped"].empty());
}

TEST(InspectTest, AFailingFileGivesNoOutput) {
  ProcessRun r = inspect("openpyxl-deviation.xlsx malformed-sheet.xlsx");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "malformed-sheet.xlsx: parse sheet \"Broken\": XML syntax error on line 1: mismatched "
            "tag\n");
  r = inspect("no-such-file.xlsx");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("no-such-file.xlsx: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace tarvo
