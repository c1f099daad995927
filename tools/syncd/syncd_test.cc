/*
 * Tests the sync service at two levels. The fixture runs the routes inside the test process on a
 * loopback port, once over SQLite and once over PostgreSQL, and checks them with plain HTTP
 * requests, with direct calls on the store and with a workstation's own sync manager and claim
 * functions. The process tests start the tarvo-syncd program and check its command line, output,
 * signals and backups. In the fixture time is a stepped clock, so expiries need no waiting; the
 * process tests run on real time and poll the program's output, because a log line follows its
 * answer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "audit/audit_store.h"
#include "base/files.h"
#include "platform/files.h"
#include "sync/cloud_exchange.h"
#include "sync/meter_claims.h"
#include "sync/sync_manager.h"
#include "sync/sync_testing.h"
#include "testing/support_programs.h"
#include "testing/temp_postgres.h"
#include "tools/syncd/record_store.h"
#include "tools/syncd/sync_service.h"

namespace tarvo::syncd {
namespace {

namespace fs = std::filesystem;
using testing::entry;
using testing::run;

constexpr char kKey[] = "Sh4red-Key-17chr!";

// A wall clock that moves only when the test says so; read by the server's
// threads.
class StepClock : public Clock {
 public:
  // Time starts at a fixed point, 20800 days after the epoch, so two reads without a step between
  // them are equal and tests can compare exact milliseconds.
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20800)) +
           std::chrono::milliseconds(advanced_.load());
  }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::time_point() + std::chrono::milliseconds(advanced_.load());
  }
  // Returns at once and moves both clocks forward. The counter is atomic because the test thread
  // steps it while server threads read it.
  void SleepFor(std::chrono::milliseconds d) override { advanced_ += d.count(); }

 private:
  std::atomic<int64_t> advanced_{0};
};

// One PostgreSQL server for the whole test program, started on first use.
testing::TempPostgres* startedPostgres = nullptr;
// Creates the server only when a PostgreSQL test asks for it, so a run filtered to SQLite doesn't
// need PostgreSQL. There is no lock; the calls come from SetUp on the test thread.
testing::TempPostgres* postgres() {
  if (startedPostgres == nullptr) startedPostgres = new testing::TempPostgres();
  return startedPostgres;
}
class StopPostgres : public ::testing::Environment {
 public:
  // Deleting is fine when no PostgreSQL test ran, as the pointer is then still null.
  void TearDown() override { delete startedPostgres; }
};
// Registered while globals are initialised, since an environment has to be known before the tests
// run. GoogleTest takes ownership of the object and deletes it; the constant exists only to make
// the call happen.
const auto* const kStopPostgres = ::testing::AddGlobalTestEnvironment(new StopPostgres);

TEST(KeyHashTest, OnlyTheSameKeyMatches) {
  KeyHash h = HashWorkspaceKey(kKey);
  EXPECT_EQ(h.hash.size(), 64u);
  EXPECT_EQ(h.hash.find(kKey), std::string::npos);
  // The same key hashed twice gets two salts, so equal keys in two workspaces can't be recognised
  // by their stored hashes.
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
      // Each test gets a database of its own, t1, t2 and so on, from the one shared server.
      // Records left by an earlier test would otherwise upset the counts and positions checked
      // here.
      std::string db = Format("t%d", static_cast<int64_t>(++dbCounter));
      ASSERT_TRUE(postgres()->psql("CREATE DATABASE " + db));
      auto s = OpenPostgresStore(postgres()->url(db));
      ASSERT_TRUE(s.ok()) << s.message();
      store = std::move(*s);
    }
    // Two workspaces with different keys let the tests show that records, claims and keys of one
    // don't reach the other.
    ASSERT_TRUE(store->SetWorkspace("ryx", HashWorkspaceKey(kKey)).ok());
    ASSERT_TRUE(store->SetWorkspace("other", HashWorkspaceKey("another-key-000")).ok());
    InstallSyncService(
        server, *store,
        [this](const std::string& l) {
          // The logger runs on server threads while a test reads logLines, so both sides take
          // logMu.
          std::lock_guard<std::mutex> lock(logMu);
          logLines += l + "\n";
        },
        clock);
    // Binding comes before the thread starts, so the port number is known when SetUp returns.
    // Waiting until the server runs keeps the first request from being refused, and keeps TearDown
    // from calling stop on a server that isn't listening yet.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    testing::waitRunning(server);
  }
  void TearDown() override {
    // The order matters: the handlers hold a reference to the store, so the server is stopped and
    // its thread joined before the store goes, and the store closes its files before the folder is
    // removed. The thread isn't joinable when SetUp gave up early.
    server.stop();
    if (thread.joinable()) thread.join();
    store.reset();
    fs::remove_all(dir);
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& ws = "ryx", const std::string& key = kKey) {
    // A new client for each call means a new connection, so no test depends on a connection left
    // open by an earlier request.
    httplib::Client c("127.0.0.1", port);
    return c.Post(path.c_str(), {{"X-Tarvo-Workspace", ws}, {"X-Tarvo-Key", key}}, body,
                  "application/json; charset=utf-8");
  }
  httplib::Result get(const std::string& path, const std::string& ws = "ryx",
                      const std::string& key = kKey) {
    httplib::Client c("127.0.0.1", port);
    return c.Get(path.c_str(), {{"X-Tarvo-Workspace", ws}, {"X-Tarvo-Key", key}});
  }
  // The range is half open: entriesBody(0, 5) holds the entries 0 to 4, and equal bounds give an
  // empty list. Calling it again with the same arguments has to give the same IDs, which the
  // duplicate test relies on.
  static std::string entriesBody(int from, int to, const std::string& machine = "PC-A") {
    std::string b = "{\"entries\":[";
    for (int i = from; i < to; ++i) {
      if (i > from) b += ',';
      AppendAuditEntryJson(&b, entry(machine, i));
    }
    return b + "]}";
  }
  SyncSettings settings() const {
    return SyncSettings{SyncMode::kCloud,
                        Format("http://127.0.0.1:%d", static_cast<int64_t>(port)),
                        "ryx",
                        kKey,
                        "",
                        "",
                        ""};
  }

  // Static because GoogleTest builds a new fixture object for each test; an ordinary member would
  // start again at 0 and ask for database t1 twice.
  static inline int dbCounter = 0;
  StepClock clock;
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
    const char* text;
  } cases[] = {
      {"ryx", "wrong-key", "wrong key for workspace \"ryx\""},
      {"ryx", "", "no key given for workspace \"ryx\""},
      {"nope", kKey, "unknown workspace \"nope\""},
      {"", "", "no workspace given"},
      {"other", kKey, "wrong key for workspace \"other\""},
  };
  for (const auto& c : cases) {
    httplib::Result results[] = {post("/api/sync/entries", entriesBody(0, 1), c.ws, c.key),
                                 post("/api/sync/runs", "{\"runs\":[]}", c.ws, c.key),
                                 get("/api/sync/pull?since=0&limit=2000", c.ws, c.key)};
    for (auto& res : results) {
      ASSERT_TRUE(res) << c.ws;
      EXPECT_EQ(res->status, 401) << c.ws << " " << c.key;
      EXPECT_EQ(res->body, c.text) << c.ws;
    }
  }
  // Without parameters the pull starts at 0. The empty lists also prove that none of the refused
  // pushes above stored its entry. The text is compared as a whole because the service writes this
  // answer by hand rather than through the JSON library.
  auto res = get("/api/sync/pull");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            R"({"ok":true,"entries":[],"runs":[],"next":0,"more":false,"safeNext":true,"last":0})");
  // The server logs a request after its reply has gone out, with the time
  // and the client's address.
  const std::string want = " 127.0.0.1 GET /api/sync/pull workspace=\"ryx\" 200";
  std::string logged;
  // Polls for up to 5 seconds, copying the log under the lock and searching the copy outside it,
  // so the logger isn't held up.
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
  // The first ten characters are the date. Finding the step clock's date shows that lines are
  // stamped by the clock handed to InstallSyncService and not by the system's.
  EXPECT_NE(logged.find(LocalDateTime(clock.Now()).substr(0, 10)), std::string::npos) << logged;
}

TEST_P(SyncServiceTest, EachRecordIsKeptOncePerWorkspace) {
  for (int i = 0; i < 3; ++i) {
    auto res = post("/api/sync/entries", entriesBody(0, 5));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Put counts only records that are new to the workspace: 5 for the first push, then 0 for each
    // repeat, which still answers 200.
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
  // Entries come back in the order they were stored. Both sides are compared as JSON values, so
  // the order of members in the text doesn't matter.
  EXPECT_EQ(j["entries"][4], AuditEntryToJson(entry("PC-A", 4)));
  ASSERT_EQ(j["runs"].size(), 1u);
  EXPECT_EQ(j["runs"][0]["id"], run("PC-A", 1).ID);
}

TEST_P(SyncServiceTest, SinceAndLimitPageThroughTheWorkspace) {
  ASSERT_EQ(post("/api/sync/entries", entriesBody(0, 3000))->status, 200);
  std::vector<std::string> ids;
  int64_t since = 0;
  std::vector<size_t> sizes;
  // Five rounds are one more than needed: 3000 records at 1200 a page give 1200, 1200 and 600, and
  // the fourth page is empty and ends the loop. If "next" stood still, the check on it would fail
  // instead of the loop running on.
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
  // Past the end, the page names the workspace's highest position.
  Json beyond = Json::parse(get(Format("/api/sync/pull?since=%d", since + 50))->body);
  EXPECT_EQ(beyond["last"], since);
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
  // The first and third values parse but are out of range; "x" is no number, and "2x" must not be
  // read as 2.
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
  // The station is PC-B while the stored records belong to PC-C, so what it holds afterwards must
  // have come through the pull. Its total of 3001 is those 3000 plus its own queued entry.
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

  // The manager's outbox is empty by now, so the wrong key is met by the pull. The message shows
  // that the service's plain text reaches the operator unchanged.
  SyncSettings bad = settings();
  bad.Key = "not-the-key";
  m->UpdateConfig(bad);
  Status st = m->SyncNow();
  // Nothing to push between whole readings: the pull is refused.
  EXPECT_EQ(st.message(), "cloud sync HTTP 401: wrong key for workspace \"ryx\"");
}

// Writers push records in transactions of several records while a reader
// follows "next" from page to page: the reader must see every record, also
// when transactions commit in another order than they took their positions.
TEST_P(SyncServiceTest, FollowingNextMissesNoRecordUnderConcurrentPushes) {
  constexpr int kWriters = 6, kPushes = 120, kPerPush = 8;
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int p = 0; p < kPushes; ++p) {
        std::vector<StoredRecord> records;
        for (int i = 0; i < kPerPush; ++i) {
          std::string id = Format("w%d-p%d-r%d", static_cast<int64_t>(w), static_cast<int64_t>(p),
                                  static_cast<int64_t>(i));
          records.push_back(StoredRecord{"entry", id, "{\"id\":\"" + id + "\"}"});
        }
        ASSERT_TRUE(store->Put("ryx", records).ok());
      }
      // Counted down only after the writer's last Put has returned, so at 0 every record is stored
      // and one more pass is sure to find the rest.
      --writing;
    });
  }
  std::set<std::string> seen;
  int64_t since = 0;
  // Reads until a page is empty. since lives outside the lambda and never goes back between calls,
  // so a record that became visible below it would be missed for good, and the count at the end
  // would come out short.
  auto follow = [&] {
    for (;;) {
      auto page = store->Pull("ryx", since, 500);
      ASSERT_TRUE(page.ok()) << page.message();
      for (const StoredRecord& r : page->records) seen.insert(r.id);
      if (page->records.empty()) return;
      since = page->next;
    }
  };
  while (writing.load() > 0) follow();
  for (auto& t : writers) t.join();
  follow();
  // 6 writers with 120 pushes of 8 records make 5760 different ids. A set is used, so a record
  // delivered twice could not hide one that is missing.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kPushes * kPerPush));
}

// A new key with the old one kept for an hour: both are accepted until
// then by the service's clock, after it only the new one.
TEST_P(SyncServiceTest, KeyChangeOverAcceptsTheOldKeyForATime) {
  const std::string next = "Next-Key-2027-xyz";
  int64_t until = UnixMillis(clock.Now()) + 3600 * 1000;
  ASSERT_TRUE(store->SetWorkspace("ryx", HashWorkspaceKey(next), until).ok());
  struct Case {
    std::chrono::milliseconds later;
    const char* key;
    int status;
  } cases[] = {
      {std::chrono::minutes(0), kKey, 200},
      {std::chrono::minutes(0), "Next-Key-2027-xyz", 200},
      {std::chrono::minutes(59), kKey, 200},
      {std::chrono::minutes(2), kKey, 401},
      {std::chrono::minutes(0), "Next-Key-2027-xyz", 200},
  };
  for (const auto& c : cases) {
    clock.SleepFor(c.later);
    auto res = get("/api/sync/pull", "ryx", c.key);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.key << " +" << c.later.count();
  }
  // Setting a key without keeping the old one ends the change-over at once.
  ASSERT_TRUE(store->SetWorkspace("ryx", HashWorkspaceKey(kKey), 0).ok());
  EXPECT_EQ(get("/api/sync/pull", "ryx", next)->status, 401);
  EXPECT_EQ(get("/api/sync/pull", "ryx", kKey)->status, 200);
}

// A record over the record limit is refused by itself; the others of its
// push are stored, so the sender's outbox moves on.
TEST_P(SyncServiceTest, OversizedRecordIsRefusedAndTheRestStored) {
  AuditEntry big = entry("PC-A", 1);
  // The message alone fills the limit of 65536 bytes, so the entry's other members push the record
  // over it. The ID is made again because the content has changed.
  big.Message = std::string(kMaxRecordBytes, 'x');
  big.ID = makeAuditEntryID(big);
  std::string body = "{\"entries\":[";
  AppendAuditEntryJson(&body, entry("PC-A", 0));
  body += ',';
  AppendAuditEntryJson(&body, big);
  body += ',';
  AppendAuditEntryJson(&body, entry("PC-A", 2));
  body += "]}";
  auto res = post("/api/sync/entries", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json j = Json::parse(res->body);
  EXPECT_EQ(j["added"], 2);
  ASSERT_EQ(j["refused"].size(), 1u) << res->body;
  EXPECT_EQ(j["refused"][0]["id"], big.ID);
  EXPECT_EQ(j["refused"][0]["error"], "record larger than 65536 bytes");
  // Looks into the store itself: the refused record left no trace there, and entry 2, which
  // followed it in the push, was stored.
  auto all = store->Pull("ryx", 0, 10);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->records.size(), 2u);
  EXPECT_EQ(all->records[1].id, entry("PC-A", 2).ID);

  // A station pushing it gets its other records through and a warning.
  ASSERT_TRUE(platform::CreateDirectories(JoinPath(dir, "b")).ok());
  auto local = NewAuditStore(JoinPath(dir, "b"), "PC-B");
  auto m = NewSyncManager(local.get(), settings());
  // The ID is made anew after the machine name changes, and the same ID is expected in the warning
  // below.
  AuditEntry bigB = big;
  bigB.MachineName = "PC-B";
  bigB.ID = makeAuditEntryID(bigB);
  m->QueueEntry(bigB);
  m->QueueEntry(entry("PC-B", 3));
  ASSERT_TRUE(m->SyncNow().ok()) << m->Status().LastError;
  // The refused record must leave the outbox too. If it stayed, the station would send it with
  // each sync and never come to rest.
  EXPECT_EQ(m->Status().PendingOutbox, 0);
  EXPECT_EQ(m->Status().Warning, "cloud push: the service refused 1 record(s): " + bigB.ID +
                                     ": record larger than 65536 bytes");
  // The pull of the same sync still ran after the partial refusal and brought in what PC-A had
  // stored.
  EXPECT_TRUE(local->IsDone(entry("PC-A", 2).Key));
}

// Records stored before the record limit existed, 1 MiB each: pages stop
// at the byte bound, and a station still receives every one of them.
TEST_P(SyncServiceTest, PullPagesAreBoundedInBytes) {
  std::vector<StoredRecord> big;
  for (int i = 0; i < 18; ++i) {
    AuditEntry e = entry("PC-A", i);
    e.Message = std::string(1 << 20, 'm');
    e.ID = makeAuditEntryID(e);
    big.push_back(StoredRecord{"entry", e.ID, DumpJson(AuditEntryToJson(e))});
  }
  // Put is called on the store directly because the service would refuse records of this size.
  ASSERT_TRUE(store->Put("ryx", big).ok());
  auto res = get("/api/sync/pull?since=0&limit=2000");
  ASSERT_TRUE(res);
  Json j = Json::parse(res->body);
  // The bound counts only the records' own bytes, so 1024 bytes are allowed for the list names,
  // commas and positions around them. Each record is a little over 1 MiB, so a fourth would pass 4
  // MiB and the page ends after three.
  EXPECT_LE(res->body.size(), kMaxPageBytes + 1024);
  EXPECT_GE(j["entries"].size(), 1u);
  EXPECT_LT(j["entries"].size(), 18u);
  // 18 records are far below the limit of 2000, so "more" can only be true here because the page
  // stopped at its byte bound.
  EXPECT_EQ(j["more"], true);

  ASSERT_TRUE(platform::CreateDirectories(JoinPath(dir, "b")).ok());
  auto local = NewAuditStore(JoinPath(dir, "b"), "PC-B");
  auto m = NewSyncManager(local.get(), settings());
  // A single SyncNow has to follow "more" through several pages to reach all 18.
  ASSERT_TRUE(m->SyncNow().ok()) << m->Status().LastError;
  EXPECT_EQ(m->Status().TotalEntries, 18);
}

// A claim request for key by machine, and its answer decoded.
Json claimAnswer(httplib::Result res) {
  // Any other reply becomes an object with just its status, or 0 when no reply came. A check on
  // "granted" then fails and can print the status, instead of the parser throwing on a plain text
  // error.
  if (!res || res->status != 200) return Json{{"status", res ? res->status : 0}};
  return Json::parse(res->body);
}
std::string claimBody(const std::string& key, const std::string& machine,
                      const std::string& run = "RUN-1", int64_t ttl = 60000) {
  return DumpJson(
      Json{{"key", key}, {"machine", machine}, {"operator", "anna"}, {"run", run}, {"ttlMs", ttl}});
}

TEST_P(SyncServiceTest, FirstClaimWinsAndOthersSeeItsHolder) {
  Json a = claimAnswer(post("/api/sync/claim", claimBody("W|M1|2027-01", "PC-A")));
  ASSERT_EQ(a["granted"], true) << a;
  // Taken from the answer and used as the base for all later times, so the test needn't know where
  // the step clock starts.
  int64_t since = a["claim"]["since"].get<int64_t>();
  EXPECT_EQ(a["claim"]["expires"].get<int64_t>(), since + 60000);

  clock.SleepFor(std::chrono::milliseconds(5000));
  struct Case {
    const char* key;
    const char* machine;
    const char* run;
    bool granted;
    const char* holder;
    int64_t sinceAfter;  // ms after the first claim
  } cases[] = {
      {"W|M1|2027-01", "PC-B", "RUN-9", false, "PC-A", 0},
      // The holder renews within its run: since stays, the expiry moves.
      {"W|M1|2027-01", "PC-A", "RUN-1", true, "PC-A", 0},
      // Another meter, or the same meter in another month.
      {"W|M2|2027-01", "PC-B", "RUN-9", true, "PC-B", 5000},
      {"W|M1|2027-02", "PC-B", "RUN-9", true, "PC-B", 5000},
  };
  for (const auto& c : cases) {
    Json j = claimAnswer(post("/api/sync/claim", claimBody(c.key, c.machine, c.run)));
    EXPECT_EQ(j["granted"], c.granted) << c.key << " " << c.machine << j;
    EXPECT_EQ(j["claim"]["machine"], c.holder) << c.key;
    EXPECT_EQ(j["claim"]["since"].get<int64_t>(), since + c.sinceAfter) << c.key;
    EXPECT_EQ(j["expired"], false) << c.key;
  }
  // The renewal counts the 60000 ms from the time of the request: the expiry is 65000 ms after the
  // first claim although since hasn't moved.
  Json renewed = claimAnswer(post("/api/sync/claim", claimBody("W|M1|2027-01", "PC-A")));
  EXPECT_EQ(renewed["claim"]["expires"].get<int64_t>(), since + 5000 + 60000);
  // Another workspace keeps its own claims.
  Json other = claimAnswer(
      post("/api/sync/claim", claimBody("W|M1|2027-01", "PC-B"), "other", "another-key-000"));
  EXPECT_EQ(other["granted"], true) << other;
}

TEST_P(SyncServiceTest, ExpiredClaimIsNeverHandedOver) {
  // The time of 2000 ms is above the minimum of 1000, so it is used as given, and the step of 2500
  // puts the claim 500 ms past its expiry.
  ASSERT_EQ(claimAnswer(post("/api/sync/claim", claimBody("K", "PC-A", "RUN-1", 2000)))["granted"],
            true);
  clock.SleepFor(std::chrono::milliseconds(2500));
  Json j = claimAnswer(post("/api/sync/claim", claimBody("K", "PC-B")));
  EXPECT_EQ(j["granted"], false) << j;
  EXPECT_EQ(j["expired"], true) << j;
  EXPECT_EQ(j["claim"]["machine"], "PC-A");
  EXPECT_EQ(j["claim"]["operator"], "anna");
  // Only an operator's close (any holder) or the holder removes it.
  struct Case {
    std::string body;
    bool released;
  } cases[] = {
      {R"({"key":"K","machine":"PC-B"})", false},
      {R"({"key":"K","anyHolder":true})", true},
      {R"({"key":"K","anyHolder":true})", false},
  };
  for (const auto& c : cases) {
    Json r = claimAnswer(post("/api/sync/release", c.body));
    EXPECT_EQ(r["released"], c.released) << c.body << r;
  }
  // With the claim gone the key is free again, first for PC-B and, once PC-B as holder has
  // released it, for PC-A.
  EXPECT_EQ(claimAnswer(post("/api/sync/claim", claimBody("K", "PC-B")))["granted"], true);
  EXPECT_EQ(claimAnswer(post("/api/sync/release", R"({"key":"K","machine":"PC-B"})"))["released"],
            true);
  EXPECT_EQ(claimAnswer(post("/api/sync/claim", claimBody("K", "PC-A")))["granted"], true);
}

TEST_P(SyncServiceTest, MalformedClaimsAreRefused) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/sync/claim", "not json"},
      {"/api/sync/claim", R"({"machine":"PC-A"})"},
      {"/api/sync/claim", R"({"key":"K"})"},
      {"/api/sync/claim", R"({"key":"K","machine":"PC-A","ttlMs":"long"})"},
      {"/api/sync/release", R"({"key":"K"})"},
      {"/api/sync/release", "[]"},
  };
  for (const auto& c : cases) {
    auto res = post(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.path << " " << c.body;
  }
  auto res = post("/api/sync/claim", claimBody("K", "PC-A"), "ryx", "wrong-key");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_P(SyncServiceTest, ConcurrentClaimsGrantExactlyOne) {
  // Many rounds of two clients claiming one fresh meter at once.
  constexpr int kRounds = 40;
  // One counter for each meter, M0 to M39. Failures are counted in an atomic and checked after the
  // joins, on the test thread.
  std::atomic<int> granted[kRounds] = {};
  std::atomic<int> failed{0};
  auto claimer = [&](const std::string& machine) {
    httplib::Client c("127.0.0.1", port);
    for (int i = 0; i < kRounds; ++i) {
      auto res =
          c.Post("/api/sync/claim", {{"X-Tarvo-Workspace", "ryx"}, {"X-Tarvo-Key", kKey}},
                 claimBody(Format("M%d", static_cast<int64_t>(i)), machine), "application/json");
      if (!res || res->status != 200) {
        ++failed;
        continue;
      }
      if (Json::parse(res->body)["granted"] == true) ++granted[i];
    }
  };
  // Three machines go through the same meters. Each asks for a meter once and nobody releases, so
  // a renewal can't raise a counter, and anything other than 1 means the store granted a meter
  // twice or not at all.
  std::thread a(claimer, "PC-A"), b(claimer, "PC-B"), d(claimer, "PC-C");
  a.join();
  b.join();
  d.join();
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(granted[i].load(), 1) << "meter " << i;
}

TEST_P(SyncServiceTest, StationClaimsThroughTheService) {
  std::atomic<bool> cancel{false};
  // The client keeps the address of cancel, so cancel is declared first and outlives it.
  SyncHttpClient http(&cancel);
  std::string key = makeMeterKey("0100", "M1", "202701");
  auto a = ClaimInCloud(http, settings(), ClaimRequest{key, "PC-A", "anna", "RUN-A", 60000});
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_TRUE(a->granted);
  auto b = ClaimInCloud(http, settings(), ClaimRequest{key, "PC-B", "olli", "RUN-B", 60000});
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_FALSE(b->granted);
  EXPECT_FALSE(b->expired);
  EXPECT_EQ(b->holder.machine, "PC-A");
  EXPECT_EQ(b->holder.operatorName, "anna");
  // Exact equality is possible because the step clock hasn't moved since the claim; it also shows
  // that the time comes from the service and not from the station.
  EXPECT_EQ(b->holder.sinceMs, UnixMillis(clock.Now()));
  // One second past the 60000 ms of the first claim. PC-B learns that the claim has expired but
  // still isn't given it, and gets it only after a release in PC-A's name.
  clock.SleepFor(std::chrono::milliseconds(61000));
  auto late = ClaimInCloud(http, settings(), ClaimRequest{key, "PC-B", "olli", "RUN-B", 60000});
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->granted);
  EXPECT_TRUE(late->expired);
  ASSERT_TRUE(ReleaseInCloud(http, settings(), key, "PC-A").ok());
  EXPECT_TRUE(
      ClaimInCloud(http, settings(), ClaimRequest{key, "PC-B", "olli", "RUN-B", 60000})->granted);
}

TEST_P(SyncServiceTest, HealthRequestNeedsNoKey) {
  // Uses a bare client because the fixture's get would add the workspace and key headers.
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The test parameter doubles as the name that the store reports for itself, so the values listed
  // below have to be the stores' own names.
  EXPECT_EQ(Json::parse(res->body), (Json{{"ok", true}, {"store", GetParam()}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, SyncServiceTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

// The program itself: a workspace set from standard input, the key never in
// its output.
TEST(SyncdProcessTest, SetsAWorkspaceAndServesIt) {
  std::string dir = testing::tempDir("proc");
  std::string db = JoinPath(dir, "office.db");
  // The key goes in through a pipe, so it doesn't appear among the program's arguments. Its output
  // and errors are caught in a file, which serves as the failure message.
  std::string cmd =
      Format("printf '%s\\n' | %s/tarvo-syncd --db %s --set-workspace ryx > %s/set.out 2>&1", kKey,
             TARVO_BINARY_DIR, db, dir);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << platform::ReadFileBytes(dir + "/set.out").value();
  // Searches the raw bytes of the database file, which must hold the key's hash but not the key
  // itself.
  auto raw = platform::ReadFileBytes(db);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find(kKey), std::string::npos);

  {
    // The inner block ends the service before the program is started again below.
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
    // Waits up to 2 seconds for the refused request's line; the checks after the loop print the
    // whole output if it never came.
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

namespace tarvo::syncd {
namespace {

// Waits until the program's output holds text.
bool waitForOutput(testing::SimProcess& p, const std::string& text) {
  // Looks for up to 5 seconds. The whole output so far is searched each time, so text printed
  // before the call counts as well. On a time-out it returns false, and the caller can show the
  // output.
  for (int i = 0; i < 500; ++i) {
    if (p.Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Start-up: a relative store path is resolved and logged, a port in use is
// refused, SIGHUP leaves the service running.
TEST(SyncdProcessTest, StartsOnceOnAPortAndSaysWhichStoreItOpened) {
  std::string dir = testing::tempDir("start");
  // The program is started inside dir, so the relative name must end up there and not in the
  // folder the tests run from.
  testing::SimProcess first("tarvo-syncd", {"--db", "office.db"}, 0, dir);
  ASSERT_GT(first.port(), 0) << first.Output();
  // The path is made canonical because the temporary folder may lie behind a symbolic link, and
  // the logged path would then differ from dir.
  std::string abs = JoinPath(fs::canonical(dir).string(), "office.db");
  EXPECT_TRUE(waitForOutput(first, "store: SQLite file " + abs +
                                       " (--db \"office.db\", relative to the starting folder)"))
      << first.Output();
  EXPECT_TRUE(platform::FileExists(abs));

  // The second program gets a store of its own, so the port is the only thing it can clash on.
  std::string second = Format("%s/tarvo-syncd --db %s/other.db --port %d > %s/second.out 2>&1",
                              TARVO_BINARY_DIR, dir, static_cast<int64_t>(first.port()), dir);
  EXPECT_NE(std::system(second.c_str()), 0);
  EXPECT_EQ(platform::ReadFileBytes(dir + "/second.out").value(),
            Format("tarvo-syncd: cannot listen on 127.0.0.1:%d (another service may be using the "
                   "port)\n",
                   static_cast<int64_t>(first.port())));

  // By default SIGHUP ends a process. Waiting for the log line first makes sure the signal has
  // been handled before the health request checks that the service still answers.
  ASSERT_EQ(kill(first.pid(), SIGHUP), 0);
  EXPECT_TRUE(waitForOutput(first, "SIGHUP: ")) << first.Output();
  httplib::Client c("127.0.0.1", first.port());
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"ok":true,"store":"sqlite"})");
  first.Stop();
  fs::remove_all(dir);
}

// 200 connections that send nothing, held open by their clients, do not
// keep a request waiting: it is answered while all of them are still open
// (the idle time-out is far longer than the client waits).
TEST(SyncdProcessTest, IdleConnectionsDoNotHoldUpARequest) {
  std::string dir = testing::tempDir("idle");
  // The idle time-out is 120 seconds and the client below waits 20 at most, so an answer in time
  // can't be owed to the service dropping the idle connections.
  testing::SimProcess svc("tarvo-syncd", {"--db", JoinPath(dir, "s.db"), "--idle-timeout", "120"});
  ASSERT_GT(svc.port(), 0) << svc.Output();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(svc.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(s);
  }
  httplib::Client c("127.0.0.1", svc.port());
  c.set_read_timeout(20, 0);
  auto res = c.Get("/api/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  int open = 0;
  for (int s : idle) {
    char b;
    // A read that doesn't wait tells the states apart: EAGAIN or EWOULDBLOCK means open with
    // nothing to read, while 0 would mean that the service had closed the connection. All 200 must
    // still be open after the answer.
    ssize_t n = recv(s, &b, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    close(s);
  }
  EXPECT_EQ(open, 200);
  svc.Stop();
  fs::remove_all(dir);
}

// The backup command copies a store in use; the copy serves the same
// records and is never written over.
TEST(SyncdProcessTest, BackupCopiesTheStoreWhileItRuns) {
  std::string dir = testing::tempDir("backup");
  std::string db = JoinPath(dir, "office.db");
  {
    // The store is filled directly and closed at the end of the block, before the program opens
    // the same file.
    auto s = OpenSqliteStore(db);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->SetWorkspace("ryx", HashWorkspaceKey(kKey)).ok());
    ASSERT_TRUE((*s)->Put("ryx", {StoredRecord{"entry", "e1", "{\"id\":\"e1\"}"}}).ok());
  }
  testing::SimProcess svc("tarvo-syncd", {"--db", db});
  ASSERT_GT(svc.port(), 0) << svc.Output();
  std::string cmd = Format("%s/tarvo-syncd --db %s --backup %s/copy.db > %s/b.out 2>&1",
                           TARVO_BINARY_DIR, db, dir, dir);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << platform::ReadFileBytes(dir + "/b.out").value();
  auto copy = OpenSqliteStore(JoinPath(dir, "copy.db"));
  ASSERT_TRUE(copy.ok());
  auto page = (*copy)->Pull("ryx", 0, 10);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0].id, "e1");
  // The copy must carry the workspaces' keys too, or stations would be refused by a service
  // started on it.
  auto keys = (*copy)->Workspace("ryx");
  ASSERT_TRUE(keys.ok() && keys->has_value());
  EXPECT_TRUE(KeyMatches((*keys)->key, kKey));
  // The same command again has to fail, because its target now exists; the output file is written
  // anew and holds only the second run's message.
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_EQ(platform::ReadFileBytes(dir + "/b.out").value(),
            "tarvo-syncd: backup: " + dir + "/copy.db exists already\n");
  svc.Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo::syncd

namespace tarvo::syncd {
namespace {

// The key change-over from the command line: the new key with the old one
// kept accepted, then a key set without it, which ends the change-over.
TEST(SyncdProcessTest, KeyChangeOverFromTheCommandLine) {
  std::string dir = testing::tempDir("rekey");
  std::string db = JoinPath(dir, "office.db");
  // Sets the key as an operator would, through standard input, and returns the program's exit
  // status. The output is kept in set.out, where each call replaces that of the one before.
  auto setKey = [&](const std::string& key, const std::string& extra) {
    std::string cmd =
        Format("printf '%s\\n' | %s/tarvo-syncd --db %s --set-workspace ryx %s > %s/set.out 2>&1",
               key, TARVO_BINARY_DIR, db, extra, dir);
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(setKey(kKey, ""), 0);
  ASSERT_EQ(setKey("Next-Key-2027-xyz", "--keep-old-key 24"), 0);
  std::string said = platform::ReadFileBytes(dir + "/set.out").value();
  // Only the start of the message is compared, since a time that changes with each run follows it.
  EXPECT_EQ(said.rfind("workspace ryx set; the old key is accepted until ", 0), 0u) << said;
  testing::SimProcess svc("tarvo-syncd", {"--db", db});
  ASSERT_GT(svc.port(), 0) << svc.Output();
  httplib::Client c("127.0.0.1", svc.port());
  auto status = [&](const char* key) {
    auto res = c.Get("/api/sync/pull", {{"X-Tarvo-Workspace", "ryx"}, {"X-Tarvo-Key", key}});
    // No reply at all gives -1, which can't be mistaken for an HTTP status.
    return res ? res->status : -1;
  };
  EXPECT_EQ(status(kKey), 200);
  EXPECT_EQ(status("Next-Key-2027-xyz"), 200);
  EXPECT_TRUE(waitForOutput(svc, "workspace=\"ryx\" 200 old-key")) << svc.Output();
  // The key is changed by a second process while the service runs. The old key is refused on the
  // very next request, without a restart, because the service reads the workspace's keys from the
  // store each time.
  ASSERT_EQ(setKey("Next-Key-2027-xyz", ""), 0);
  EXPECT_EQ(status(kKey), 401);
  EXPECT_EQ(status("Next-Key-2027-xyz"), 200);
  svc.Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo::syncd
