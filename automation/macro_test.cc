/*
 * Runs macro lines through the parser and key strings through the masking, comparing whole
 * results, so that the fields a step does not use are checked to keep their defaults.
 */
#include "automation/macro.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// The twenty-digit wait overflows long long and must still give the upper limit, not the 250 of
// unreadable text.
TEST(MacroTest, Steps) {
  struct Case {
    const char* line;
    MacroStep::Kind kind;
    int pauseMs;
    const char* keys;
  } cases[] = {
      {"", MacroStep::kSkip, 0, ""},
      {"   ", MacroStep::kSkip, 0, ""},
      {"  # go to the menu", MacroStep::kSkip, 0, ""},
      {"// comment", MacroStep::kSkip, 0, ""},
      {"wait 1500", MacroStep::kPause, 1500, ""},
      {"WAIT 10", MacroStep::kPause, 250, ""},
      {"WAIT soon", MacroStep::kPause, 250, ""},
      {"WAIT 60000", MacroStep::kPause, 10000, ""},
      {"WAIT 99999999999999999999", MacroStep::kPause, 10000, ""},
      {"WAIT", MacroStep::kKeys, 0, "WAIT"},
      {"  CALL QR417K[enter] ", MacroStep::kKeys, 0, "CALL QR417K[enter]"},
  };
  for (const auto& c : cases) {
    MacroStep s = ParseMacroStep(c.line);
    EXPECT_EQ(s.kind, c.kind) << c.line;
    EXPECT_EQ(s.pauseMs, c.pauseMs) << c.line;
    EXPECT_EQ(s.keys, c.keys) << c.line;
  }
}

// Each character outside a tag gives one asterisk, so the output keeps the input's length:
// "DEMO5250" becomes eight.
TEST(MacroTest, MaskKeepsTagsOnly) {
  EXPECT_EQ(MaskKeys("secret[enter]"), "******[enter]");
  EXPECT_EQ(MaskKeys("[eraseeof]DEMO5250[tab]x"), "[eraseeof]********[tab]*");
  EXPECT_EQ(MaskKeys("a[b"), "***");
}

}  // namespace
}  // namespace tarvo
