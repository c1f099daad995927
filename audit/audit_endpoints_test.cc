#include "audit/audit_endpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "audit/audit_csv.h"
#include "base/files.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(AuditEndpointsTest, EntriesAndCsvReplies) {
  std::string dir = fs::temp_directory_path() / ("tarvo-audit-ep-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto store = NewAuditStore(dir, "PC-07");
    Json empty = AuditEntriesReply(*store, Json::object());
    EXPECT_EQ(DumpJson(empty), "{\"entries\":[],\"path\":" + Json(store->Path()).dump() +
                                   ",\"runs\":[],\"sync\":{}}");

    WorkRow r;
    r.Key = "k";
    r.FileName = "+sum.xlsx";
    r.Service = "0123";
    r.Meter = "M1";
    r.Month = "202601";
    auto appended = store->Append(r, "UPDATED", "Data updated");
    ASSERT_TRUE(appended.ok()) << appended.message();
    AuditEntry e = *appended;
    BatchRun run;
    run.Mode = "live";
    auto storedRun = store->AppendRun(run);
    ASSERT_TRUE(storedRun.ok()) << storedRun.message();
    BatchRun stored = *storedRun;
    Json sync = {{"mode", "local"}, {"state", "LOCAL_ONLY"}};
    Json reply = AuditEntriesReply(*store, sync);
    std::vector<std::string> keys;
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"entries", "path", "runs", "sync"}));
    ASSERT_EQ(reply["entries"].size(), 1u);
    EXPECT_EQ(reply["entries"][0], AuditEntryToJson(e));
    EXPECT_EQ(reply["runs"][0], BatchRunToJson(stored));
    EXPECT_EQ(reply["sync"], sync);
    EXPECT_EQ(AuditEntriesReplyBody(*store, sync), DumpJson(reply));

    AuditCsvDownload csv = AuditCsvReply(*store);
    EXPECT_EQ(csv.contentType, "text/csv; charset=utf-8");
    EXPECT_EQ(csv.fileName, "tarvo_audit_log.csv");
    EXPECT_EQ(csv.contentDisposition, "attachment; filename=\"tarvo_audit_log.csv\"");
    EXPECT_EQ(csv.body, store->ReadCSVBytes());
    EXPECT_NE(csv.body.find(",'+sum.xlsx,"), std::string::npos) << csv.body;
  }
  fs::remove_all(dir);
}

// The direct writer gives DumpJson's text for every kind of string.
TEST(RecordJsonTextTest, MatchesDumpJson) {
  const std::string texts[] = {"",
                               "plain",
                               "q\"uote\\back/slash",
                               std::string("ctl\b\f\n\r\t\x01\x1f\x7f", 12),
                               std::string("nul\0x", 5),
                               "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "bad \xC3 utf8",
                               "over\xC0\xAFlong",
                               "surrogate \xED\xA0\x80"};
  for (const std::string& t : texts) {
    AuditEntry e;
    e.Message = t;
    e.Key = t;
    e.ExcelRow = -12;
    e.CreatedAt = 1767225600123;
    std::string out;
    AppendAuditEntryJson(&out, e);
    EXPECT_EQ(out, DumpJson(AuditEntryToJson(e))) << t;
    BatchRun r;
    r.Workbooks = t;
    r.TotalRows = 3;
    out.clear();
    AppendBatchRunJson(&out, r);
    EXPECT_EQ(out, DumpJson(BatchRunToJson(r))) << t;
  }
}

TEST(ExportCsvTest, FormulaPrefixes) {
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      {"=1+2", "'=1+2"},  {"+1", "'+1"},         {"-1", "'-1"},  {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},    {"\rx", "\"'\rx\""},   {"a=b", "a=b"}, {"", ""},
      {" =x", "\" =x\""}, {"=a,b", "\"'=a,b\""},
  };
  for (const Case& c : cases) {
    AuditEntry e;
    e.Message = c.message;
    std::string out;
    AppendExportCsvRecord(&out, e);
    std::string last = out.substr(out.rfind(",", out.size() - 2 - c.want.size()) + 1);
    EXPECT_EQ(last, c.want + "\n") << "message " << c.message;
  }
}

}  // namespace
}  // namespace tarvo
