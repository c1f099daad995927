// Keyable values, the room of a field and the keys a screen labels.
#include "automation/keyable.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Covers both sides of each limit: two digits pass and three fail, nine characters pass and ten
// fail. A blank is not a digit, so " 5" is refused, while a reading is held to its length alone,
// which lets "12345.5" through.
TEST(KeyableTest, ReasonsAndReadings) {
  struct Case {
    std::string reason;
    std::string error;  // empty: keyable
  } reasons[] = {
      {"", ""},
      {"5", ""},
      {"07", ""},
      {"abc", "\"abc\" is not a reason code (one or two digits)"},
      {"123", "\"123\" is not a reason code (one or two digits)"},
      {"1a", "\"1a\" is not a reason code (one or two digits)"},
      {" 5", "\" 5\" is not a reason code (one or two digits)"},
  };
  for (const Case& c : reasons) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(CheckReasonKeyable(c.reason).message(), c.error);
  }
  EXPECT_TRUE(CheckReadingKeyable("123456789").ok());
  EXPECT_TRUE(CheckReadingKeyable("12345.5").ok());
  EXPECT_EQ(CheckReadingKeyable("1234567890").message(),
            "\"1234567890\" does not fit the New reading field (9 characters)");
}

// row counts from 1, and the text starts in the second column, so the first label has a blank
// before its F. The keys must be shorter than 80 characters to keep the line's width.
ScreenSnapshot screenWithKeys(const std::string& keys, int row = 23) {
  ScreenSnapshot s;
  s.Connected = true;
  s.Lines.fill(std::string(80, ' '));
  s.Lines[static_cast<size_t>(row - 1)].replace(1, keys.size(), keys);
  s.Fields = {{17, 20, 9, "", false}, {17, 54, 2, "", false}};
  return s;
}

// Probes the edges of the nine-character field: column 28 still has room for 1 and column 29 has
// no field. Row 18 finds nothing although column 54 fits the second field.
TEST(KeyableTest, FieldRoom) {
  ScreenSnapshot s = screenWithKeys("");
  struct Case {
    int row, col;
    std::optional<int> room;
  } cases[] = {{17, 20, 9}, {17, 21, 8}, {17, 28, 1},           {17, 29, std::nullopt},
               {17, 54, 2}, {17, 55, 1}, {18, 54, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.col);
    EXPECT_EQ(FieldRoomAt(s, c.row, c.col), c.room);
  }
}

// The row 19 case holds a label that would match one row lower, which pins the top of the key
// rows.
TEST(KeyableTest, LabelledKeys) {
  struct Case {
    std::string keys;
    int row;
    std::string word;
    std::string label, tag;  // empty: none found
  } cases[] = {
      {"F3=Exit   F7=History   F12=Cancel", 23, "Cancel", "F12=Cancel", "[pf12]"},
      {"F3=Exit   F7=History   F12=Cancel", 23, "Exit", "F3=Exit", "[pf3]"},
      {"f3=exit   f12=cancel", 22, "Cancel", "f12=cancel", "[pf12]"},
      {"F3=Exit   F7=History", 23, "Cancel", "", ""},
      {"F12=Cancel", 19, "Cancel", "", ""},  // not a key line
      {"REF12=Cancel", 23, "Cancel", "", ""},
      {"F=Cancel", 23, "Cancel", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys + " / " + c.word);
    auto k = FindLabelledKey(screenWithKeys(c.keys, c.row), c.word);
    // The streamed k->label is evaluated only when the expectation fails, that is when k holds a
    // value.
    if (c.label.empty()) {
      EXPECT_FALSE(k) << k->label;
      continue;
    }
    ASSERT_TRUE(k);
    EXPECT_EQ(k->label, c.label);
    EXPECT_EQ(k->tag, c.tag);
  }
}

}  // namespace
}  // namespace tarvo
