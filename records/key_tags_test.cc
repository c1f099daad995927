/*
 * Checks the key-tag functions against tables of key strings and expected results, one table per
 * test. A failed row prints its input, and the remaining rows still run. Inputs with a doubled "["
 * or a missing "]" appear in the tokenizing, containment and splitting tables, which holds those
 * functions to one reading of where a tag starts and ends.
 */
#include "records/key_tags.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Joins the tokens into one string with each tag between "<" and ">", so that a table row shows
// where tags were found. "a[b" comes back unmarked because it holds no tag.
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

// In "[x]]" the first "]" ends the tag and the second stays a plain character. Only tags are
// lower-cased: "CALL" keeps its capitals while "[PF3]" does not.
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

// The function-key rows pin both ends of the range: 1 and 24 pass, 0 and 25 fail. "[pf100]" fails
// because it has three digits, "[pf-1]" because "-" is not a digit.
TEST(KeysTest, AttentionTags) {
  struct Case {
    std::string tag;
    int key;  // AttentionKey, or -1 for a tag that is not an attention key
    int function;
  } cases[] = {
      {"[enter]", int(AttentionKey::kEnter), 0},
      {"[clear]", int(AttentionKey::kClear), 0},
      {"[pgup]", int(AttentionKey::kRollUp), 0},
      {"[rollup]", int(AttentionKey::kRollUp), 0},
      {"[pgdn]", int(AttentionKey::kRollDown), 0},
      {"[rolldown]", int(AttentionKey::kRollDown), 0},
      {"[pf1]", int(AttentionKey::kFunction), 1},
      {"[pf9]", int(AttentionKey::kFunction), 9},
      {"[pf12]", int(AttentionKey::kFunction), 12},
      {"[pf13]", int(AttentionKey::kFunction), 13},
      {"[pf24]", int(AttentionKey::kFunction), 24},
      {"[pf0]", -1, 0},
      {"[pf25]", -1, 0},
      {"[pf99]", -1, 0},
      {"[pf01]", -1, 0},
      {"[pf100]", -1, 0},
      {"[pfx]", -1, 0},
      {"[pf1x]", -1, 0},
      {"[pf]", -1, 0},
      {"[pf-1]", -1, 0},
      {"[tab]", -1, 0},
      {"[reset]", -1, 0},
      {"[fldext]", -1, 0},
      {"[sysreq]", -1, 0},
      {"[enter", -1, 0},
      {"[PF3]", -1, 0},  // expects the tokenizer's lower case
  };
  for (const auto& c : cases) {
    std::optional<AttentionTag> got = ParseAttentionTag(c.tag);
    // A missing result becomes -1, which no real key can equal because kEnter, the first
    // enumerator, is 0. The c.key >= 0 test below rests on the same fact.
    EXPECT_EQ(got ? int(got->Key) : -1, c.key) << c.tag;
    EXPECT_EQ(got ? got->Function : 0, c.function) << c.tag;
    EXPECT_EQ(IsAttentionTag(c.tag), c.key >= 0) << c.tag;
  }
}

TEST(KeysTest, ContainsAttentionKey) {
  struct Case {
    const char* keys;
    bool want;
  } cases[] = {
      {"[enter]", true},
      {"CALL QR417K[enter]", true},
      {"[PF3]", true},
      {"[pf12]", true},
      {"[Clear]", true},
      {"[pgdn]", true},
      {"[rollup]", true},
      {"[tab]x[PF24]", true},
      {"[tab]", false},
      {"plain text", false},
      {"[fldext][reset]", false},
      {"", false},
      {"[pf25]", false},
      {"[pf0]", false},
      {"[pfx]", false},
      {"[pf3", false},      // no closing bracket: plain characters
      {"[[enter]", false},  // one tag "[[enter]"
      {"enter pf3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsAttentionKey(c.keys), c.want) << c.keys;
}

// Tags such as "[tab]" stay inside their piece, while "[pf3][pf12]x" gives three pieces: one for
// each attention tag and one for the rest.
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
