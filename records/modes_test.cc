/*
 * Checks the mode texts and their parsers against tables. Driver and sync rows pair an input with
 * the text its parsed mode should have, so aliases and fallbacks pass through both the parser and
 * the text function. Run-mode rows hold an optional instead, because that parser can refuse a
 * text.
 */
#include "records/modes.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ModesTest, DriverMode) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"tn5250", "tn5250"},
      {"TN5250", "tn5250"},
      {" direct ", "tn5250"},
      {"5250", "tn5250"},
      {"ehllapi", "ehllapi"},
      {"EHLLAPI", "ehllapi"},
      {"com", "com"},
      {"hacl", "com"},
      {"HACL", "com"},
      {"sendinput", "sendinput"},
      {"SendInput", "sendinput"},
      {"mock", "mock"},
      {"auto", "auto"},
      {"", "auto"},
      {"telnet", "auto"},
      {"tn 5250", "auto"},
  };
  for (const auto& c : cases) {
    DriverMode m = ParseDriverMode(c.text);
    EXPECT_EQ(DriverModeText(m), c.want) << c.text;
    // A mode's own text must parse back to that mode, even when the input was an alias: "hacl" is
    // written as "com", which gives kHACLCOM again.
    EXPECT_EQ(ParseDriverMode(DriverModeText(m)), m) << c.text;
  }
}

TEST(ModesTest, SyncMode) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"cloud", "cloud"},  {"folder", "folder"}, {"LAN", "folder"},
      {" lan ", "folder"}, {"local", "local"},   {"off", "local"},
      {"OFF", "local"},    {"", "cloud"},        {"nas", "cloud"},
  };
  for (const auto& c : cases) {
    SyncMode m = ParseSyncMode(c.text);
    EXPECT_EQ(SyncModeText(m), c.want) << c.text;
    EXPECT_EQ(ParseSyncMode(SyncModeText(m)), m) << c.text;
  }
}

// Capitals, a hyphen or one leading space are each enough for a refusal.
TEST(ModesTest, RunMode) {
  struct Case {
    const char* text;
    std::optional<RunMode> want;
  } cases[] = {
      {"live", RunMode::kLive}, {"dry_run", RunMode::kDryRun}, {"fill_pause", RunMode::kFillPause},
      {"LIVE", std::nullopt},   {"dry-run", std::nullopt},     {"", std::nullopt},
      {" live", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRunMode(c.text), c.want) << c.text;
    // Refused rows have no mode to turn back into text, and an empty optional must not be
    // dereferenced.
    if (c.want) {
      EXPECT_EQ(RunModeText(*c.want), c.text);
    }
  }
}

}  // namespace
}  // namespace tarvo
