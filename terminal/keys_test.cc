#include "terminal/keys.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// The angle brackets tell a tag from the same characters taken one by one: "[x]]" gives "<[x]>]",
// while an unclosed "a[b" comes back unchanged.
std::string render(const std::vector<KeyToken>& toks) {
  std::string out;
  for (const auto& t : toks) {
    if (t.IsTag) {
      out += "<" + t.Tag + ">";
    } else {
      out.push_back(t.Ch);
    }
  }
  return out;
}

TEST(KeysTest, Tokenize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"CALL QR417K[enter]", "CALL QR417K<[enter]>"},
      {"[PF3]", "<[pf3]>"},
      {"a[b", "a[b"},
      {"[x]]", "<[x]>]"},
      {"[[tab]", "<[[tab]>"},
      {"", ""},
      {"42[FldExt]7", "42<[fldext]>7"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(TokenizeKeys(c.in)), c.want) << c.in;
}

TEST(KeysTest, AttentionTags) {
  for (std::string t : {"[enter]", "[clear]", "[pgup]", "[pgdn]", "[rollup]", "[rolldown]", "[pf1]",
                        "[pf12]", "[pf24]"}) {
    EXPECT_TRUE(IsAttentionTag(t)) << t;
  }
  for (std::string t : {"[pf0]", "[pf25]", "[pf01]", "[tab]", "[reset]", "[fldext]", "[pf]"}) {
    EXPECT_FALSE(IsAttentionTag(t)) << t;
  }
}

TEST(KeysTest, SplitAfterAttentionKeys) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"DEMO", {"DEMO"}},
      {"CALL QR417K[enter]", {"CALL QR417K[enter]"}},
      {"abc[ENTER]def", {"abc[ENTER]", "def"}},
      {"[pf3][pf12]x", {"[pf3]", "[pf12]", "x"}},
      {"[tab]1[fldext]2", {"[tab]1[fldext]2"}},
      {"[pf25]x[enter", {"[pf25]x[enter"}},
      {"[[enter]y", {"[[enter]y"}},      // the tag is "[[enter]", not an attention key
      {"a[b[clear]c", {"a[b[clear]c"}},  // as the tokenizer reads it: one tag "[b[clear]"
  };
  for (const auto& c : cases) EXPECT_EQ(SplitAfterAttentionKeys(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvo
