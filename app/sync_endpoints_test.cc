// Cross-machine sync between real Tarvo processes, each its own machine,
// through a shared folder and through tarvo-syncd.
#include "app/sync_endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "audit/audit_store.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/files.h"
#include "records/work_row.h"
#include "testing/ports.h"
#include "testing/support_programs.h"
#include "testing/tarvo_process.h"
#include "testing/temp_folder.h"
#include "testing/workbook_zip.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::FreePort;
using testing::SimProcess;
using testing::TarvoProcess;

// The service test ends by searching output and files for this text, so it must not be something
// that occurs there by chance.
constexpr char kKey[] = "Sh4red-Key-17chr!";
// Used both in the settings and in the records Updated writes, so the earlier update and the
// uploaded row concern the same month.
constexpr char kMonth[] = "202611";

// An interim report with one correction per meter (service 0101, reading
// 4567, reason 5).
std::string workbook(const std::vector<std::string>& meters) {
  std::vector<testing::InterimRow> rows;
  // The report says 101 where Updated records 0101; a row is found already done only if both are
  // brought to the same form.
  for (const auto& m : meters) rows.push_back({m, "101", "4567", "5"});
  return testing::InterimWorkbook(rows);
}

// A workstation: a real tarvo process under its own host name, with its
// settings file written before it starts.
class Workstation {
 public:
  Workstation(const std::string& name, const Json& settings)
      : p_(std::make_unique<TarvoProcess>(name)) {
    p_->SetHostName(name);
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(
        platform::ReplaceFileAtomic(p_->dir() + "/tarvo_config.json", DumpJson(settings)).ok());
  }
  void Start() {
    Status started = p_->Serve();
    ASSERT_TRUE(started.ok()) << started.message();
    int port = p_->port();
    // The port is known only once the process serves, so Start must come before any call that uses
    // the client.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    // A sync request is answered only when its exchange is over, so the reply may take a while.
    client_->set_read_timeout(30, 0);
  }
  // An earlier update of a meter, in this machine's audit log.
  void Updated(const std::string& meter, const std::string& machine) {
    // Writes straight into the process's folder. Both tests do this before Start, so the record is
    // there when the process comes up.
    auto store = NewAuditStore(p_->dir(), machine);
    WorkRow w;
    w.FileName = "interim-202611.xlsx";
    w.SheetName = "Sheet1";
    w.ExcelRow = 2;
    w.Service = "0101";
    w.Meter = meter;
    w.Month = kMonth;
    // Built from the fields above, so it must be set after them.
    w.Key = MakeRowKey(w.FileName, w.SheetName, w.ExcelRow, w.Service, w.Meter, w.Month);
    (void)store->Append(w, RowStatus::kUpdated, "Data updated", "anna");
  }
  Json Upload(const std::vector<std::string>& meters) {
    httplib::MultipartFormDataItems items = {
        {"files", workbook(meters), "interim-202611.xlsx", "application/octet-stream"}};
    auto r = client_->Post("/api/upload", items);
    EXPECT_TRUE(r && r->status == 200);
    return r ? Json::parse(r->body) : Json();
  }
  Json SyncNow(const std::string& body = "") {
    auto r = client_->Post("/api/sync/now", body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return Json();
    // Holds for failed exchanges too, as the endpoint reports those in ok and error and not in the
    // status.
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }
  Json State() { return Json::parse(client_->Get("/api/state")->body); }
  // Every byte the process wrote or keeps: output, settings, outbox.
  std::string Everything() {
    std::string all = p_->Stdout() + p_->Stderr();
    for (const char* f : {"/tarvo_config.json", "/tarvo_sync_outbox.jsonl"}) {
      auto b = platform::ReadFileBytes(p_->dir() + f);
      // A file that cannot be read is passed over, since not every run leaves an outbox.
      if (b.ok()) all += *b;
    }
    return all;
  }
  TarvoProcess& process() { return *p_; }

 private:
  std::unique_ptr<TarvoProcess> p_;
  std::unique_ptr<httplib::Client> client_;
};

// The pointer leads into the given state and is good only as long as that object lives; null when
// no row has the meter.
const Json* rowFor(const Json& state, const std::string& meter) {
  for (const auto& r : state["rows"]) {
    if (r["meter"] == meter) return &r;
  }
  return nullptr;
}

// Level and message must match in full, so the counts within a message are checked as well.
bool logged(const Json& state, const std::string& level, const std::string& message) {
  for (const auto& l : state["logs"]) {
    if (l["level"] == level && l["message"] == message) return true;
  }
  return false;
}

// PC-A has updated M1001 and PC-B has both meters in its queue. After A's exchange and then B's, B
// must show M1001 as done by A and leave M1002 pending.
TEST(SyncProcessTest, ThroughASharedFolder) {
  testing::TempFolder folder("shared");
  // Neither folder of this path exists yet; the exchange has to create them.
  std::string shared = folder.Join("not-yet/db");
  Json settings = {{"syncMode", "folder"}, {"syncFolder", shared}, {"month", kMonth}};
  Workstation a("PC-A", settings), b("PC-B", settings);
  a.Updated("M1001", "PC-A");
  a.Start();
  b.Start();
  Json first = b.Upload({"M1001", "M1002"});
  EXPECT_EQ((*rowFor(first, "M1002"))["status"], "PENDING");

  // A's first exchange writes its files; B's next exchange reads them.
  Json sa = a.SyncNow();
  EXPECT_EQ(sa["ok"], true) << sa.value("error", "");
  EXPECT_TRUE(fs::exists(shared + "/entries_PC-A.jsonl"));
  Json sb = b.SyncNow();
  EXPECT_EQ(sb["ok"], true) << sb.value("error", "");
  const Json* row = rowFor(sb, "M1001");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*row)["status"], "ALREADY_DONE");
  EXPECT_EQ((*row)["message"].get<std::string>().rfind("Updated on PC-A by anna (", 0), 0u)
      << (*row)["message"];
  EXPECT_EQ((*rowFor(sb, "M1002"))["status"], "PENDING");
  EXPECT_EQ(sb["sync"]["state"], "SYNCED");
  // PC-B has no update of its own but still counts as a machine, hence 1 entry across 2 machines
  // in the log line below.
  EXPECT_EQ(sb["sync"]["machines"], Json::array({"PC-A", "PC-B"}));
  EXPECT_TRUE(
      logged(sb, "info", "Cross-machine database synced (+1 audit update(s) merged from peers)."))
      << sb["logs"];
  EXPECT_TRUE(
      logged(sb, "ok", "Cross-machine database synced (1 entry/entries across 2 machine(s))."))
      << sb["logs"];
}

TEST(SyncProcessTest, ThroughTheSyncServiceWithMoreThanOnePage) {
  testing::TempFolder folder("syncd");
  const std::string& dir = folder.path();
  std::string db = dir + "/office.db";
  // The workspace and its key are set up before the service starts on the same database; the key
  // is read from standard input.
  ASSERT_EQ(std::system(("printf '%s\\n' '" + std::string(kKey) +
                         "' | " TARVO_BINARY_DIR "/tarvo-syncd --db " + db +
                         " --set-workspace ryx > /dev/null")
                            .c_str()),
            0);
  SimProcess svc("tarvo-syncd", {"--db", db});
  ASSERT_GT(svc.port(), 0) << svc.Output();
  std::string url = "http://127.0.0.1:" + std::to_string(svc.port());

  // 2,999 records of a third machine first, so A's update lands beyond the
  // first page of 2,000.
  {
    std::string body = "{\"entries\":[";
    for (int i = 0; i < 2999; ++i) {
      AuditEntry e;
      // These keys are of month 202610 and of other meters, so they fill the pages without
      // touching the row for M1001.
      e.Key = "old.xlsx|S|" + std::to_string(i) + "|0101|X" + std::to_string(i) + "|202610";
      e.MachineName = "PC-C";
      e.Status = RowStatus::kUpdated;
      e.Timestamp = "2026-10-01 08:00:00";
      // The ID is made from the entry, so the fields come first.
      e.ID = makeAuditEntryID(e);
      if (i > 0) body += ',';
      AppendAuditEntryJson(&body, e);
    }
    httplib::Client c("127.0.0.1", svc.port());
    c.set_read_timeout(60, 0);  // storing 2,999 records takes a while in a sanitizer build
    auto r = c.Post("/api/sync/entries", {{"X-Tarvo-Workspace", "ryx"}, {"X-Tarvo-Key", kKey}},
                    body + "]}", "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }

  // No key here: each workstation receives it later in the body of a sync request.
  Json settings = {
      {"syncMode", "cloud"}, {"syncUrl", url}, {"syncWorkspace", "ryx"}, {"month", kMonth}};
  Workstation a("PC-A", settings), b("PC-B", settings);
  a.Updated("M1001", "PC-A");
  a.Start();
  b.Start();
  b.Upload({"M1001"});

  // A wrong key: refused, saying so, and nothing pulled.
  Json refused = a.SyncNow(DumpJson(Json{{"syncKey", "wrong-key-000000"}}));
  // The settings in the body are taken over before the exchange, so the wrong key already counts
  // for this very request.
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "cloud push HTTP 401: wrong key for workspace \"ryx\"");
  EXPECT_EQ(refused["sync"]["state"], "OFFLINE");
  EXPECT_TRUE(
      logged(refused, "warn",
             "Cross-machine sync notice: cloud push HTTP 401: wrong key for workspace \"ryx\""));

  Json sa = a.SyncNow(DumpJson(Json{{"syncKey", kKey}}));
  EXPECT_EQ(sa["ok"], true) << sa.value("error", "");
  // The 2,999 records stored above and A's one update.
  EXPECT_EQ(sa["sync"]["totalEntries"], 3000);
  EXPECT_EQ(sa["config"]["syncKey"], "");
  // B has to fetch a second page: the first ends at record 2,000 and A's update is the 3,000th.
  // Stopping after one page would leave M1001 pending.
  Json sb = b.SyncNow(DumpJson(Json{{"syncKey", kKey}}));
  EXPECT_EQ(sb["ok"], true) << sb.value("error", "");
  const Json* row = rowFor(sb, "M1001");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*row)["status"], "ALREADY_DONE");
  EXPECT_EQ((*row)["message"].get<std::string>().rfind("Updated on PC-A by anna (", 0), 0u)
      << (*row)["message"];

  // The service goes away: OFFLINE.
  svc.Stop();
  Json down = b.SyncNow();
  EXPECT_EQ(down["ok"], false);
  // Only the start is compared, as the rest tells how the connection failed.
  EXPECT_EQ(down["error"].get<std::string>().rfind("cloud sync unreachable: ", 0), 0u)
      << down["error"];
  EXPECT_EQ(down["sync"]["state"], "OFFLINE");

  // A body that is not JSON changes nothing and still syncs.
  Json junk = b.SyncNow("{syncMode: local");
  // The service is stopped, so this exchange cannot succeed; the check is that the mode stayed as
  // it was.
  EXPECT_EQ(junk["config"]["syncMode"], "cloud");

  // Everything includes the settings file, so the key must not stand there as plain text even
  // though both machines were given it.
  for (Workstation* w : {&a, &b}) {
    EXPECT_EQ(w->Everything().find(kKey), std::string::npos);
  }
  EXPECT_EQ(svc.Output().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace tarvo
