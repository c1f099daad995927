/*
 * Checks message formatting by comparing finished strings, and the way Status and Result carry
 * messages and values. The formatting cases sit in one table whose results are computed as the
 * table is built, and a single loop then compares them.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Some literals are split in two, such as the one ending in \xA0 before "234", because a hex
// escape would otherwise take the following digits as part of itself.
TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("R%04d", 7), "R0007"},
      {Format("%s|%s|%d", "a.xlsx", "Sheet 1", 12), "a.xlsx|Sheet 1|12"},
      {Format("bad %q", "x\"y\\z\n"), "bad \"x\\\"y\\\\z\\n\""},
      {Format("%q", std::string("caf\xC3\xA9\x01")), "\"caf\xC3\xA9\\x01\""},
      {Format("%q", std::string("\xFF")), "\"\\xff\""},
      // Invisible characters pasted from other documents are spelled out.
      {Format("%q", std::string("1\xC2\xA0"
                                "234")),
       "\"1\\u00a0234\""},
      {Format("%q", std::string("1\xE2\x80\xAF"
                                "234\xE2\x80\x8B")),
       "\"1\\u202f234\\u200b\""},
      {Format("%q", std::string("\xEF\xBB\xBF"
                                "x\xF3\xA0\x80\x81")),
       "\"\\ufeffx\\U000e0001\""},
      {Format("%q", std::string("\xC2\x85")), "\"\\u0085\""},
      {Format("%q", std::string("\xE2\x82\xAC \xC3\x9F \xE4\xB8\xAD")),
       "\"\xE2\x82\xAC \xC3\x9F \xE4\xB8\xAD\""},
      {Format("cannot: %v", Status::Error("boom")), "cannot: boom"},
      {Format("wrap: %w", Status::Error("inner")), "wrap: inner"},
      {Format("%d%%", 50), "50%"},
      {Format("%v %v", true, 1.5), "true 1.5"},
      {Format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%03d", -5), "-05"},
      {Format("%d", 1), "1"},
      {Format("missing %s"), "missing %!s(MISSING)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // EXPECT lets the remaining cases run after a mismatch, and the printed index, counted from 0,
    // tells which row failed.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(StatusTest, WrapKeepsContextThenCause) {
  Status st = Status::Error("no such file").Wrap("invalid xlsx zip");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "invalid xlsx zip: no such file");
  EXPECT_TRUE(Status::OK().Wrap("ctx").ok());
  Result<int> r = Errorf("parse %q", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "parse \"x\"");
  Result<int> v = 4;
  // ASSERT ends the test here if there is no value, before the next line dereferences it.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 4);
}

}  // namespace
}  // namespace tarvo
