/*
 * Drives AppState from outside, through its log, its queue, its settings and, in two tests, a real
 * HTTP server on a local port. Most checks compare separate routes to the same snapshot: the Json
 * from snapshotResponse, the text from snapshotText and the fingerprint, which must agree for
 * equal states and differ after a change. The HTTP tests bind a port first, run the listening loop
 * on its own thread, wait until it runs, and at the end stop the server before joining that
 * thread. Queue contents are filled in through queue.Replace or queue.Edit callbacks, not by
 * touching the rows directly.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <thread>

#include "app/http_server.h"
#include "app/router.h"
#include "automation/batch_runner_testing.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

TEST(AppStateTest, LogKeepsTheNewest300Lines) {
  AppState s;
  for (int i = 1; i <= 301; ++i) s.addLog("info", "line %d", i);
  std::vector<LogLine> lines = s.log.Lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front().Message, "line 2");
  EXPECT_EQ(lines.back().Message, "line 301");
  EXPECT_EQ(lines.back().Time.size(), 8u);  // HH:MM:SS
  Json snap = s.snapshotResponse();
  EXPECT_EQ(snap["logs"].size(), 300u);
  EXPECT_EQ(snap["logs"][299]["message"], "line 301");
}

// USERNAME is preferred to USER, surrounding spaces are trimmed, and a blank value counts as not
// set: "  " with USER "clerk8" gives "clerk8". With neither variable the answer is "operator".
TEST(AppStateTest, OperatorComesFromTheEnvironment) {
  struct Case {
    const char* username;
    const char* user;
    const char* want;
  } cases[] = {
      {nullptr, "  clerk7 ", "clerk7"},
      {"  ", "clerk8", "clerk8"},
      {"ANNA", "clerk9", "ANNA"},
      {nullptr, nullptr, "operator"},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so each case sets or clears both variables;
    // otherwise a value from the case before would decide the result.
    c.username ? setenv("USERNAME", c.username, 1) : unsetenv("USERNAME");
    c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
    EXPECT_EQ(resolveDefaultOperator(), c.want);
  }
}

// The key is blanked in the reply while its member stays, so a reader of the snapshot still finds
// "syncKey" under "config".
TEST(AppStateTest, SnapshotHidesTheSyncKeyAndShowsTheMailUrlSetting) {
  AppState s;
  s.settings.EditInMemory([](RunConfig& c) {
    c.SyncKey = "secret-shared-key";
    c.ZimbraURL = "https://mail.city.example";
  });
  Json snap = s.snapshotResponse();
  EXPECT_EQ(snap["config"]["syncKey"], "");
  // Searching the whole text also catches the key if it turns up under some other member, for
  // instance in a log line.
  EXPECT_EQ(DumpJson(snap).find("secret-shared-key"), std::string::npos);
  EXPECT_EQ(snap["zimbra"]["url"], "https://mail.city.example");
  EXPECT_EQ(snap["zimbra"]["connected"], false);
  // The message list is null here, not an empty array; the two are different values to a client.
  EXPECT_TRUE(snap["zimbra"]["messages"].is_null());
  EXPECT_EQ(snap["sync"]["state"], "");
  EXPECT_EQ(snap["parsedScreen"]["coords"]["lookupSvcRow"], 22);
  EXPECT_FALSE(snap["parsedScreen"]["coords"].contains("signOnUserRow"));
}

// The ping answers while another handler holds the state lock.
TEST(AppStateTest, PingAnswersWhileTheStateLockIsHeld) {
  AppState s;
  ConsoleServer srv;
  // Binding comes before InstallRoutes because the routes are given the port number.
  int port = srv.BindAny();
  ASSERT_GT(port, 0);
  InstallRoutes(srv.Http(), s, port);
  std::thread t([&] { srv.Listen(); });
  while (!srv.IsRunning()) std::this_thread::yield();

  // The lock is taken before the second thread starts, so its state request cannot be finished
  // before the ping is sent.
  std::unique_lock<std::mutex> held(s.mu);
  std::thread waiting([&] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/state");  // waits for the lock
    EXPECT_TRUE(r && r->status == 200);
  });
  // The ping needs a client of its own, because the other one is occupied with the request that
  // waits for the lock.
  httplib::Client c("127.0.0.1", port);
  auto ping = c.Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  // The unlock must come before the join: the waiting thread ends only when its request is
  // answered, and that needs the lock.
  held.unlock();
  waiting.join();
  // Listen returns only after Stop, so joining first would wait forever.
  srv.Stop();
  t.join();
}

// The state reply written as text is the snapshot's JSON byte for byte,
// whatever the texts hold.
TEST(AppStateTest, SnapshotTextIsTheSnapshot) {
  AppState s;
  EXPECT_EQ(s.snapshotText(), DumpJson(s.snapshotResponse()));  // lists still null

  // The samples cover what a hand-written JSON writer can get wrong: characters that need escapes,
  // control characters, valid UTF-8 of two, three and four bytes, and bytes that are not valid
  // UTF-8 (a stray byte, a cut sequence, an encoded surrogate, an overlong form). The extras below
  // pick some by index, so the order matters.
  const char* texts[] = {
      "plain",
      "quote \" and \\ backslash",
      "tab\there\nnew line\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
      "bad \xFF byte",
      "cut \xE2\x80",
      "surrogate \xED\xA0\x80",
      "overlong \xC0\xAF",
      "",
  };
  // emplace turns each list from null into an empty array before it is filled; the comparison
  // above covered the null form.
  s.queue.Replace([&texts](QueueContents& q) {
    q.rows.emplace();
    q.skipped.emplace();
    q.sheets.emplace();
    int n = 0;
    for (const char* t : texts) {
      WorkRow r;
      r.ID = "R" + std::to_string(++n);
      r.Meter = t;
      r.Warning = t;
      // The counter mixes the cases: with n from 1 to 9, odd rows carry a message and even ones an
      // empty text, and rows 3, 6 and 9 are selected. The row number is negative to cover the
      // minus sign.
      r.Message = n % 2 ? t : "";
      r.ExcelRow = -n;
      r.Selected = n % 3 == 0;
      q.rows->push_back(r);
      SkippedNote k;
      k.RawValue = t;
      k.Note = t;
      q.skipped->push_back(k);
      SheetProfile p;
      p.SheetName = t;
      p.MonthNote = n % 2 ? t : "";
      p.HasDeviation = n % 2 == 0;
      q.sheets->push_back(p);
    }
  });
  s.addLog("warn", "%s", std::string(texts[3]));
  std::string text = s.snapshotText();
  EXPECT_EQ(text, DumpJson(s.snapshotResponse()));
  // Text and fingerprint taken in one call must equal those of the separate calls, since either
  // way may be used for the same state.
  uint64_t fingerprint = 0;
  EXPECT_EQ(s.snapshotTextAndFingerprint(&fingerprint), text);
  EXPECT_EQ(s.snapshotFingerprint(), fingerprint);

  // Replies to changes: extra members merged by name or added at the end; a
  // member of the snapshot's own name is replaced where it stands.
  Json extras[] = {
      Json{{"warnings", {"a.xlsx: bad", texts[4]}}},
      Json{{"ok", false}, {"error", texts[2]}, {"paused", true}},
      Json{{"ok", true}, {"screen", {{"rows", 24}}}, {"driverName", "tn5250"}},
      Json::object(),
  };
  // The expected texts are built on the Json form, with withKeys for the default placement and by
  // plain assignment for kAtEnd. The empty object checks that no extras leave the snapshot as it
  // is.
  for (const Json& extra : extras) {
    SCOPED_TRACE(DumpJson(extra));
    EXPECT_EQ(s.snapshotText(extra), DumpJson(withKeys(s.snapshotResponse(), extra)));
    Json atEnd = s.snapshotResponse();
    for (const auto& [key, value] : extra.items()) atEnd[key] = value;
    EXPECT_EQ(s.snapshotText(extra, AppState::ExtraMembers::kAtEnd), DumpJson(atEnd));
  }

  s.queue.Edit([](QueueContents& q) { q.rows->back().Status = RowStatus::kUpdated; });
  EXPECT_NE(s.snapshotFingerprint(), fingerprint);
}

// Shortens the table of changes below, where each entry alters one value of the queue.
void edit(AppState& a, const std::function<void(QueueContents&)>& fn) { a.queue.Edit(fn); }

// Any one value of the queue's records or of the rest of the snapshot,
// changed alone, changes the fingerprint; the same state gives the same one.
TEST(AppStateTest, SnapshotFingerprintFollowsEveryValue) {
  AppState s;
  QueueContents base;
  base.rows.emplace();
  base.skipped.emplace();
  base.sheets.emplace();
  // The list is long and most edits hit row 2000, so a fingerprint that looked only at the ends of
  // the list would be found out. Every seventh row has a warning; row 2001 has none, which the
  // "warning" case relies on.
  for (int i = 0; i < 3000; ++i) {
    WorkRow r;
    r.ID = "R" + std::to_string(i);
    r.Key = "route.xlsx|Sheet1|" + std::to_string(i);
    r.Warning = i % 7 ? "" : "Cleaned reading \"1 234\" -> 1234";
    base.rows->push_back(r);
  }
  base.skipped->push_back(SkippedNote{"a.xlsx", "S", 4, "DEVIATION", "01", "M1", "x", "note"});
  base.sheets->push_back(
      SheetProfile{"a.xlsx", "S", 9, 5, "K", "L", "", "", "header", 3, 1, true, ""});
  s.queue.Replace([&base](QueueContents& q) { q = base; });
  const uint64_t before = s.snapshotFingerprint();
  // Asked twice without a change, the fingerprint must stay the same, or the comparisons below
  // would mean nothing.
  EXPECT_EQ(s.snapshotFingerprint(), before);

  // Declared outside the loop so that a run started by a change is still going when the
  // fingerprint is taken after the change returns.
  std::unique_ptr<testing::HeldRun> held;  // a run the change starts
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
  } cases[] = {
      {"id",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).ID = "R2000x"; }); }},
      {"key", [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).Key += "|"; }); }},
      {"fileName",
       [](AppState& a) {
         edit(a, [](QueueContents& q) { q.rows->at(2000).FileName = "b.xlsx"; });
       }},
      {"sheetName",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).SheetName = "S2"; }); }},
      {"excelRow",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).ExcelRow = 1; }); }},
      {"section",
       [](AppState& a) {
         edit(a, [](QueueContents& q) { q.rows->at(2000).Section = "INTERIM"; });
       }},
      {"service",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).Service = "0123"; }); }},
      {"meter",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).Meter = "AB1"; }); }},
      {"newReading",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).NewReading = "7"; }); }},
      {"reason",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).Reason = "07"; }); }},
      {"month",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).Month = "202503"; }); }},
      {"blankReason",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).BlankReason = true; }); }},
      {"warning",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2001).Warning = "w"; }); }},
      {"selected",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).Selected = false; }); }},
      {"status",
       [](AppState& a) {
         edit(a, [](QueueContents& q) { q.rows->at(2000).Status = RowStatus::kUpdated; });
       }},
      {"message",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).Message = "m"; }); }},
      {"beforeScreen",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->at(2000).BeforeScreen = "s"; }); }},
      {"one row fewer", [](AppState& a) { edit(a, [](QueueContents& q) { q.rows->pop_back(); }); }},
      {"rows swapped",
       [](AppState& a) {
         // Rows 0 and 7 both carry the warning, so they differ only in ID and Key, and the order
         // of otherwise equal rows is what gets tested.
         edit(a, [](QueueContents& q) { std::swap(q.rows->at(0), q.rows->at(7)); });
       }},
      {"no rows", [](AppState& a) { edit(a, [](QueueContents& q) { q.rows.reset(); }); }},
      {"skipped note",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.skipped->at(0).Note = "other"; }); }},
      {"skipped row",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.skipped->at(0).ExcelRow = 5; }); }},
      {"sheet column",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.sheets->at(0).ReasonCol = "M"; }); }},
      {"sheet month note",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.sheets->at(0).MonthNote = "n"; }); }},
      {"sheet count",
       [](AppState& a) { edit(a, [](QueueContents& q) { q.sheets->at(0).RowCount = 4; }); }},
      {"no sheets", [](AppState& a) { edit(a, [](QueueContents& q) { q.sheets.reset(); }); }},
      {"log line", [](AppState& a) { a.addLog("info", "row done"); }},
      {"running",
       [&held](AppState& a) {
         held = std::make_unique<testing::HeldRun>(&a.runner, a.session.get());
       }},
      {"paused",
       [&held](AppState& a) {
         held = std::make_unique<testing::HeldRun>(&a.runner, a.session.get());
         EXPECT_TRUE(a.runner->TogglePause());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh state, so changes cannot add up or cancel out.
    AppState t;
    t.queue.Replace([&base](QueueContents& q) { q = base; });
    // Log lines carry a time, so the lines are copied from s instead of being written again, which
    // could give another fingerprint.
    t.log.Replace(s.log.Lines());
    // If the starting states differed already, a difference after the change would prove nothing.
    ASSERT_EQ(t.snapshotFingerprint(), before);
    std::string text = t.snapshotText();
    c.change(t);
    uint64_t fingerprint = 0;
    EXPECT_NE(t.snapshotTextAndFingerprint(&fingerprint), text);
    EXPECT_NE(fingerprint, before);
    EXPECT_EQ(t.snapshotFingerprint(), fingerprint);
    // The held run points into t, so it has to end before t is destroyed at the end of this pass.
    held.reset();
  }
}

// "/api/state" carries an ETag; asked with it, an unchanged state answers
// 304 without a body, a changed one the new snapshot.
TEST(AppStateTest, StateReplyETag) {
  // Here the routes are dispatched from a bare httplib server through one catch-all pattern, so
  // the reply comes from the route table without ConsoleServer.
  AppState s;
  auto routes = Routes(s);
  httplib::Server srv;
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  srv.Get("(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    dispatch(routes, port, req, res);
  });
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  httplib::Client c("127.0.0.1", port);

  auto first = c.Get("/api/state");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  std::string tag = first->get_header_value("ETag");
  EXPECT_EQ(tag.size(), 18u);
  // The body is the snapshot text and a closing newline.
  EXPECT_EQ(first->body, s.snapshotText() + "\n");

  auto same = c.Get("/api/state", {{"If-None-Match", tag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  EXPECT_EQ(same->get_header_value("ETag"), tag);

  // One log line is enough to make the old tag stale.
  s.addLog("info", "something happened");
  auto changed = c.Get("/api/state", {{"If-None-Match", tag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), tag);
  EXPECT_NE(changed->body.find("something happened"), std::string::npos);
  srv.stop();
  t.join();
}

// The name is never empty. Where the platform reports a host name it must be that one unchanged;
// where it reports none, only non-emptiness is checked.
TEST(AppStateTest, MachineNameFallsBackToWorkstation) {
  std::string name = resolveMachineName();
  EXPECT_FALSE(name.empty());
  auto host = platform::HostName();
  if (host && !host->empty()) {
    EXPECT_EQ(name, *host);
  }
}

}  // namespace
}  // namespace tarvo
