/*
 * Checks the text helpers on tables of inputs and single calls, with most weight on where trimming
 * must stop and which spellings of an address count as loopback.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(TextTest, TrimSpaceRemovesUnicodeBlanks) {
  // Some literals below are split in two because a hex escape takes every hex digit after it:
  // "\xA0" followed directly by 1234 would be read as one escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  abc \t\n", "abc"},
      {"\xC2\xA0"
       "1234\xC2\xA0",
       "1234"},  // no-break space
      {"\xE2\x80\xAF"
       "x\xE3\x80\x80",
       "x"},  // narrow no-break, ideographic
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", ""},
      {" \xC2", "\xC2"},  // torn sequence is kept
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpaceCopy(c.in), c.want) << c.in;
}

TEST(TextTest, NonEmptyAndCase) {
  EXPECT_EQ(NonEmpty("  x ", "fb"), "x");
  // The fallback comes back with its own blanks; only value is trimmed.
  EXPECT_EQ(NonEmpty("   ", " fb "), " fb ");
  EXPECT_TRUE(EqualsIgnoreCase("HaCl", "hacl"));
  EXPECT_TRUE(ContainsIgnoreCase("Display Program Messages", "PROGRAM"));
  EXPECT_EQ(Split("a||b", '|'), (std::vector<std::string>{"a", "", "b"}));
}

TEST(TextTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},  {"LocalHost", true},          {"::1", true},
      {"[::1]", true},      {"127.0.0.1", true},          {"127.255.3.4", true},
      {"128.0.0.1", false}, {"127.0.0.1.evil", false},    {"127.0.0", false},
      {"127.1", false},     {"0127.0.0.1", false},        {"127.0.0.256", false},
      {"", false},          {"localhost.example", false}, {"1270.0.0.1", false},
  };
  // The host is printed on failure, since the loop would not otherwise tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace tarvo
