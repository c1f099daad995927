#include "terminal/sendinput/sendinput_driver.h"

#include <gtest/gtest.h>

#include "platform/recording_desktop.h"
#include "platform/recording_desktop_testing.h"
#include "testing/fake_clock.h"

namespace tarvo {
namespace {

using platform::RecordingDesktop;
using platform::testing::KeyTimeline;
using testing::FakeClock;

// A title that starts with "session a" needs nothing more, while one with the session name further
// in must also contain "24 x 80". Hidden windows do not count. In the last case an empty title and
// "Notes" are passed over, and the first of two matching windows wins.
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
    // The title must come back as the window had it; lower-casing is for the comparison alone.
    auto [w, title] = findSessionWindow(desk, c.letter);
    EXPECT_EQ(title, c.want) << c.titles.back();
    EXPECT_EQ(w != 0, !c.want.empty()) << c.titles.back();
  }
  RecordingDesktop none;
  SendInputDriver d(SendInputOptions{&none});
  EXPECT_EQ(d.Connect("A").message(), "no visible window matching 'Session A' found");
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
    EXPECT_EQ(KeyTimeline(desk, w), c.want) << c.keys;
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
  EXPECT_EQ(KeyTimeline(desk, w), (std::vector<std::string>{"0 show 9", "0 front"}));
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
  EXPECT_EQ(KeyTimeline(desk, w), (std::vector<std::string>{"0 show 9", "0 front"}));
  EXPECT_EQ(clock.Steady().time_since_epoch(), std::chrono::milliseconds(60 + 350));
  EXPECT_TRUE(d.Close().ok());
  EXPECT_TRUE(d.Close().ok());
}

}  // namespace
}  // namespace tarvo
