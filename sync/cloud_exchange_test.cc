/*
 * Checks cloud sync, from the rules for its address up to repeated exchanges that remember how far
 * they have read. The first tests call the URL check and the decoder for pulled answers directly.
 * The fixture then runs whole exchanges against a local HTTP service: records are pushed, a pull
 * follows, and the requests the service noted are compared with what should have been sent. The
 * later tests add a kept positions file and a clock moved by hand, so restarts and elapsed hours
 * can be played through at once.
 */
#include "sync/cloud_exchange.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/files.h"
#include "sync/sync_testing.h"
#include "tools/hostsim/tls.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::modeOnly;

using testing::entry;
using testing::run;
using testing::seedOwn;
using testing::ServiceStandIn;

TEST(CloudBaseURLTest, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* in;
    const char* want;  // the base, or the error text
  } cases[] = {
      {"", "sync URL is blank"},
      {"  //  ", "sync URL is blank"},
      {" https://sync.example.org/// ", "https://sync.example.org"},
      {"HTTPS://sync.example.org/tarvo/", "HTTPS://sync.example.org/tarvo"},
      {"http://127.0.0.1:8790/", "http://127.0.0.1:8790"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://sync.example.org", "sync URL must use https"},
      {"http://127.0.0.1.example.org", "sync URL must use https"},
      {"http://user@10.0.0.5", "sync URL must use https"},
      {"sync.example.org", "sync URL must use https"},
      {"ftp://127.0.0.1", "sync URL must use https"},
      {"https://", "sync URL must use https"},
  };
  for (const auto& c : cases) {
    auto r = CloudBaseURL(c.in);
    EXPECT_EQ(r.ok() ? *r : r.message(), c.want) << c.in;
  }
}

// An answer without "ok" counts as a refusal with an empty reason, so {"entries":[]} must not pass
// as an empty page. A list may be absent or null and is then empty, but another type is an error.
// The last case holds the same entry twice and expects 2: decoding does not remove duplicates.
TEST(PullAnswerTest, Decoding) {
  std::string e = DumpJson(AuditEntryToJson(entry("PC-B", 1)));
  std::string r = DumpJson(BatchRunToJson(run("PC-B", 1)));
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
    size_t entries = 0, runs = 0;
    int64_t next = -1;
  } cases[] = {
      {"", "invalid cloud sync JSON: "},
      {"[1]", "invalid cloud sync JSON: answer is not an object"},
      {R"({"ok":"yes"})", "invalid cloud sync JSON: \"ok\" is not a boolean"},
      {R"({"ok":false,"error":"workspace frozen"})", "cloud sync error: workspace frozen"},
      {R"({"entries":[]})", "cloud sync error: "},
      {R"({"ok":true,"entries":{}})", "invalid cloud sync JSON: \"entries\" is not a list"},
      {R"({"ok":true,"entries":[{"excelRow":"x"}]})",
       "invalid cloud sync JSON: an entry is not an audit entry"},
      {R"({"ok":true,"runs":[7]})", "invalid cloud sync JSON: a run is not a batch run"},
      {R"({"ok":true})", "", 0, 0},
      {R"({"ok":true,"entries":null,"runs":[)" + r + "]}", "", 0, 1},
      {R"({"ok":true,"entries":[)" + e + "," + e + R"(],"runs":[],"next":4001})", "", 2, 0, 4001},
  };
  for (const auto& c : cases) {
    auto p = ParsePullAnswer(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok()) << c.body;
      // Compares just the beginning, so a case whose text ends in ": " leaves the wording after it
      // open.
      EXPECT_EQ(p.message().substr(0, c.error.size()), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.body << ": " << p.message();
    EXPECT_EQ(p->entries.size(), c.entries) << c.body;
    EXPECT_EQ(p->runs.size(), c.runs) << c.body;
    EXPECT_EQ(p->next.value_or(-1), c.next) << c.body;
  }
}

// Gives each test a new store for the machine PC-A, a local service and cloud settings that point
// at it. http is given the address of cancel, so cancel must stay declared before it: members are
// destroyed in reverse order.
class CloudExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::tempDir("store");
    store = NewAuditStore(dir, "PC-A");
    settings.Mode = SyncMode::kCloud;
    // The added slash has to be taken off again by the exchange: the tests expect
    // /api/sync/entries, not a path with two slashes.
    settings.URL = service.url() + "/";
    settings.Workspace = "ryx";
    settings.Key = "Sh4red-Key-17chr!";
  }
  void TearDown() override { fs::remove_all(dir); }

  // No positions are handed over, so a pull made this way begins at since=0 whatever earlier ones
  // read. merged shows the result of the latest call.
  Status exchange(const std::vector<outboxItem>& outbox = {}) {
    return RunCloudExchange(http, settings, *store, outbox, &merged);
  }
  static Json body(const ServiceStandIn::Seen& s) { return Json::parse(s.body); }

  std::atomic<bool> cancel{false};
  SyncHttpClient http{&cancel};
  ServiceStandIn service;
  std::string dir;
  std::unique_ptr<AuditStore> store;
  SyncSettings settings;
  int merged = 0;
};

// With nothing queued, the exchange falls back on this machine's own records in the store: the
// newest 200 of 250 entries, and all 30 runs because they stay below the limit of 50 that the next
// test reaches.
TEST_F(CloudExchangeTest, EmptyOutboxSendsTheLast200OwnEntriesAndAllOwnRuns) {
  std::vector<AuditEntry> own;
  for (int i = 0; i < 250; ++i) own.push_back(entry("PC-A", i));
  std::vector<BatchRun> runs;
  for (int i = 0; i < 30; ++i) runs.push_back(run("PC-A", i));
  ASSERT_EQ(seedOwn(&store, own, runs), 280);
  // A peer's record is never pushed back, nor one of the peers' that
  // carries this machine's name.
  ASSERT_EQ(*store->MergeRemote({entry("PC-B", 999), entry("PC-A", 998)}, {run("PC-A", 99)}), 3);

  ASSERT_TRUE(exchange().ok());
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/sync/entries");
  EXPECT_EQ(seen[0].contentType, "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].workspace, "ryx");
  EXPECT_EQ(seen[0].key, "Sh4red-Key-17chr!");
  Json pushed = body(seen[0]);
  ASSERT_EQ(pushed.size(), 1u);
  ASSERT_EQ(pushed["entries"].size(), 200u);
  // Skipping 250 - 200 = 50 leaves own[50] to own[249], oldest first. The three merged records
  // appear in neither push, although two of them are named PC-A.
  EXPECT_EQ(pushed["entries"][0]["id"], own[50].ID);
  EXPECT_EQ(pushed["entries"][199]["id"], own[249].ID);
  EXPECT_EQ(seen[1].path, "/api/sync/runs");
  EXPECT_EQ(body(seen[1])["runs"].size(), 30u);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, "/api/sync/pull?since=0&limit=2000");
  EXPECT_EQ(seen[2].key, "Sh4red-Key-17chr!");
}

// A queued entry narrows the push to the queue: entry 100 lies in the store but is not sent. The
// queue has no run, so runs come from the store, cut to the latest 50 of 60, which makes runs[10]
// the first.
TEST_F(CloudExchangeTest, OutboxEntriesAreSentAloneAndRunsComeFromTheStore) {
  std::vector<BatchRun> runs;
  for (int i = 0; i < 60; ++i) runs.push_back(run("PC-A", i));
  ASSERT_EQ(seedOwn(&store, {entry("PC-A", 100)}, runs), 61);
  std::vector<outboxItem> outbox = {{"entry", entry("PC-A", 1), {}},
                                    {"entry", entry("PC-A", 2), {}},
                                    {"entry", entry("PC-A", 3), {}}};
  ASSERT_TRUE(exchange(outbox).ok());
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  Json pushed = body(seen[0]);
  ASSERT_EQ(pushed["entries"].size(), 3u);
  EXPECT_EQ(pushed["entries"][2]["id"], entry("PC-A", 3).ID);
  Json pushedRuns = body(seen[1]);
  ASSERT_EQ(pushedRuns["runs"].size(), 50u);
  EXPECT_EQ(pushedRuns["runs"][0]["id"], runs[10].ID);
}

// The store is empty here, so there is no run to push and two requests remain, the entry push and
// the pull.
TEST_F(CloudExchangeTest, EmptyHeadersAreStillSent) {
  settings.Workspace.clear();
  settings.Key.clear();
  ASSERT_TRUE(exchange({{"entry", entry("PC-A", 1), {}}}).ok());
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.workspace, "") << s.path;
    EXPECT_EQ(s.key, "") << s.path;
  }
}

TEST_F(CloudExchangeTest, Failures) {
  struct Case {
    const char* name;
    ServiceStandIn::Handler entries, pull;
    std::string error;
    size_t requests;
  } cases[] = {
      {"push refused",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 401;
         res.set_content("  bad key\n", "text/plain");
       },
       {},
       "cloud push HTTP 401: bad key",
       1},
      {"long push refusal is cut",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 500;
         // Of 600 characters 200 are kept and "..." marks the cut, so a long answer cannot flood
         // the message.
         res.set_content(std::string(600, 'x'), "text/plain");
       },
       {},
       "cloud push HTTP 500: " + std::string(200, 'x') + "...",
       1},
      {"refusal in JSON gives its reason only",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 400;
         res.set_content(R"({"ok":false,"error":"bad since"})", "application/json");
       },
       {},
       "cloud push HTTP 400: bad since",
       1},
      {"no service at the address",
       [](const httplib::Request&, httplib::Response& res) { res.status = 404; },
       {},
       "cloud push HTTP 404: no sync service at this address (check the sync URL, and that the "
       "service is upgraded)",
       1},
      {"a proxy's error page",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 502;
         // Markup is not quoted: an HTML body gives way to a fixed text, while the status number
         // stays.
         res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
       },
       {},
       "cloud push HTTP 502: the sync service is unavailable",
       1},
      {"pull refused",
       {},
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 403;
         res.set_content("workspace closed", "text/plain");
       },
       "cloud sync HTTP 403: workspace closed",
       2},
      {"pull not JSON",
       {},
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content("<html>gateway</html>", "text/html");
       },
       "invalid cloud sync JSON: the answer is a web page, not the sync service's (check the sync "
       "URL)",
       2},
      {"pull in no known format",
       {},
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content("{\"ok\":tru", "application/json");
       },
       "invalid cloud sync JSON: the answer is not JSON",
       2},
      {"pull says no",
       {},
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(R"({"ok":false,"error":"bad workspace"})", "application/json");
       },
       "cloud sync error: bad workspace",
       2},
      {"pull too large",
       {},
       [](const httplib::Request&, httplib::Response& res) {
         // Ten bytes above the limit of 16777216, which is 16 * 1024 * 1024. The blanks are no
         // JSON either, so the size has to be noticed before the body is decoded for this message
         // to appear.
         res.set_content(std::string(kMaxPullAnswer + 10, ' '), "application/json");
       },
       "cloud sync read: answer larger than 16777216 bytes",
       2},
  };
  for (const auto& c : cases) {
    // A new service for each case starts with an empty request list, so the count compared below
    // belongs to this case alone.
    ServiceStandIn s;
    s.onEntries = c.entries;
    s.onPull = c.pull;
    settings.URL = s.url();
    Status st = exchange({{"entry", entry("PC-A", 1), {}}});
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.message(), c.error) << c.name;
    EXPECT_EQ(s.requests().size(), c.requests) << c.name;
  }
}

// Stops the service but uses its old port, so the address is valid and nothing answers. The queued
// entry makes the push fail first; with an empty queue and store there is nothing to push, and the
// pull reports the failure in its own words.
TEST_F(CloudExchangeTest, UnreachableServiceAndPlainHttpElsewhere) {
  int port = service.port;
  service.server.stop();
  settings.URL = Format("http://127.0.0.1:%d", static_cast<int64_t>(port));
  Status st = exchange({{"entry", entry("PC-A", 1), {}}});
  EXPECT_EQ(st.message().substr(0, 19), "cloud push failed: ") << st.message();
  st = exchange();
  EXPECT_EQ(st.message().substr(0, 28), "cloud sync unreachable: Fail") << st.message();

  settings.URL = "http://sync.example.org";
  EXPECT_EQ(exchange({{"entry", entry("PC-A", 1), {}}}).message(), "sync URL must use https");
}

// An unreadable key is not the same as a blank one. A blank key is sent as it is, but a text in
// KeyUnreadable ends the exchange before the first request and becomes the error unchanged.
TEST_F(CloudExchangeTest, UnreadableStoredKeySendsNothing) {
  settings.Key = "";
  settings.KeyUnreadable = "the stored sync key can no longer be read";
  EXPECT_EQ(exchange({{"entry", entry("PC-A", 1), {}}}).message(),
            "the stored sync key can no longer be read");
  EXPECT_TRUE(service.requests().empty());
}

// Runs the exchange over TLS against a server with a self-signed certificate. Naming that
// certificate in caFile lets the push through; without it, or with a file that is missing or holds
// no certificate, the exchange must fail. hits counts delivered pushes, which shows that a refusal
// came before the entry was sent.
TEST_F(CloudExchangeTest, CertificatesAreVerified) {
  auto ctx = hostsim::TlsContext::NewSelfSigned();
  ASSERT_TRUE(ctx.ok());
  httplib::SSLServer tls(SSL_CTX_get0_certificate((*ctx)->ctx()),
                         SSL_CTX_get0_privatekey((*ctx)->ctx()));
  std::atomic<int> hits{0};
  tls.Post("/api/sync/entries", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{\"ok\":true}", "application/json");
  });
  tls.Get("/api/sync/pull", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true,\"entries\":[],\"runs\":[]}", "application/json");
  });
  // Binding first makes the port known on this thread; the blocking listen then moves to another
  // one, and waitRunning holds the test back until the server runs.
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });
  testing::waitRunning(tls);
  settings.URL = Format("https://127.0.0.1:%d", static_cast<int64_t>(port));
  const std::string caFile = dir + "/office-ca.pem";
  ASSERT_TRUE(platform::ReplaceFileAtomic(caFile, (*ctx)->certificatePem()).ok());
  const std::string notPem = dir + "/not-a-certificate.pem";
  ASSERT_TRUE(platform::ReplaceFileAtomic(notPem, "office CA goes here\n").ok());
  struct Case {
    std::string caFile;
    std::string err;  // empty: the push arrives
  } cases[] = {
      {"",
       "cloud push failed: SSL certificate problem: self-signed certificate: the certificate of "
       "\"CN=localhost,O=Tarvo host simulator\" issued by \"CN=localhost,O=Tarvo host simulator\" "
       "is not trusted; the office's CA certificate "
       "belongs in the system's CA certificates, or in the file the caFile setting names"},
      {caFile, ""},
      {notPem, "cloud push failed: CA file " + notPem + ": no PEM certificate in it"},
      {dir + "/missing.pem", "cloud push failed: CA file " + dir + "/missing.pem: "},
  };
  for (const auto& c : cases) {
    settings.CAFile = c.caFile;
    int before = hits;
    Status st = exchange({{"entry", entry("PC-A", 1), {}}});
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(hits, before + 1);
    } else {
      EXPECT_EQ(st.message().substr(0, c.err.size()), c.err) << c.caFile;
      EXPECT_EQ(hits, before) << c.caFile;
    }
  }
  // listen_after_bind returns once stop is called, so joining first would wait forever.
  tls.stop();
  t.join();
}

// A service holding more than one page: every record arrives, each page
// asked from where the previous one said to continue.
TEST_F(CloudExchangeTest, FullPagesAreFollowedByTheNext) {
  std::vector<AuditEntry> all;
  for (int i = 0; i < 4500; ++i) all.push_back(entry("PC-B", i));
  service.onPull = [&](const httplib::Request& req, httplib::Response& res) {
    size_t since = std::stoul(req.get_param_value("since"));
    size_t limit = std::stoul(req.get_param_value("limit"));
    std::string out = "{\"ok\":true,\"entries\":[";
    // since is used as an index into all: at since=4000 the end is min(4500, 6000) = 4500, and
    // next then names 4500.
    size_t end = std::min(all.size(), since + limit);
    for (size_t i = since; i < end; ++i) {
      if (i > since) out += ',';
      AppendAuditEntryJson(&out, all[i]);
    }
    out += Format("],\"runs\":[],\"next\":%d}", static_cast<int64_t>(end));
    res.set_content(out, "application/json");
  };
  ASSERT_TRUE(exchange().ok());
  EXPECT_EQ(merged, 4500);
  EXPECT_TRUE(store->IsDone(all[4499].Key));
  std::vector<std::string> paths;
  for (const auto& s : service.requests()) paths.push_back(s.path);
  // Pages of 2000, 2000 and 500 make up the 4500; the last is below the limit, and no request for
  // since=4500 follows it.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/sync/pull?since=0&limit=2000",
                                             "/api/sync/pull?since=2000&limit=2000",
                                             "/api/sync/pull?since=4000&limit=2000"}));
}

// A service that ignores "since" and names no place to continue (or always
// the same one) is asked once per exchange.
TEST_F(CloudExchangeTest, ServiceIgnoringSinceIsAskedOnce) {
  for (const char* tail : {"]}", "],\"next\":0}", "],\"next\":2000}"}) {
    ServiceStandIn s;
    s.onPull = [&](const httplib::Request&, httplib::Response& res) {
      std::string out = "{\"ok\":true,\"runs\":[],\"entries\":[";
      for (int i = 0; i < 2000; ++i) {
        if (i > 0) out += ',';
        AppendAuditEntryJson(&out, entry("PC-C", i));
      }
      res.set_content(out + tail, "application/json");
    };
    settings.URL = s.url();
    ASSERT_TRUE(exchange().ok()) << tail;
    size_t pulls = s.requests().size();
    // Two is the bound because next=2000 may look like progress on the first answer; the second
    // answer names 2000 again and must end the loop, although its page is full.
    EXPECT_LE(pulls, 2u) << tail;
    // The store is kept over the three rounds, and the same 2000 records arriving again must add
    // nothing.
    EXPECT_EQ(store->EntryCount(), 2000u) << tail;
  }
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// A clock whose wall time moves only when the test says so.
class StepClock : public Clock {
 public:
  // The wall time starts 20800 days after the epoch and adds the same advanced as Steady below, so
  // the two clocks cannot drift apart.
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20800)) + advanced;
  }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::time_point() + advanced;
  }
  void SleepFor(std::chrono::milliseconds d) override { advanced += d; }
  std::chrono::milliseconds advanced{0};
};

// A service of growing records that pages by position; safe says whether
// it declares its cursor safe.
struct PagingService {
  // The handler answers pulls with pages of at most 2000 records, using since as an index into
  // records. It captures this, so the object must stay at its address while the service can be
  // asked.
  explicit PagingService(bool safe) {
    service.onPull = [this, safe](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the service's side while the test adds or replaces records on its
      // own thread.
      std::lock_guard<std::mutex> lock(mu);
      size_t since = std::stoul(req.get_param_value("since"));
      size_t end = std::min(records.size(), since + 2000);
      // A since past the end would give an end before the start. With 5 records and since=2500,
      // end becomes 2500 again: the page is empty and next does not run backwards.
      if (end < since) end = since;
      std::string out = "{\"ok\":true,\"runs\":[],\"entries\":[";
      for (size_t i = since; i < end; ++i) {
        if (i > since) out += ',';
        AppendAuditEntryJson(&out, records[i]);
      }
      out += Format("],\"next\":%d,\"more\":%s", static_cast<int64_t>(std::max(end, since)),
                    end < records.size() ? "true" : "false");
      // A reader at or past the end is told how many records there are. From last=5 in answer to
      // since=2500 it can tell that its position no longer fits; last=2500 would mean it is up to
      // date.
      if (since >= records.size()) {
        out += Format(",\"last\":%d", static_cast<int64_t>(records.size()));
      }
      if (safe) out += ",\"safeNext\":true";
      res.set_content(out + "}", "application/json");
    };
  }
  void add(int from, int to) {
    std::lock_guard<std::mutex> lock(mu);
    for (int i = from; i < to; ++i) records.push_back(testing::entry("PC-B", i));
  }
  std::vector<std::string> pulls() {
    std::vector<std::string> out;
    for (const auto& s : service.requests()) {
      if (s.method == "GET") out.push_back(s.path.substr(s.path.find('?') + 1));
    }
    return out;
  }
  std::mutex mu;
  std::vector<AuditEntry> records;
  // Declared last and so destroyed first, before the mutex and the records that its handler uses.
  testing::ServiceStandIn service;
};

// Runs four exchanges against both kinds of service. One that sends safeNext is asked from 2500
// and then from 2501, one pull each, until the hour is over and two pulls read it whole. Without
// safeNext the same three exchanges each take two pulls, from 0 and from 2000, six in total.
TEST(CloudPositionsTest, ASafeServiceIsReadFromWhereTheLastExchangeStopped) {
  struct Case {
    bool safe;
    std::vector<std::string> pulls;  // of the second to fourth exchange
  } cases[] = {
      {true,
       {"since=2500&limit=2000", "since=2501&limit=2000", "since=0&limit=2000",
        "since=2000&limit=2000"}},
      {false,
       {"since=0&limit=2000", "since=2000&limit=2000", "since=0&limit=2000",
        "since=2000&limit=2000", "since=0&limit=2000", "since=2000&limit=2000"}},
  };
  for (const auto& c : cases) {
    std::string dir = testing::tempDir(c.safe ? "safe" : "unsafe");
    auto store = NewAuditStore(dir, "PC-A");
    PagingService svc(c.safe);
    svc.add(0, 2500);
    SyncSettings settings{SyncMode::kCloud, svc.service.url(), "ryx", "key", "", ""};
    std::atomic<bool> cancel{false};
    SyncHttpClient http(&cancel);
    StepClock clock;
    std::string path = JoinPath(dir, kCloudPositionsFileName);
    int merged = 0;
    {
      // The block ends the life of this object, so the one created below can know the position
      // from the file alone.
      CloudPositions positions(path);
      ASSERT_TRUE(RunCloudExchange(http, settings, *store, {}, &merged, &positions, clock).ok());
      EXPECT_EQ(merged, 2500);
    }
    size_t before = svc.pulls().size();
    EXPECT_EQ(before, 2u) << c.safe;
    // A restart keeps the place; one new record arrives from it.
    svc.add(2500, 2501);
    CloudPositions positions(path);
    ASSERT_TRUE(RunCloudExchange(http, settings, *store, {}, &merged, &positions, clock).ok());
    // One for both services: the second kind sends all 2501 again, but records the store already
    // has are not counted.
    EXPECT_EQ(merged, 1) << c.safe;
    EXPECT_TRUE(store->IsDone(testing::entry("PC-B", 2500).Key));
    ASSERT_TRUE(RunCloudExchange(http, settings, *store, {}, &merged, &positions, clock).ok());
    // An hour after the last whole read everything is read again.
    clock.SleepFor(std::chrono::minutes(61));
    ASSERT_TRUE(RunCloudExchange(http, settings, *store, {}, &merged, &positions, clock).ok());
    auto pulls = svc.pulls();
    EXPECT_EQ(std::vector<std::string>(pulls.begin() + static_cast<long>(before), pulls.end()),
              c.pulls)
        << c.safe;
    fs::remove_all(dir);
  }
}

// Between whole readings an exchange with an empty outbox sends nothing;
// with a whole reading the recent own records go again.
TEST(CloudPositionsTest, OwnRecordsAreSentAgainWithWholeReadingsOnly) {
  std::string dir = testing::tempDir("own");
  auto store = NewAuditStore(dir, "PC-A");
  ASSERT_TRUE(
      store->AppendAttempt(testing::entry("PC-A", 1), RowStatus::kUpdated, "Data updated").ok());
  PagingService svc(true);
  svc.add(0, 3);
  SyncSettings settings{SyncMode::kCloud, svc.service.url(), "ryx", "key", "", ""};
  std::atomic<bool> cancel{false};
  SyncHttpClient http(&cancel);
  StepClock clock;
  CloudPositions positions(JoinPath(dir, kCloudPositionsFileName));
  int merged = 0;
  std::vector<int> pushes;
  // The waits add up: the exchanges happen at minutes 0, 1, 31 and 92. The last is the first to
  // lie more than an hour after the whole reading at minute 0, so it pushes again.
  for (auto later : {0, 1, 30, 61}) {
    clock.SleepFor(std::chrono::minutes(later));
    size_t before = svc.service.requests().size();
    ASSERT_TRUE(RunCloudExchange(http, settings, *store, {}, &merged, &positions, clock).ok());
    auto seen = svc.service.requests();
    int n = 0;
    for (size_t i = before; i < seen.size(); ++i) n += seen[i].method == "POST";
    pushes.push_back(n);
  }
  EXPECT_EQ(pushes, (std::vector<int>{1, 0, 0, 1}));
  fs::remove_all(dir);
}

// A service whose store was replaced holds less than the kept position:
// the station reads it from the start at once, and whole again next time.
TEST(CloudPositionsTest, ServiceBehindTheKeptPositionIsReadFromTheStart) {
  std::string dir = testing::tempDir("behind");
  auto store = NewAuditStore(dir, "PC-A");
  PagingService svc(true);
  svc.add(0, 2500);
  SyncSettings settings{SyncMode::kCloud, svc.service.url(), "ryx", "key", "", ""};
  std::atomic<bool> cancel{false};
  SyncHttpClient http(&cancel);
  StepClock clock;
  CloudPositions positions(JoinPath(dir, kCloudPositionsFileName));
  int merged = 0;
  ASSERT_TRUE(RunCloudExchange(http, settings, *store, {}, &merged, &positions, clock).ok());
  {
    // Swaps the records behind the running service, under the lock its handler takes. Five remain
    // where the station has a kept position of 2500.
    std::lock_guard<std::mutex> lock(svc.mu);
    svc.records.clear();
    for (int i = 0; i < 5; ++i) svc.records.push_back(testing::entry("PC-D", 9000 + i));
  }
  size_t before = svc.pulls().size();
  ASSERT_TRUE(RunCloudExchange(http, settings, *store, {}, &merged, &positions, clock).ok());
  EXPECT_EQ(merged, 5);
  // The clock has not moved since the first exchange, so the whole reading here is not due to the
  // hour; it follows from the reset just before.
  ASSERT_TRUE(RunCloudExchange(http, settings, *store, {}, &merged, &positions, clock).ok());
  auto pulls = svc.pulls();
  // First comes the kept position, whose answer carries last=5, then the start within the same
  // exchange, then the start once more in the next.
  EXPECT_EQ(std::vector<std::string>(pulls.begin() + static_cast<long>(before), pulls.end()),
            (std::vector<std::string>{"since=2500&limit=2000", "since=0&limit=2000",
                                      "since=0&limit=2000"}));
  fs::remove_all(dir);
}

// Text that does not parse, a next given as a string and a negative next must each leave the
// position unknown.
TEST(CloudPositionsTest, DamagedFileKnowsNoPosition) {
  std::string dir = testing::tempDir("p");
  std::string path = JoinPath(dir, kCloudPositionsFileName);
  for (const char* text : {"", "{", "[{\"url\":\"u\",\"workspace\":\"w\",\"next\":\"7\"}]",
                           "[{\"url\":\"u\",\"workspace\":\"w\",\"next\":-1,\"fullReadAt\":0}]"}) {
    ASSERT_TRUE(platform::ReplaceFileAtomic(path, text).ok());
    EXPECT_FALSE(CloudPositions(path).Get("u", "w").has_value()) << text;
  }
  // Begins on the damaged file left by the loop, so this also shows that Put can replace it.
  CloudPositions kept(path);
  ASSERT_TRUE(kept.Put("u", "w", CloudPositions::Position{42, 7}).ok());
  auto back = CloudPositions(path).Get("u", "w");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->next, 42);
  EXPECT_EQ(back->fullReadAt, 7);
  // URL and workspace together form the key: the same URL with another workspace has no position.
  EXPECT_FALSE(CloudPositions(path).Get("u", "other").has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
