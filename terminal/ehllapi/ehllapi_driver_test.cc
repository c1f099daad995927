#include "terminal/ehllapi/ehllapi_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "terminal/tn5250/sim_host_testing.h"
#include "testing/fake_clock.h"
#include "testing/temp_folder.h"

namespace tarvo {
namespace {

using testing::FakeClock;

TEST(EHLLAPIKeysTest, TranslateToEHLLAPI) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[enter]", "@E"},
      {"Pay@Home[fldext]", "Pay@@Home@A@E"},
      {"[PF13]", "@d"},
      {"[pf1][pf9][pf10][pf24]", "@1@9@a@o"},
      {"[sysreq]", "[sysreq]"},
      {"[SysReq]", "[sysreq]"},
      {"[foo", "[foo"},
      {"[pf25][pf0]", "[pf25][pf0]"},
      {"[pf01][pfx][pf]", "[pf01][pfx][pf]"},
      {"[erinp][field+][eraseeof][reset]", "@A@F@A@+@F@R"},
      {"[pgup][rollup][pgdn][rolldown]", "@u@u@v@v"},
      {"[tab][backtab][home][up][down][left][right][delete][backspace][clear]",
       "@T@B@0@U@V@L@Z@D@<@C"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateToEHLLAPI(c.in), c.want) << c.in;
}

TEST(EHLLAPIKeysTest, CandidatesStartWithTheBareNames) {
  auto c = findEHLLAPICandidates();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0], "PCSHLL32.dll");
  EXPECT_EQ(c[1], "EHLAPI32.dll");
}

// The fake library's switches are environment variables; each test sets
// what it needs and the fixture clears them.
class EHLLAPIFake : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = tmp_.Join("calls.log");
    setenv("TARVO_FAKE_HLLAPI_LOG", log_.c_str(), 1);
    unsetenv("TARVO_FAKE_HLLAPI_RC");
    setenv("TARVO_FAKE_PCOMM_SESSIONS", "A", 1);
  }
  void TearDown() override {
    unsetenv("TARVO_FAKE_HLLAPI_RC");
    unsetenv("TARVO_FAKE_HLLAPI_LOG");
  }
  void startHost(const std::string& meters = "[]") {
    host_ = testing::SimHost::Start(meters);
    ASSERT_TRUE(host_->error().empty()) << host_->error();
    std::string hp = "127.0.0.1:" + std::to_string(host_->port());
    setenv("TARVO_FAKE_PCOMM_HOST", hp.c_str(), 1);
  }
  // With the test's clock, or (where the host takes real time to answer)
  // the real one.
  std::unique_ptr<EHLLAPIDriver> driver(bool realClock = false) {
    EHLLAPIOptions o;
    o.candidates = {TARVO_FAKE_HLLAPI};
    o.clock = realClock ? &Clock::Real() : &clock_;
    o.escDown = [this] { return esc_; };
    return std::make_unique<EHLLAPIDriver>(o);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  testing::TempFolder tmp_{"hll"};
  std::string log_;
  std::unique_ptr<testing::SimHost> host_;
  FakeClock clock_;
  bool esc_ = false;
};

// A log line reads: function, data, length in, position in -> length out, return code. The
// parameter string is 12 characters long, hence the 12. The single function 2 line shows that the
// second Close does not call the library again.
TEST_F(EHLLAPIFake, ConnectSetsParametersAndCloseDisconnects) {
  startHost();
  auto d = driver();
  ASSERT_TRUE(d->Connect("A").ok());
  EXPECT_EQ(d->Name(), "IBM EHLLAPI (PCSHLL32.dll)");
  (void)d->Close();
  (void)d->Close();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "1 \"A\" 1 0 -> 1 0",
                         "9 \"NWAIT,STRLEN\" 12 0 -> 12 0",
                         "2 \"\" 0 0 -> 0 0",
                     }));
  EXPECT_EQ(d->SendKeys("x").message(), "EHLLAPI not connected");
}

// Codes 4 and 5 from function 1 still count as connected, and the screen can then be read. Session
// B fails with 1 because only A is started. A candidate without the export is passed over when a
// later one works; its error is reported when it is the last.
TEST_F(EHLLAPIFake, ConnectReturnCodes) {
  startHost();
  struct Case {
    std::string rc, sessions, letter;
    std::vector<std::string> candidates;
    std::string err;
  } cases[] = {
      {"", "A", "A", {TARVO_FAKE_HLLAPI}, ""},
      {"1=4", "A", "A", {TARVO_FAKE_HLLAPI}, ""},
      {"1=5", "A", "A", {TARVO_FAKE_HLLAPI}, ""},
      {"",
       "A",
       "B",
       {TARVO_FAKE_HLLAPI},
       std::string(TARVO_FAKE_HLLAPI) + " connect session B returned rc=1"},
      {"1=11",
       "A",
       "A",
       {TARVO_FAKE_HLLAPI},
       std::string(TARVO_FAKE_HLLAPI) + " connect session A returned rc=11"},
      {"", "A", "A", {TARVO_FAKE_NOEXPORT, TARVO_FAKE_HLLAPI}, ""},
      {"",
       "A",
       "A",
       {TARVO_FAKE_NOEXPORT},
       std::string("hllapi export not found in ") + TARVO_FAKE_NOEXPORT},
      {"", "A", "A", {}, "PCSHLL32.dll / EHLAPI32.dll not found"},
  };
  for (const auto& c : cases) {
    setenv("TARVO_FAKE_HLLAPI_RC", c.rc.c_str(), 1);
    setenv("TARVO_FAKE_PCOMM_SESSIONS", c.sessions.c_str(), 1);
    EHLLAPIOptions o;
    o.candidates = c.candidates;
    // An empty list would make the driver search the machine for an installed library, so a path
    // that cannot exist takes its place. The row is then judged by that path appearing in the
    // message, not by err.
    if (c.candidates.empty()) o.candidates = {"/nonexistent/PCSHLL32.dll"};
    EHLLAPIDriver d(o);
    Status st = d.Connect(c.letter);
    if (c.candidates.empty()) {
      // A candidate that cannot be loaded reports the loader's own text.
      EXPECT_NE(st.message().find("/nonexistent/PCSHLL32.dll"), std::string::npos) << st.message();
      continue;
    }
    EXPECT_EQ(st.message(), c.err) << c.rc << " " << c.letter;
    if (st.ok()) {
      ScreenSnapshot s;
      EXPECT_TRUE(d.ReadScreen(&s).ok()) << c.rc;
    } else {
      ScreenSnapshot s;
      EXPECT_EQ(d.ReadScreen(&s).message(), "EHLLAPI not connected") << c.rc;
    }
    (void)d.Close();
  }
}

TEST_F(EHLLAPIFake, ReadScreenGivesTextCursorAndFields) {
  startHost();
  auto d = driver();
  ASSERT_TRUE(d->Connect("A").ok());
  ScreenSnapshot s;
  ASSERT_TRUE(d->ReadScreen(&s).ok());
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.DriverName, "IBM EHLLAPI (PCSHLL32.dll)");
  EXPECT_EQ(s.Session, "A");
  // 24 rows of 80 columns make 1920 characters, so every line below is exactly 80 long.
  EXPECT_EQ(s.Raw.size(), 1920u);
  EXPECT_NE(s.Raw.find("Sign On"), std::string::npos);
  for (const auto& l : s.Lines) EXPECT_EQ(l.size(), 80u);
  // The sign-on screen's user, password and program fields.
  ASSERT_EQ(s.Fields.size(), 5u);
  EXPECT_EQ(s.Fields[0].Row, 6);
  EXPECT_EQ(s.Fields[0].Col, 53);
  EXPECT_GT(s.Fields[0].Len, 0);
  EXPECT_EQ(s.Fields[0].Text, "");
  EXPECT_EQ(s.CursorRow, 6);
  EXPECT_EQ(s.CursorCol, 53);
  // Function 8 hands over characters only, so the snapshot carries no cell attributes.
  EXPECT_TRUE(s.CellAttrs[0].empty());
  EXPECT_FALSE(s.KeyboardLocked);
}

// Which codes count as success depends on the function: 4 and 5 are accepted for reading and
// typing, only 5 ends a wait early, and setting the cursor tolerates neither. The SendKeys error
// quotes the translated string, so "DEMO@1[tab]" appears as "DEMO@@1@T".
TEST_F(EHLLAPIFake, FunctionReturnCodes) {
  startHost();
  struct Case {
    std::string rc;
    std::string op;  // read, keys, cursor, wait
    std::string err;
  } cases[] = {
      {"8=4", "read", ""},
      {"8=5", "read", ""},
      {"8=9", "read", "EHLLAPI ReadScreen rc=9"},
      {"8=1", "read", "EHLLAPI ReadScreen rc=1"},
      {"3=4", "keys", ""},
      {"3=5", "keys", ""},
      {"3=2", "keys", "EHLLAPI SendKeys(\"DEMO@@1@T\") rc=2"},
      {"40=7", "cursor", "EHLLAPI SetCursor(6,53) rc=7"},
      {"40=4", "cursor", "EHLLAPI SetCursor(6,53) rc=4"},
      {"4=4", "wait", "host input ready timeout (last rc=4)"},
      {"4=5", "wait", ""},
      {"4=9", "wait", "host input ready timeout (last rc=9)"},
  };
  for (const auto& c : cases) {
    auto d = driver();
    ASSERT_TRUE(d->Connect("A").ok()) << c.rc;
    setenv("TARVO_FAKE_HLLAPI_RC", c.rc.c_str(), 1);
    Status st;
    if (c.op == "read") {
      ScreenSnapshot s;
      st = d->ReadScreen(&s);
      if (!st.ok()) {
        // A failed read must not leave a snapshot that looks like a live screen.
        EXPECT_FALSE(s.Connected) << c.rc;
      }
    } else if (c.op == "keys") {
      st = d->SendKeys("DEMO@1[tab]");
    } else if (c.op == "cursor") {
      st = d->SetCursor(6, 53);
    } else {
      // Runs on the fake clock, so the time-out costs no real time.
      st = d->WaitReady(200);
    }
    EXPECT_EQ(st.message(), c.err) << c.rc;
    unsetenv("TARVO_FAKE_HLLAPI_RC");
    (void)d->Close();
  }
}

// The screen text is enough for a read to succeed. Without the cursor query the position falls
// back to 1,1; without field positions the list is empty; without field lengths the fields remain
// but have length 0.
TEST_F(EHLLAPIFake, CursorAndFieldFailuresDegrade) {
  startHost();
  struct Case {
    std::string rc;
    int row, col;
    size_t fields;
    int firstLen;
  } cases[] = {
      {"7=9", 1, 1, 5, 10},
      {"31=24", 6, 53, 0, 0},
      {"32=24", 6, 53, 5, 0},
  };
  for (const auto& c : cases) {
    auto d = driver();
    ASSERT_TRUE(d->Connect("A").ok());
    setenv("TARVO_FAKE_HLLAPI_RC", c.rc.c_str(), 1);
    ScreenSnapshot s;
    ASSERT_TRUE(d->ReadScreen(&s).ok()) << c.rc;
    EXPECT_EQ(s.CursorRow, c.row) << c.rc;
    EXPECT_EQ(s.CursorCol, c.col) << c.rc;
    EXPECT_EQ(s.Fields.size(), c.fields) << c.rc;
    if (!s.Fields.empty()) {
      EXPECT_EQ(s.Fields[0].Len, c.firstLen) << c.rc;
    }
    // The JSON form leaves the key out when there are no fields, instead of writing an empty
    // array.
    EXPECT_EQ(ScreenSnapshotToJson(s).contains("fields"), c.fields > 0) << c.rc;
    unsetenv("TARVO_FAKE_HLLAPI_RC");
    (void)d->Close();
  }
}

TEST_F(EHLLAPIFake, WaitReadyPollsUntilTheDeadline) {
  startHost();
  auto d = driver();
  ASSERT_TRUE(d->Connect("A").ok());
  setenv("TARVO_FAKE_HLLAPI_RC", "4=4", 1);
  auto before = clock_.Steady();
  EXPECT_EQ(d->WaitReady(100).message(), "host input ready timeout (last rc=4)");
  // Polls at 0, 45, 90 and 135 ms: the fourth is past the deadline.
  EXPECT_EQ(clock_.Steady() - before, std::chrono::milliseconds(135));
  before = clock_.Steady();
  EXPECT_EQ(d->WaitReady(0).message(), "host input ready timeout (last rc=4)");
  EXPECT_EQ(clock_.Steady() - before, std::chrono::milliseconds(0));
  // The keyboard wait asks the emulator the same way; 0 is the default wait.
  before = clock_.Steady();
  EXPECT_EQ(d->WaitUnlocked(0).message(), "host input ready timeout (last rc=4)");
  EXPECT_EQ(clock_.Steady() - before, std::chrono::milliseconds(6030));
  unsetenv("TARVO_FAKE_HLLAPI_RC");
  EXPECT_TRUE(d->WaitReady(0).ok());
  EXPECT_TRUE(d->WaitUnlocked(0).ok());
}

// The driver releases its mutex between polls, so a read from another thread gets in while the
// wait is still running. Three log lines mean connect, parameters and the first poll, which is how
// the test knows the waiter has started.
TEST_F(EHLLAPIFake, ReadScreenInterleavesWithAWait) {
  startHost();
  auto d = driver(/*realClock=*/true);
  ASSERT_TRUE(d->Connect("A").ok());
  setenv("TARVO_FAKE_HLLAPI_RC", "4=4", 1);
  std::atomic<bool> waitDone{false};
  std::thread waiter([&] {
    EXPECT_EQ(d->WaitReady(3000).message(), "host input ready timeout (last rc=4)");
    waitDone = true;
  });
  // Wait until the waiter has polled at least once.
  for (int i = 0; i < 1000 && calls().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ScreenSnapshot s;
  EXPECT_TRUE(d->ReadScreen(&s).ok());
  EXPECT_FALSE(waitDone.load()) << "the read had to wait for the whole WaitReady";
  waiter.join();
  // Cleared only after the join: any earlier and the waiter's next poll could answer 0 and end the
  // wait with success.
  unsetenv("TARVO_FAKE_HLLAPI_RC");
}

TEST_F(EHLLAPIFake, EscapeHeldStopsTheWaitBeforeThePoll) {
  startHost();
  auto d = driver();
  ASSERT_TRUE(d->Connect("A").ok());
  // Drops the lines written by Connect, so an empty log proves that the ESC check came before the
  // first poll.
  std::filesystem::remove(log_);
  esc_ = true;
  EXPECT_EQ(d->WaitReady(5000).message(), "aborted by ESC key");
  EXPECT_TRUE(calls().empty());
}

TEST_F(EHLLAPIFake, SignOnThroughMnemonics) {
  startHost();
  auto d = driver(/*realClock=*/true);
  ASSERT_TRUE(d->Connect("A").ok());
  ASSERT_TRUE(d->SetCursor(6, 53).ok());
  ASSERT_TRUE(d->SendKeys("DEMO").ok());
  ASSERT_TRUE(d->SetCursor(7, 53).ok());
  ASSERT_TRUE(d->SendKeys("DEMO5250").ok());
  ASSERT_TRUE(d->SetCursor(8, 53).ok());
  ASSERT_TRUE(d->SendKeys("QR417K[enter]").ok());
  // Enter starts a round trip to the host; a read made at once could still show the sign-on
  // screen.
  ASSERT_TRUE(d->WaitReady(3000).ok());
  ScreenSnapshot s;
  ASSERT_TRUE(d->ReadScreen(&s).ok());
  EXPECT_NE(s.Raw.find("QR417K"), std::string::npos) << s.Raw;
}

}  // namespace
}  // namespace tarvo
