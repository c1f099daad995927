/*
 * Drives the keyboard functions on screens whose fields come from host records fed through
 * processGDSRecord, not from a field table set by hand. Key strings are split by TokenizeKeys;
 * type sends tags to the local-key handler and characters to the typing handler, both changing the
 * same Tn5250Screen. Results are then read from that screen directly or from a snapshot made by
 * snap. Where a case needs a lock, an error or a certain attribute, the test sets it on the screen
 * itself.
 */
#include "terminal/tn5250/keyboard.h"

#include <gtest/gtest.h>

#include "records/key_tags.h"
#include "terminal/tn5250/test_host.h"

namespace tarvo {
namespace {

using testing::H;
using testing::Hex;
using testing::Rec;

// Turns a one-based row and column into the zero-based cell index: row 20, column 7 is 19 * 80 + 6
// = 1526.
int pos(int row, int col) { return (row - 1) * 80 + col - 1; }

// A command line (row 20 col 7, 20 long, monocase), a zero-fill numeric field
// (row 21 col 7, 7 long), a password field (row 22 col 7, 8 long) and a
// protected label.
Tn5250Screen formScreen() {
  Tn5250Screen s;
  processGDSRecord(&s, Rec(H("04 11 00 08 11 14 01 d3 11 14 06 1d 40 20 24 00 14"
                             " 11 15 06 1d 40 05 24 00 07 11 16 06 1d 40 00 27 00 08"
                             " 11 14 1b 20 11 15 0e 20 11 16 0f 20 04 52 00 00")));
  return s;
}

void type(Tn5250Screen* s, const std::string& keys) {
  for (const KeyToken& t : TokenizeKeys(keys)) {
    if (t.IsTag) {
      handleLocalKeyTagLocked(s, t.Tag);
    } else {
      handleCharLocked(s, t.Ch);
    }
  }
}

ScreenSnapshot snap(const Tn5250Screen& s) {
  ScreenSnapshot out;
  fillSnapshotLocked(s, &out);
  return out;
}

TEST(KeyboardTest, AidForTag) {
  struct Case {
    std::string tag;
    int aid;
  } cases[] = {{"[enter]", 0xF1}, {"[clear]", 0xBD},    {"[pgup]", 0xF4}, {"[rollup]", 0xF4},
               {"[pgdn]", 0xF5},  {"[rolldown]", 0xF5}, {"[pf1]", 0x31},  {"[pf9]", 0x39},
               {"[pf10]", 0x3A},  {"[pf12]", 0x3C},     {"[pf13]", 0xB1}, {"[pf24]", 0xBC},
               {"[pf25]", -1},    {"[pf0]", -1},        {"[pfx]", -1},    {"[tab]", -1},
               {"[reset]", -1}};
  for (const auto& c : cases) {
    auto aid = aidForTag(c.tag);
    // -1 stands for no AID, as it cannot clash with a byte value.
    EXPECT_EQ(aid ? *aid : -1, c.aid) << c.tag;
  }
  // A tag in capitals is read as lower case by the tokenizer.
  EXPECT_EQ(*aidForTag(TokenizeKeys("[PF3]")[0].Tag), 0x33);
}

// The cursor starts on the command line. Twenty characters fill columns 7 to 26, the last of them
// jumps to row 21, column 7, and two more digits leave the cursor at column 9.
TEST(KeyboardTest, TypingAndCursorMovement) {
  struct Case {
    const char* name;
    std::string keys;
    int wantCursor;
    std::string wantRow20;  // columns 7..26
    std::string wantRow21;  // columns 7..13
  } cases[] = {
      {"mono-case typing", "call qr417k", pos(20, 18), "CALL QR417K         ", "       "},
      {"past the field end continues in the next", std::string(20, 'x') + "12", pos(21, 9),
       std::string(20, 'X'), "12     "},
      {"tab and backtab", "[tab][tab][backtab]9", pos(21, 8), std::string(20, ' '), "9      "},
      {"tab wraps to the first field", "[tab][tab][tab]a", pos(20, 8), "A" + std::string(19, ' '),
       "       "},
      {"home", "[tab][home]b", pos(20, 8), "B" + std::string(19, ' '), "       "},
      {"field exit zero fill", "[tab]42[fldext]", pos(22, 7), std::string(20, ' '), "0000042"},
      {"field+ same as field exit", "[tab]42[field+]", pos(22, 7), std::string(20, ' '), "0000042"},
      {"field exit plain field", "ab[fldext]", pos(21, 7), "AB" + std::string(18, ' '), "       "},
      {"delete", "abc[left][left][delete]", pos(20, 8), "AC" + std::string(18, ' '), "       "},
      {"backspace", "abc[backspace]", pos(20, 9), "AB" + std::string(18, ' '), "       "},
      {"backspace at field start does nothing", "[backspace]a", pos(20, 8),
       "A" + std::string(19, ' '), "       "},
      {"erase to end of field", "abcd[left][left][eraseeof]", pos(20, 9),
       "AB" + std::string(18, ' '), "       "},
      {"erase input", "abc[tab]12[erinp]", pos(21, 9), std::string(20, ' '), "       "},
      {"arrows", "[down][up][right][left][left]", pos(20, 6), std::string(20, ' '), "       "},
      {"typing outside a field is dropped", "[left]z", pos(20, 6), std::string(20, ' '), "       "},
  };
  for (const auto& c : cases) {
    Tn5250Screen s = formScreen();
    ASSERT_EQ(s.curPos, pos(20, 7));
    type(&s, c.keys);
    ScreenSnapshot sn = snap(s);
    EXPECT_EQ(s.curPos, c.wantCursor) << c.name;
    // Lines and substr count from zero: Lines[19] is row 20 and offset 6 is column 7.
    EXPECT_EQ(sn.Lines[19].substr(6, 20), c.wantRow20) << c.name;
    EXPECT_EQ(sn.Lines[20].substr(6, 7), c.wantRow21) << c.name;
  }
}

TEST(KeyboardTest, LockedKeyboardDropsTypingButNotReset) {
  Tn5250Screen s = formScreen();
  s.keyboardLocked = true;
  type(&s, "ab");
  // Cells hold EBCDIC, so 0 is an empty cell and tells a dropped key from a typed blank, which
  // would be 0x40.
  EXPECT_EQ(s.chars[pos(20, 7)], 0);
  type(&s, "[reset]ab");
  EXPECT_FALSE(s.keyboardLocked);
  EXPECT_EQ(snap(s).Lines[19].substr(6, 2), "AB");
  // The error flag alone blocks typing, even with the keyboard unlocked.
  s.inError = true;
  type(&s, "c");
  EXPECT_EQ(s.chars[pos(20, 9)], 0);
  type(&s, "[reset]");
  EXPECT_FALSE(s.inError);
}

TEST(KeyboardTest, FieldLongerThanTheScreenKeepsTheCursorOnIt) {
  // Found by the fuzzer: an input field at the last position, 65280 long.
  Tn5250Screen s;
  processGDSRecord(&s, Rec(H("04 11 00 08 11 18 4f 1d 40 00 24 ff 00")));
  ASSERT_EQ(s.curPos, 1919);
  // Each key has to cope with a last field position far past the screen: typing at 1919 returns to
  // the field's own start, field exit finds no later start and does the same, and the erasing
  // loops wrap through cell().
  type(&s, "ab[fldext]c[backspace][delete][eraseeof]");
  EXPECT_GE(s.curPos, 0);
  EXPECT_LT(s.curPos, kScreenSize);
  ScreenSnapshot sn = snap(s);
  EXPECT_EQ(sn.Fields[0].Len, 65280);
}

// [home] finds no start and sets -1, the x is dropped because no field holds that position, and
// the snapshot shows -1 as row 1, column 1.
TEST(KeyboardTest, HomeWithoutFieldsLosesTheCursor) {
  Tn5250Screen s;
  type(&s, "[home]x");
  EXPECT_EQ(s.curPos, -1);
  ScreenSnapshot sn = snap(s);
  EXPECT_EQ(sn.CursorRow, 1);
  EXPECT_EQ(sn.CursorCol, 1);
}

TEST(KeyboardTest, TypedCommandLineGoesOutAsModifiedField) {
  Tn5250Screen s = formScreen();
  type(&s, "CALL QR417K");
  // The answer opens with the cursor at row 0x14 = 20, column 0x12 = 18, eleven cells past column
  // 7, and the AID 0xF1. Then come the field's address, row 20 column 7, and its eleven typed
  // characters; the nulls after them and the two untouched fields are left out.
  EXPECT_EQ(Hex(buildPutGetPayloadLocked(s, 0xF1)),
            "14 12 f1 11 14 07 c3 c1 d3 d3 40 d8 d9 f4 f1 f7 d2");
}

TEST(KeyboardTest, SnapshotMasksPasswordAndMarksFields) {
  Tn5250Screen s = formScreen();
  type(&s, "[tab][tab]secret");
  ScreenSnapshot sn = snap(s);
  EXPECT_EQ(sn.Lines[21].substr(6, 8), "******  ");
  // Both spellings are searched, so folding to capitals could not hide a leak.
  EXPECT_EQ(sn.Raw.find("secret"), std::string::npos);
  EXPECT_EQ(sn.Raw.find("SECRET"), std::string::npos);
  ASSERT_EQ(sn.Fields.size(), 3u);
  EXPECT_EQ(sn.Fields[2].Row, 22);
  EXPECT_EQ(sn.Fields[2].Col, 7);
  EXPECT_EQ(sn.Fields[2].Len, 8);
  EXPECT_TRUE(sn.Fields[2].NonDisplay);
  EXPECT_EQ(sn.Fields[2].Text, "");
  EXPECT_EQ(sn.Lines[19].substr(0, 1), "L");
  // Letters: label green, fields underlined, password non-display.
  EXPECT_EQ(sn.CellAttrs[19].substr(0, 8), "ggggguuu");
  // Columns 5 to 15: the attribute cell in column 6 already takes n, the eight field cells follow,
  // and column 15 is back to g.
  EXPECT_EQ(sn.CellAttrs[21].substr(4, 11), "gnnnnnnnnng");
}

// The pairs pin the order of the tests in letterFor: 0x25 has both the reverse and the underline
// bit and gives v; 0x3C and 0x3E have no colour letter and fall through to u.
TEST(KeyboardTest, CellLetters) {
  struct Case {
    uint8_t attr;
    char want;
  } cases[] = {{0x20, 'g'}, {0x21, 'v'}, {0x22, 'w'}, {0x24, 'u'}, {0x27, 'n'},
               {0x28, 'r'}, {0x2F, 'n'}, {0x30, 'c'}, {0x32, 'y'}, {0x38, 'p'},
               {0x3A, 'b'}, {0x25, 'v'}, {0x3C, 'u'}, {0x3E, 'u'}};
  for (const auto& c : cases) {
    Tn5250Screen s;
    s.attrs[0] = c.attr;
    s.attrs[1] = 0;  // a zero byte carries the previous letter on
    s.attrs[2] = 0;
    ScreenSnapshot sn = snap(s);
    EXPECT_EQ(sn.CellAttrs[0][0], c.want) << int(c.attr);
    EXPECT_EQ(sn.CellAttrs[0][2], c.want) << int(c.attr);
  }
}

}  // namespace
}  // namespace tarvo
