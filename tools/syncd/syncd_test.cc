#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "app/test_process.h"
#include "audit/audit_store.h"
#include "base/files.h"
#include "platform/files.h"
#include "sync/cloud_exchange.h"
#include "sync/sync_manager.h"
#include "sync/sync_testing.h"
#include "tools/syncd/postgres_testing.h"
#include "tools/syncd/record_store.h"
#include "tools/syncd/sync_service.h"

namespace tarvo::syncd {
namespace {

namespace fs = std::filesystem;
using testing::entry;
using testing::run;

constexpr char kKey[] = "Sh4red-Key-17chr!";

// One PostgreSQL server for the whole test program, started on first use.
testing::TempPostgres* startedPostgres = nullptr;
testing::TempPostgres* postgres() {
  if (startedPostgres == nullptr) startedPostgres = new testing::TempPostgres();
  return startedPostgres;
}
class StopPostgres : public ::testing::Environment {
 public:
  void TearDown() override { delete startedPostgres; }
};
const auto* const kStopPostgres = ::testing::AddGlobalTestEnvironment(new StopPostgres);

TEST(KeyHashTest, OnlyTheSameKeyMatches) {
  KeyHash h = HashWorkspaceKey(kKey);
  EXPECT_EQ(h.hash.size(), 64u);
  EXPECT_EQ(h.hash.find(kKey), std::string::npos);
  EXPECT_NE(HashWorkspaceKey(kKey).salt, h.salt);
  struct Case {
    const char* key;
    bool match;
  } cases[] = {
      {kKey, true}, {"Sh4red-Key-17chr", false}, {"", false}, {"sh4red-key-17chr!", false}};
  for (const auto& c : cases) EXPECT_EQ(KeyMatches(h, c.key), c.match) << c.key;
}

// The service on each store, started in this process on a loopback port.
class SyncServiceTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir = testing::tempDir("svc");
    if (std::string(GetParam()) == "sqlite") {
      auto s = OpenSqliteStore(JoinPath(dir, "syncd.db"));
      ASSERT_TRUE(s.ok()) << s.message();
      store = std::move(*s);
    } else {
      ASSERT_TRUE(postgres()->ok()) << postgres()->error();
      std::string db = Format("t%d", static_cast<int64_t>(++dbCounter));
      ASSERT_TRUE(postgres()->psql("CREATE DATABASE " + db));
      auto s = OpenPostgresStore(postgres()->url(db));
      ASSERT_TRUE(s.ok()) << s.message();
      store = std::move(*s);
    }
    ASSERT_TRUE(store->SetWorkspace("ryx", HashWorkspaceKey(kKey)).ok());
    ASSERT_TRUE(store->SetWorkspace("other", HashWorkspaceKey("another-key-000")).ok());
    InstallSyncService(server, *store, [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(logMu);
      logLines += l + "\n";
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    testing::waitRunning(server);
  }
  void TearDown() override {
    server.stop();
    if (thread.joinable()) thread.join();
    store.reset();
    fs::remove_all(dir);
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& ws = "ryx", const std::string& key = kKey) {
    httplib::Client c("127.0.0.1", port);
    return c.Post(path.c_str(), {{"X-Tarvo-Workspace", ws}, {"X-Tarvo-Key", key}}, body,
                  "application/json; charset=utf-8");
  }
  httplib::Result get(const std::string& path, const std::string& ws = "ryx",
                      const std::string& key = kKey) {
    httplib::Client c("127.0.0.1", port);
    return c.Get(path.c_str(), {{"X-Tarvo-Workspace", ws}, {"X-Tarvo-Key", key}});
  }
  static std::string entriesBody(int from, int to, const std::string& machine = "PC-A") {
    std::string b = "{\"entries\":[";
    for (int i = from; i < to; ++i) {
      if (i > from) b += ',';
      AppendAuditEntryJson(&b, entry(machine, i));
    }
    return b + "]}";
  }
  SyncSettings settings() const {
    return SyncSettings{
        "cloud", Format("http://127.0.0.1:%d", static_cast<int64_t>(port)), "ryx", kKey, "", ""};
  }

  static inline int dbCounter = 0;
  std::string dir;
  std::unique_ptr<RecordStore> store;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex logMu;
  std::string logLines;
};

TEST_P(SyncServiceTest, WrongWorkspaceOrKeyIsRefused) {
  struct Case {
    const char* ws;
    const char* key;
  } cases[] = {{"ryx", "wrong-key"}, {"ryx", ""}, {"nope", kKey}, {"", ""}, {"other", kKey}};
  for (const auto& c : cases) {
    httplib::Result results[] = {post("/api/sync/entries", entriesBody(0, 1), c.ws, c.key),
                                 post("/api/sync/runs", "{\"runs\":[]}", c.ws, c.key),
                                 get("/api/sync/pull?since=0&limit=2000", c.ws, c.key)};
    for (auto& res : results) {
      ASSERT_TRUE(res) << c.ws;
      EXPECT_EQ(res->status, 401) << c.ws << " " << c.key;
      EXPECT_EQ(res->body, "bad key") << c.ws;
    }
  }
  auto res = get("/api/sync/pull");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"entries":[],"runs":[],"next":0})");
  // The server logs a request after its reply has gone out.
  const std::string want = "GET /api/sync/pull workspace=\"ryx\" 200";
  std::string logged;
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(logMu);
      logged = logLines;
    }
    if (logged.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logged.find(kKey), std::string::npos);
  EXPECT_NE(logged.find(want), std::string::npos) << logged;
}

TEST_P(SyncServiceTest, EachRecordIsKeptOncePerWorkspace) {
  for (int i = 0; i < 3; ++i) {
    auto res = post("/api/sync/entries", entriesBody(0, 5));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body)["added"], i == 0 ? 5 : 0);
  }
  ASSERT_EQ(post("/api/sync/runs", "{\"runs\":[" + DumpJson(BatchRunToJson(run("PC-A", 1))) + "]}")
                ->status,
            200);
  // The same records in another workspace are that workspace's own.
  EXPECT_EQ(
      Json::parse(
          post("/api/sync/entries", entriesBody(0, 2), "other", "another-key-000")->body)["added"],
      2);
  auto res = get("/api/sync/pull?since=0&limit=2000");
  ASSERT_TRUE(res);
  Json j = Json::parse(res->body);
  EXPECT_EQ(j["ok"], true);
  ASSERT_EQ(j["entries"].size(), 5u);
  EXPECT_EQ(j["entries"][4], AuditEntryToJson(entry("PC-A", 4)));
  ASSERT_EQ(j["runs"].size(), 1u);
  EXPECT_EQ(j["runs"][0]["id"], run("PC-A", 1).ID);
}

TEST_P(SyncServiceTest, SinceAndLimitPageThroughTheWorkspace) {
  ASSERT_EQ(post("/api/sync/entries", entriesBody(0, 3000))->status, 200);
  std::vector<std::string> ids;
  int64_t since = 0;
  std::vector<size_t> sizes;
  for (int i = 0; i < 5; ++i) {
    auto res = get(Format("/api/sync/pull?since=%d&limit=1200", since));
    ASSERT_TRUE(res);
    Json j = Json::parse(res->body);
    sizes.push_back(j["entries"].size());
    for (const auto& e : j["entries"]) ids.push_back(e["id"]);
    if (j["entries"].empty()) break;
    EXPECT_GT(j["next"].get<int64_t>(), since);
    since = j["next"];
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1200, 1200, 600, 0}));
  ASSERT_EQ(ids.size(), 3000u);
  EXPECT_EQ(ids[2999], entry("PC-A", 2999).ID);
  // A limit above the page size is cut to it.
  EXPECT_EQ(Json::parse(get("/api/sync/pull?since=0&limit=100000")->body)["entries"].size(),
            static_cast<size_t>(kMaxPageRecords));
}

TEST_P(SyncServiceTest, MalformedRequests) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"/api/sync/entries", "not json", 400, "body is not a JSON object"},
      {"/api/sync/entries", "[]", 400, "body is not a JSON object"},
      {"/api/sync/entries", "{\"runs\":[]}", 400, "\"entries\" is not a list"},
      {"/api/sync/runs", "{\"runs\":[{\"id\":\"\"}]}", 400, "a record of \"runs\" has no \"id\""},
      {"/api/sync/entries", "{\"entries\":[7]}", 400, "a record of \"entries\" has no \"id\""},
  };
  for (const auto& c : cases) {
    auto res = post(c.path, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.text) << c.body;
  }
  for (const char* q : {"since=-1", "since=x", "limit=0", "limit=2x"}) {
    auto res = get(std::string("/api/sync/pull?") + q);
    ASSERT_TRUE(res) << q;
    EXPECT_EQ(res->status, 400) << q;
  }
}

// Tarvo's own exchange against the service: with 3,000 records in the
// workspace, one made after the first 2,000 still arrives.
TEST_P(SyncServiceTest, WorkstationReceivesRecordsBeyondTheFirstPage) {
  ASSERT_EQ(post("/api/sync/entries", entriesBody(0, 3000, "PC-C"))->status, 200);
  ASSERT_TRUE(platform::CreateDirectories(JoinPath(dir, "b")).ok());
  auto local = NewAuditStore(JoinPath(dir, "b"), "PC-B");
  auto m = NewSyncManager(local.get(), settings());
  m->QueueEntry(entry("PC-B", 5000));
  ASSERT_TRUE(m->SyncNow().ok()) << m->Status().LastError;
  EXPECT_TRUE(local->IsDone(entry("PC-C", 2999).Key));
  EXPECT_EQ(m->Status().TotalEntries, 3001);
  EXPECT_EQ(m->Status().PendingOutbox, 0);
  // Its own record reached the workspace.
  auto all = store->Pull("ryx", 0, 5000);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->records.size(), 3001u);
  EXPECT_EQ(all->records.back().id, entry("PC-B", 5000).ID);

  SyncSettings bad = settings();
  bad.Key = "not-the-key";
  m->UpdateConfig(bad);
  Status st = m->SyncNow();
  EXPECT_EQ(st.message(), "cloud push HTTP 401: bad key");
}

INSTANTIATE_TEST_SUITE_P(Stores, SyncServiceTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

// The program itself: a workspace set from standard input, the key never in
// its output.
TEST(SyncdProcessTest, SetsAWorkspaceAndServesIt) {
  std::string dir = testing::tempDir("proc");
  std::string db = JoinPath(dir, "office.db");
  std::string cmd =
      Format("printf '%s\\n' | %s/tarvo-syncd --db %s --set-workspace ryx > %s/set.out 2>&1", kKey,
             TARVO_BINARY_DIR, db, dir);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << platform::ReadFileBytes(dir + "/set.out").value();
  auto raw = platform::ReadFileBytes(db);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find(kKey), std::string::npos);

  {
    testing::SimProcess svc("tarvo-syncd", {"--db", db});
    ASSERT_GT(svc.port(), 0) << svc.Output();
    httplib::Client c("127.0.0.1", svc.port());
    auto ok = c.Get("/api/sync/pull", {{"X-Tarvo-Workspace", "ryx"}, {"X-Tarvo-Key", kKey}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto bad = c.Get("/api/sync/pull", {{"X-Tarvo-Workspace", "ryx"}, {"X-Tarvo-Key", "guess"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    // The log line follows the answer.
    std::string out;
    for (int i = 0; i < 200 && out.find(" 401") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = svc.Output();
    }
    EXPECT_EQ(out.find(kKey), std::string::npos) << out;
    EXPECT_NE(out.find("workspace=\"ryx\" 401"), std::string::npos) << out;
  }
  // Plain http is only served on loopback.
  std::string refuse = Format("%s/tarvo-syncd --db %s --listen 0.0.0.0 --port 0 > %s/l.out 2>&1",
                              TARVO_BINARY_DIR, db, dir);
  EXPECT_NE(std::system(refuse.c_str()), 0);
  EXPECT_EQ(platform::ReadFileBytes(dir + "/l.out").value(),
            "tarvo-syncd: plain http is served on loopback only; give --cert and --key\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo::syncd
