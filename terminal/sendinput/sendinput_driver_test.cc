#include "terminal/sendinput/sendinput_driver.h"

#include <gtest/gtest.h>

#include "automation/row_execution.h"
#include "platform/recording_desktop.h"
#include "tools/hostsim/hostsim_testing.h"

namespace tarvo {
namespace {

using hostsim::testing::FakeClock;
using platform::RecordingDesktop;

TEST(SendInputTest, FindSessionWindow) {
  struct Case {
    std::vector<std::string> titles;
    bool visible;
    std::string letter, want;
  } cases[] = {
      {{"SESSION A - [24 x 80]"}, true, "A", "SESSION A - [24 x 80]"},
      {{"session a"}, true, "A", "session a"},
      {{"IBM Personal Communications - Session A - [24 x 80]"},
       true,
       "A",
       "IBM Personal Communications - Session A - [24 x 80]"},
      {{"IBM Personal Communications - Session A"}, true, "A", ""},
      {{"Session B - [24 x 80]"}, true, "A", ""},
      {{"Session A - [24 x 80]"}, false, "A", ""},
      {{"", "Notes", "Session A - [24 x 80]", "Session A - second"},
       true,
       "A",
       "Session A - [24 x 80]"},
  };
  for (const auto& c : cases) {
    RecordingDesktop desk;
    for (const auto& t : c.titles) desk.AddWindow(t, c.visible);
    auto [w, title] = findSessionWindow(desk, c.letter);
    EXPECT_EQ(title, c.want) << c.titles.back();
    EXPECT_EQ(w != 0, !c.want.empty()) << c.titles.back();
  }
  RecordingDesktop none;
  SendInputDriver d(SendInputOptions{&none});
  EXPECT_EQ(d.Connect("A").message(), "no visible window matching 'Session A' found");
}

// Key-down events as "at what", for the window that received them.
std::vector<std::string> keyTimeline(RecordingDesktop& desk, platform::WindowHandle w) {
  std::vector<std::string> out;
  for (const auto& e : desk.Events()) {
    if (e.what.find(" up") != std::string::npos) continue;
    if (e.what.rfind("send ", 0) == 0) {
      EXPECT_EQ(e.what, "send 2");
      continue;
    }
    EXPECT_EQ(e.window, w) << e.what;
    out.push_back(std::to_string(e.atMs) + " " + e.what);
  }
  return out;
}

TEST(SendInputTest, KeysTyped) {
  struct Case {
    std::string keys;
    std::vector<std::string> want;
  } cases[] = {
      {"1234[fldext]",
       {"0 show 9", "0 front", "40 char 1", "58 char 2", "76 char 3", "94 char 4", "112 key 6B"}},
      {"[pf7]", {"0 show 9", "0 front"}},
      {"[ENTER][tab][pf3][pf12][reset][field+][eraseeof][clear]",
       {"0 show 9", "0 front", "40 key 0D", "65 key 09", "90 key 72", "115 key 7B", "140 key 11",
        "165 key 6B", "190 key 23"}},
      {"a[b", {"0 show 9", "0 front", "40 char a", "58 char [", "76 char b"}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    RecordingDesktop desk(&clock);
    auto w = desk.AddWindow("Session A - [24 x 80]", true, /*minimized=*/true);
    SendInputDriver d(SendInputOptions{&desk, &clock});
    ASSERT_TRUE(d.Connect("a").ok());
    ASSERT_TRUE(d.SendKeys(c.keys).ok());
    EXPECT_EQ(keyTimeline(desk, w), c.want) << c.keys;
    EXPECT_FALSE(desk.Minimized(w)) << c.keys;
    EXPECT_EQ(desk.Foreground(), w);
  }
}

TEST(SendInputTest, EscapeHeldStopsBeforeTheNextKey) {
  FakeClock clock;
  RecordingDesktop desk(&clock);
  auto w = desk.AddWindow("Session A");
  SendInputDriver d(SendInputOptions{&desk, &clock});
  ASSERT_TRUE(d.Connect("A").ok());
  desk.SetKeyHeld(platform::kVkEscape, true);
  EXPECT_EQ(d.SendKeys("12[enter]").message(), "aborted by ESC key");
  EXPECT_EQ(keyTimeline(desk, w), (std::vector<std::string>{"0 show 9", "0 front"}));
}

TEST(SendInputTest, ScreenCursorAndWait) {
  FakeClock clock;
  RecordingDesktop desk(&clock);
  auto w = desk.AddWindow("Session A - [24 x 80]", true, true);
  SendInputDriver d(SendInputOptions{&desk, &clock});
  ScreenSnapshot s;
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_FALSE(s.Connected);
  ASSERT_TRUE(d.Connect("A").ok());
  EXPECT_EQ(d.Name(), "Win32 SendInput (Session A - [24 x 80])");
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Session, "A");
  EXPECT_EQ(s.Error,
            "Win32 SendInput fallback cannot read 24x80 terminal text; switch to Auto/EHLLAPI/COM "
            "for verified screen reads.");
  EXPECT_TRUE(s.Lines[0].empty());
  EXPECT_TRUE(d.SetCursor(5, 5).ok());
  EXPECT_FALSE(desk.Minimized(w));
  EXPECT_TRUE(d.WaitReady(10).ok());
  EXPECT_EQ(keyTimeline(desk, w), (std::vector<std::string>{"0 show 9", "0 front"}));
  EXPECT_EQ(clock.Steady().time_since_epoch(), std::chrono::milliseconds(60 + 350));
  EXPECT_TRUE(d.Close().ok());
  EXPECT_TRUE(d.Close().ok());
}

// Blind entry of a whole row: which keys reach the session window, and when.
TEST(SendInputTest, BlindRowTimeline) {
  struct Case {
    int stepDelay;
    RunMode mode;
    RowStatus status;
    std::vector<std::string> want;
  } cases[] = {
      {180,
       RunMode::kLive,
       RowStatus::kUpdated,
       {"0 show 9",    "0 front",    "40 char 0",   "58 char 1",   "76 char 0",
        "94 char 0",   "112 char W", "130 char 1",  "148 key 0D",   // lookup, then 2 x 250
        "673 show 9",  "673 front",  "713 char 5",  "731 key 6B",   // reading, then 250
        "1006 show 9", "1006 front", "1046 char 0", "1064 char 1",  // reason, then 250
        "1332 show 9", "1332 front", "1372 key 0D",                 // commit, then 500
        "1897 show 9", "1897 front", "1937 key 0D"}},               // continue
      {400,
       RunMode::kLive,
       RowStatus::kUpdated,
       {"0 show 9",    "0 front",     "40 char 0",   "58 char 1",   "76 char 0",   "94 char 0",
        "112 char W",  "130 char 1",  "148 key 0D",  "973 show 9",  "973 front",   "1013 char 5",
        "1031 key 6B", "1456 show 9", "1456 front",  "1496 char 0", "1514 char 1", "1932 show 9",
        "1932 front",  "1972 key 0D", "2797 show 9", "2797 front",  "2837 key 0D"}},
      {180,
       RunMode::kFillPause,
       RowStatus::kReadyConfirm,
       {"0 show 9", "0 front", "40 char 0", "58 char 1", "76 char 0", "94 char 0", "112 char W",
        "130 char 1", "148 key 0D", "673 show 9", "673 front", "713 char 5", "731 key 6B",
        "1006 show 9", "1006 front", "1046 char 0", "1064 char 1"}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    RecordingDesktop desk(&clock);
    desk.AddWindow("Notes");
    auto w = desk.AddWindow("Session A - [24 x 80]");
    SendInputDriver d(SendInputOptions{&desk, &clock});
    ASSERT_TRUE(d.Connect("A").ok());
    WorkRow r;
    r.ID = "R0001";
    r.Service = "0100";
    r.Meter = "W1";
    r.NewReading = "5";
    r.Reason = "01";
    RowSettings cfg;
    cfg.StepDelayMs = c.stepDelay;
    RowHooks h;
    h.clock = &clock;
    h.escDown = [&desk] {
      return (desk.KeyState(platform::kVkEscape) & platform::kKeyHeldBit) != 0;
    };
    RowOutcome o = ExecuteQR417KRow(&d, r, cfg, c.mode, h);
    EXPECT_EQ(o.Status, c.status) << c.stepDelay << " " << RunModeText(c.mode) << ": " << o.Message;
    EXPECT_EQ(keyTimeline(desk, w), c.want) << c.stepDelay << " " << RunModeText(c.mode);
  }
}

}  // namespace
}  // namespace tarvo
