/*
 * Checks that a client holding a state version gets only what has changed since. The version list
 * is tried alone first, then AppState::snapshotSince is called directly on a small queue, and last
 * the same replies are fetched over HTTP with their tags and error texts. The snapshot tests work
 * as a chain: each reply gives a version, something is changed, and that version is handed back
 * for the next reply. Handlers are called without a server except in the route test, which runs
 * one on a thread of its own.
 */
#include "app/state_versions.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/app_state.h"
#include "app/endpoints.h"
#include "app/router.h"

namespace tarvo {
namespace {

// Ids start at 1, so a is 1 and b is 2. The 256 further versions get ids 3 to 258 and push out 1
// and 2, which leaves b + kKept = 258 as the newest.
TEST(SnapshotVersionsTest, KeepsTheNewestAndReusesAnUnchangedOne) {
  SnapshotVersions v;
  EXPECT_EQ(v.Find(0), nullptr);
  uint64_t a = v.Register(1, 5, {{"logs", 7}});
  EXPECT_EQ(v.Register(1, 5, {{"logs", 7}}), a) << "the same values, the same version";
  uint64_t b = v.Register(1, 6, {{"logs", 7}});
  EXPECT_EQ(b, a + 1);
  ASSERT_NE(v.Find(a), nullptr);
  EXPECT_EQ(v.Find(a)->changeSeq, 5u);
  EXPECT_EQ(v.Find(b + 1), nullptr);
  // Each pass has its own change count; equal values would return the newest id again and nothing
  // would be let go.
  for (uint64_t i = 0; i < SnapshotVersions::kKept; ++i) v.Register(1, 100 + i, {});
  EXPECT_EQ(v.Find(a), nullptr) << "let go past kKept";
  EXPECT_NE(v.Find(b + SnapshotVersions::kKept), nullptr);
}

// The ID holds the 1-based position in the queue, which the delta test turns back into an index.
WorkRow row(int i) {
  WorkRow r;
  r.ID = Format("R%04d", i);
  r.FileName = "route.xlsx";
  r.SheetName = "Readings";
  r.ExcelRow = i + 3;
  r.Service = "0100";
  r.Meter = Format("W-%d", 1000 + i);
  r.NewReading = "17000";
  r.Reason = "3";
  return r;
}

// Runs a handler directly, without routing or a server, so only the handler's own effect on the
// state is seen.
httplib::Response call(AppState& s,
                       void (*fn)(AppState&, const httplib::Request&, httplib::Response&),
                       const std::string& body = "") {
  httplib::Request req;
  req.method = "POST";
  req.body = body;
  httplib::Response res;
  fn(s, req, res);
  return res;
}

// Keeps the order of the reply, so comparing the list also checks the order in which rows are
// sent.
std::vector<std::string> changedIds(const Json& d) {
  std::vector<std::string> ids;
  for (const Json& r : d["rowsChanged"]) ids.push_back(r["id"]);
  return ids;
}

class StateSinceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.runner = s_.newBatchRunner();
    s_.queue.Replace([](QueueContents& q) {
      q.rows.emplace();
      for (int i = 1; i <= 5; ++i) q.rows->push_back(row(i));
      q.skipped.emplace();
      for (int i = 0; i < 600; ++i) {
        SkippedNote n;
        n.FileName = "route.xlsx";
        n.ExcelRow = i;
        // The 600 texts all differ in their bracketed part, yet the first reply must count them
        // under the single name "Non-numeric text note".
        n.Note = Format("Non-numeric text note (\"n%d\")", i);
        q.skipped->push_back(n);
      }
    });
  }
  // The reply since v, parsed; its version in *next.
  Json since(uint64_t v, uint64_t* next = nullptr) {
    // For replies that carry text only: an unchanged one has none to parse, so tests that may meet
    // it call snapshotSince themselves.
    AppState::StateDelta d = s_.snapshotSince(v);
    if (next) *next = d.version;
    Json j = Json::parse(d.text);
    EXPECT_EQ(j["stateVersion"], d.version);
    return j;
  }
  AppState s_;
};

TEST_F(StateSinceTest, FirstReplyIsTheWholeStateWithTheFirstPageOfNotes) {
  uint64_t v = 0;
  Json full = since(0, &v);
  EXPECT_EQ(full["delta"], false);
  EXPECT_EQ(full["rows"].size(), 5u);
  EXPECT_EQ(full["skipped"].size(), AppState::kSkippedFirstPage);
  EXPECT_EQ(full["skippedCount"], 600);
  EXPECT_EQ(full["skippedByFile"], Json::parse(R"({"route.xlsx":{"Non-numeric text note":600}})"));
  EXPECT_EQ(full["logs"], s_.snapshotResponse()["logs"]);
  // Apart from its own members and the cut notes, it is the snapshot.
  Json plain = s_.snapshotResponse();
  // Erasing a name that is absent does nothing, so one list serves both objects. The notes go too,
  // because the plain snapshot holds all 600 and the first reply only a page.
  for (const char* k :
       {"delta", "queueGen", "skippedByFile", "skippedCount", "stateVersion", "skipped"}) {
    full.erase(k);
    plain.erase(k);
  }
  EXPECT_EQ(full, plain);
  // Nothing changed: no text to send.
  AppState::StateDelta same = s_.snapshotSince(v);
  EXPECT_TRUE(same.unchanged);
  EXPECT_EQ(same.version, v);
  // Versions never handed out get the whole state.
  EXPECT_EQ(since(v + 1000)["delta"], false);
}

// The cases run in order on one state, and each starts from the version the one before it ended
// with, so moving or adding a case affects those after it.
TEST_F(StateSinceTest, OnlyWhatChangedSinceTheVersionHeld) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> rows;     // the rows sent
    std::vector<std::string> members;  // members sent besides the delta's own
    bool whole = false;                // the whole state instead
  } cases[] = {
      {"an edit",
       [&] { call(s_, handleRowUpdate, R"({"id":"R0002","newReading":"19150"})"); },
       {"R0002"},
       {}},
      {"a refused edit changes nothing",
       [&] { call(s_, handleRowUpdate, R"({"id":"R0002","newReading":"12,5x"})"); },
       {},
       {}},
      {"a log line", [&] { s_.addLog("info", "something happened"); }, {}, {"logs"}},
      {"a row's result from the runner",
       [&] {
         // Record takes a 0-based position: 3 is the fourth row, R0004.
         s_.queue.Record(3, RowResult{RowStatus::kUpdated, "", false});
       },
       {"R0004"},
       {}},
      {"selecting all",
       [&] { call(s_, handleRowsSelect, R"({"action":"none","value":""})"); },
       {"R0001", "R0002", "R0003", "R0004", "R0005"},
       {}},
      {"Clear rebuilds the queue", [&] { call(s_, handleClear); }, {}, {}, true},
  };
  uint64_t v = 0;
  since(0, &v);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lines = s_.log.Lines().size();
    c.change();
    uint64_t next = 0;
    AppState::StateDelta d = s_.snapshotSince(v);
    // A handler may write a log line of its own, which is a change too. Only when no line was
    // added must the reply be unchanged, and v then stays the version held.
    if (c.rows.empty() && c.members.empty() && !c.whole && s_.log.Lines().size() == lines) {
      EXPECT_TRUE(d.unchanged) << d.text;
      continue;
    }
    ASSERT_FALSE(d.unchanged);
    Json j = Json::parse(d.text);
    next = d.version;
    EXPECT_GT(next, v);
    // After Clear there is no row list at all, so rows is null and the checks on single rows below
    // do not apply.
    if (c.whole) {
      EXPECT_EQ(j["delta"], false);
      EXPECT_TRUE(j["rows"].is_null());
      v = next;
      continue;
    }
    EXPECT_EQ(j["delta"], true);
    EXPECT_EQ(changedIds(j), c.rows);
    EXPECT_EQ(j["rowCount"], 5);
    std::vector<std::string> members;
    for (const auto& [k, value] : j.items()) {
      if (k != "delta" && k != "rowCount" && k != "rowsChanged" && k != "stateVersion") {
        members.push_back(k);
      }
    }
    std::vector<std::string> want = c.members;
    // A line logged by the handler puts logs in the delta even where the case does not name it.
    if (s_.log.Lines().size() != lines &&
        std::find(want.begin(), want.end(), "logs") == want.end()) {
      want.push_back("logs");
    }
    EXPECT_EQ(members, want);
    if (!c.rows.empty()) {
      for (const Json& r : j["rowsChanged"]) {
        // R0004 gives "0004", then 4, then position 3. A changed row is sent whole, so it must
        // equal the queue's present row in full.
        size_t pos = std::stoul(r["id"].get<std::string>().substr(1)) - 1;
        EXPECT_EQ(r, WorkRowToJson(*s_.queue.RowAt(pos)));
      }
    }
    v = next;
  }
}

TEST_F(StateSinceTest, QueueReplacedWithoutAWordIsSentWhole) {
  uint64_t v = 0;
  since(0, &v);
  // A delta could not tell the page about R0006, as nothing recorded its arrival; the reply must
  // fall back to the whole state.
  s_.queue.Edit([](QueueContents& q) { q.rows->push_back(row(6)); });  // no stamp for it
  Json j = since(v);
  EXPECT_EQ(j["delta"], false);
  EXPECT_EQ(j["rows"].size(), 6u);
}

TEST(StateSinceRoutes, VersionsTagsAndNotePages) {
  AppState s;
  s.runner = s.newBatchRunner();
  s.queue.Replace([](QueueContents& q) {
    q.skipped.emplace();
    for (int i = 0; i < 1200; ++i) {
      SkippedNote n;
      // The row number equals the note's index, so a page's first note shows where the page began.
      n.ExcelRow = i;
      q.skipped->push_back(n);
    }
  });
  auto routes = Routes(s);
  httplib::Server srv;
  // Binding comes before the thread starts, so the port is known to both the dispatcher and the
  // client.
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  srv.Get("(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    dispatch(routes, port, req, res);
  });
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  httplib::Client c("127.0.0.1", port);

  auto whole = c.Get("/api/state");
  ASSERT_TRUE(whole);
  EXPECT_EQ(Json::parse(whole->body)["skipped"].size(), 1200u) << "without since, as before";
  auto first = c.Get("/api/state?since=0");
  ASSERT_TRUE(first);
  Json j = Json::parse(first->body);
  const std::string tag = "\"v" + std::to_string(j["stateVersion"].get<uint64_t>()) + "\"";
  EXPECT_EQ(first->get_header_value("ETag"), tag);
  std::string path = "/api/state?since=" + std::to_string(j["stateVersion"].get<uint64_t>());
  auto same = c.Get(path, {{"If-None-Match", tag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  // Same version but no tag: the client has not said it holds a copy, so it gets a full answer
  // with an empty list of changed rows instead of a 304.
  auto untagged = c.Get(path);
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->status, 200);
  EXPECT_EQ(Json::parse(untagged->body)["rowsChanged"], Json::array());
  struct Bad {
    const char* path;
    const char* error;
  } bad[] = {
      {"/api/state?since=x", "since: \"x\" is not a state version"},
      {"/api/state?since=", "since: \"\" is not a state version"},
      {"/api/skipped?limit=5001", "limit: not a number from 0 to 5000"},
      {"/api/skipped?offset=-1", "offset: not a number of notes"},
  };
  for (const Bad& b : bad) {
    auto r = c.Get(b.path);
    ASSERT_TRUE(r) << b.path;
    EXPECT_EQ(r->status, 400) << b.path;
    EXPECT_EQ(Json::parse(r->body), Json({{"error", b.error}})) << b.path;
  }
  // 1200 notes less the 1000 passed over leave 200, though 500 were asked for; count stays the
  // total.
  auto page = c.Get("/api/skipped?offset=1000&limit=500");
  ASSERT_TRUE(page);
  Json p = Json::parse(page->body);
  EXPECT_EQ(p["count"], 1200);
  EXPECT_EQ(p["offset"], 1000);
  ASSERT_EQ(p["notes"].size(), 200u);
  EXPECT_EQ(p["notes"][0]["excelRow"], 1000);
  // An offset past the end is an empty page, not an error.
  EXPECT_EQ(Json::parse(c.Get("/api/skipped?offset=5000")->body)["notes"].size(), 0u);
  // Stopping makes listen_after_bind return; joining first would wait forever.
  srv.stop();
  t.join();
}

}  // namespace
}  // namespace tarvo
