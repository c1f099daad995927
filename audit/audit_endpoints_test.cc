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
    AuditEntry e = store->Append(r, "UPDATED", "Data updated");
    BatchRun run;
    run.Mode = "live";
    BatchRun stored = store->AppendRun(run);
    Json sync = {{"mode", "local"}, {"state", "LOCAL_ONLY"}};
    Json reply = AuditEntriesReply(*store, sync);
    std::vector<std::string> keys;
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"entries", "path", "runs", "sync"}));
    ASSERT_EQ(reply["entries"].size(), 1u);
    EXPECT_EQ(reply["entries"][0], AuditEntryToJson(e));
    EXPECT_EQ(reply["runs"][0], BatchRunToJson(stored));
    EXPECT_EQ(reply["sync"], sync);

    AuditCsvDownload csv = AuditCsvReply(*store);
    EXPECT_EQ(csv.contentType, "text/csv; charset=utf-8");
    EXPECT_EQ(csv.fileName, "tarvo_audit_log.csv");
    EXPECT_EQ(csv.contentDisposition, "attachment; filename=\"tarvo_audit_log.csv\"");
    EXPECT_EQ(csv.body, store->ReadCSVBytes());
    EXPECT_NE(csv.body.find(",'+sum.xlsx,"), std::string::npos) << csv.body;
  }
  fs::remove_all(dir);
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
