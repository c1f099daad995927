/*
 * Checks that raw text is cut into rows by position, and that the snapshot's JSON keeps its fixed
 * arrays, leaves out unset optional keys and never carries the raw text.
 */
#include "terminal/screen.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ScreenTest, NormalizeScreenBuffer) {
  auto lines = NormalizeScreenBuffer("0123456789");
  EXPECT_EQ(lines[0], "0123456789" + std::string(70, ' '));
  for (int r = 1; r < kScreenRows; ++r) EXPECT_EQ(lines[r], std::string(80, ' ')) << r;

  // The literal is split because a hex escape swallows every hex digit after it, and 'd' is one.
  // The final two bytes become two blanks.
  auto odd = NormalizeScreenBuffer(
      "a\tb\nc\x7f"
      "d\xc3\xa9");
  EXPECT_EQ(odd[0].substr(0, 10), "a b c d   ");

  std::string longText(2000, 'x');
  // Index 1919 is the last cell, 23 * 80 + 79; the 80 bytes after it are dropped.
  longText[1919] = 'y';
  auto full = NormalizeScreenBuffer(longText);
  EXPECT_EQ(full[23], std::string(79, 'x') + "y");
}

TEST(ScreenTest, SnapshotJson) {
  ScreenSnapshot s;
  s.Raw = "secret raw text";
  Json j = ScreenSnapshotToJson(s);
  EXPECT_EQ(j["lines"].size(), 24u);
  EXPECT_EQ(j["cellAttrs"].size(), 24u);
  EXPECT_FALSE(j.contains("fields"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(DumpJson(j).find("secret"), std::string::npos);

  s.Fields.push_back({6, 53, 10, "DEMO", false});
  s.Fields.push_back({7, 53, 128, "", true});
  s.Error = "TN5250 connection closed";
  j = ScreenSnapshotToJson(s);
  ASSERT_EQ(j["fields"].size(), 2u);
  EXPECT_EQ(DumpJson(j["fields"][0]), R"({"row":6,"col":53,"len":10,"text":"DEMO"})");
  EXPECT_EQ(j["fields"][1]["nonDisplay"], true);
  EXPECT_EQ(j["error"], "TN5250 connection closed");
}

}  // namespace
}  // namespace tarvo
