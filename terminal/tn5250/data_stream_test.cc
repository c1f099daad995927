/*
 * Each test feeds hand-written hex records to processGDSRecord and compares the resulting screen,
 * field table, keyboard state and automatic reply with literal values. State lives wholly in the
 * Tn5250Screen passed in, so a test that feeds one screen several times checks how records build
 * on each other, and a fresh screen isolates a case. The feed helper wraps bare command data in a
 * record, while the foreign-record cases pass whole records to reach the header checks. Where the
 * visible text matters, the screen goes through fillSnapshotLocked first. The reply builders are
 * also called directly on a prepared screen.
 */
#include "terminal/tn5250/data_stream.h"

#include <gtest/gtest.h>

#include "terminal/tn5250/ebcdic.h"
#include "terminal/tn5250/keyboard.h"
#include "terminal/tn5250/test_host.h"

namespace tarvo {
namespace {

using testing::H;
using testing::Hex;
using testing::Rec;

// The hex starts at the first command; Rec adds what goes before it from the operation code and
// flags. Nothing is reset between calls on the same screen.
GdsOutcome feed(Tn5250Screen* s, const std::string& hexData, uint8_t opcode = 0x03,
                uint8_t flags = 0) {
  return processGDSRecord(s, Rec(H(hexData), opcode, flags));
}

ScreenSnapshot snap(const Tn5250Screen& s) {
  ScreenSnapshot out;
  fillSnapshotLocked(s, &out);
  return out;
}

// Rows and columns count from 1, buffer positions from 0: pos(5, 10) is 4 * 80 + 9 = 329, and
// pos(24, 80) is 1919, the last cell.
int pos(int row, int col) { return (row - 1) * 80 + col - 1; }

TEST(DataStreamTest, AddressingAndRepeat) {
  Tn5250Screen s;
  // SBA 0,0 writes at position 0; SBA 30,99 clamps to row 24, column 80.
  feed(&s, "04 11 00 00 11 00 00 c1 11 1e 63 c2");
  EXPECT_EQ(s.chars[0], 0xC1);
  EXPECT_EQ(s.chars[1919], 0xC2);

  // RA from position 1910 to row 1, column 5 wraps and fills 15 positions.
  Tn5250Screen r;
  // The address 18 47 is row 24, column 71, so position 23 * 80 + 70 = 1910. The target cell is
  // filled too: 1910 to 1919 gives 10 cells and 0 to 4 gives 5. The write position ends one past
  // the target, at 5.
  feed(&r, "04 11 00 00 11 18 47 02 01 05 5c");
  int filled = 0;
  for (int p = 0; p < kScreenSize; ++p) filled += r.chars[p] == 0x5C;
  EXPECT_EQ(filled, 15);
  EXPECT_EQ(r.chars[1910], 0x5C);
  EXPECT_EQ(r.chars[4], 0x5C);
  EXPECT_EQ(r.chars[5], 0);
  EXPECT_EQ(r.writePos, 5);
}

TEST(DataStreamTest, OrdersTable) {
  // The skipped WDSF carries length 00 05, which counts its own two bytes, so parsing resumes at
  // c1. In the escape case 04 and 00 each take a cell and show as blanks, leaving B in column 4.
  // The two cut-off orders write nothing: the TD announces 9 bytes, has one, and even that one
  // stays off the screen.
  struct Case {
    const char* name;
    std::string data;
    std::string wantLine1;  // first 12 columns of row 1
    int wantCursor;
  } cases[] = {
      {"TD writes its bytes", "04 11 00 00 10 00 03 c1 c2 c3", "ABC", 0},
      {"EA clears up to the target", "04 11 00 00 c1 c2 c3 c4 11 01 01 03 01 02 00", "  CD", 0},
      {"WEA and WDSF are skipped", "04 11 00 00 12 01 02 15 00 05 d9 51 00 c1", "A", 0},
      {"MC moves the cursor", "04 11 00 00 14 01 05 c1", "A", 4},
      {"IC wins over MC", "04 11 00 00 14 01 05 13 01 07 c1", "A", 6},
      {"attribute byte takes a cell", "04 11 00 00 c1 22 c2", "A B", 0},
      {"escape inside WTD that is no command is text", "04 11 00 00 c1 04 00 c2", "A  B", 0},
      {"order past the end stops", "04 11 00 00 c1 11 01", "A", 0},
      {"TD past the end stops", "04 11 00 00 c1 10 00 09 c2", "A", 0},
  };
  for (const auto& c : cases) {
    Tn5250Screen s;
    feed(&s, c.data);
    ScreenSnapshot sn = snap(s);
    // The expected text may be at most 12 characters long; a longer one would make the unsigned
    // pad count wrap round.
    std::string want = c.wantLine1 + std::string(12 - c.wantLine1.size(), ' ');
    EXPECT_EQ(sn.Lines[0].substr(0, 12), want) << c.name;
    EXPECT_EQ(s.curPos, c.wantCursor) << c.name;
    // One record counts as one screen update however many orders it holds, and a record that
    // breaks off in the middle of an order still counts.
    EXPECT_EQ(s.screenSeq, 1u) << c.name;
  }
}

// A field's attribute sits at the addressed cell and its data starts one cell later. In 1d 40 20
// 24 00 0a, 40 20 is the format word, 24 the attribute and 00 0a the length, 10. Without a format
// word the attribute follows 1d directly and the field is bypass. The FCW case steps over the
// pairs 81 00 and 82 01 to reach attribute 24.
TEST(DataStreamTest, StartField) {
  struct Case {
    const char* name;
    std::string sf;  // bytes after the SBA to row 5, column 10
    int wantFields;
    bool bypass, nonDisplay, monoCase, mdt;
    int length;
    uint8_t rightAdjust;
  } cases[] = {
      {"attribute only: bypass", "1d 24 00 05", 1, true, false, false, false, 5, 0},
      {"monocase input", "1d 40 20 24 00 0a", 1, false, false, true, false, 10, 0},
      {"non-display", "1d 40 00 27 00 80", 1, false, true, false, false, 128, 0},
      {"FFW bypass bit", "1d 60 00 20 00 03", 1, true, false, false, false, 3, 0},
      {"MDT at creation", "1d 48 00 24 00 03", 1, false, false, false, true, 3, 0},
      {"FCWs skipped", "1d 40 07 81 00 82 01 24 00 07", 1, false, false, false, false, 7, 7},
      {"right adjust zero fill", "1d 40 05 24 00 07", 1, false, false, false, false, 7, 5},
      {"same start replaces", "1d 40 20 24 00 0a 11 05 0a 1d 40 00 27 00 05", 1, false, true, false,
       false, 5, 0},
      {"truncated SF adds nothing", "1d 40 00 24 00", 0, false, false, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    Tn5250Screen s;
    feed(&s, "04 11 00 00 11 05 0a " + c.sf);
    // This has to stop the test on a mismatch, because fields[0] is read right below.
    ASSERT_EQ(static_cast<int>(s.fields.size()), c.wantFields) << c.name;
    if (c.wantFields == 0) continue;
    const tn5250Field& f = s.fields[0];
    EXPECT_EQ(f.AttrPos, pos(5, 10)) << c.name;
    EXPECT_EQ(f.StartPos, pos(5, 11)) << c.name;
    EXPECT_EQ(f.Bypass, c.bypass) << c.name;
    EXPECT_EQ(f.NonDisplay, c.nonDisplay) << c.name;
    EXPECT_EQ(f.MonoCase, c.monoCase) << c.name;
    EXPECT_EQ(f.MDT, c.mdt) << c.name;
    EXPECT_EQ(f.Length, c.length) << c.name;
    EXPECT_EQ(f.RightAdjust, c.rightAdjust) << c.name;
  }
}

TEST(DataStreamTest, CursorGoesToFirstInputFieldWithoutIC) {
  Tn5250Screen s;
  // The bypass field in row 2 is passed over and the second input field, in row 6, must not win.
  // The cursor lands on the data start in column 11, not on the attribute in column 10.
  feed(&s,
       "04 11 00 00 11 02 01 1d 24 00 05 11 04 0a 1d 40 00 24 00 05 11 06 0a 1d 40 00 24 00 05");
  EXPECT_EQ(s.curPos, pos(4, 11));
}

TEST(DataStreamTest, KeyboardAndReadCommands) {
  Tn5250Screen s;
  s.keyboardLocked = true;
  // With CC2 at 00 a write leaves the lock as it was, so new text alone does not mean the host is
  // ready for input.
  feed(&s, "04 11 00 00 c1");
  EXPECT_TRUE(s.keyboardLocked);
  feed(&s, "04 11 00 08 c1");  // CC2 0x08 unlocks
  EXPECT_FALSE(s.keyboardLocked);
  EXPECT_EQ(s.screenSeq, 2u);

  s.keyboardLocked = true;
  // A read command unlocks the keyboard and raises screenSeq although it writes no text. It only
  // records what is wanted; the reply waits for an AID key, so none is due here.
  GdsOutcome o = feed(&s, "04 52 00 00");
  EXPECT_EQ(s.pendingReadCmd, 0x52);
  EXPECT_FALSE(s.keyboardLocked);
  EXPECT_EQ(s.screenSeq, 3u);
  EXPECT_TRUE(o.wake);
  EXPECT_FALSE(o.reply);

  // An escape byte inside SOH data is not a command.
  Tn5250Screen t;
  // The SOH length 04 covers 00 04 42 05. Searching for the next 04 instead of honouring the
  // length would take 04 42 for a Read Input Fields command. The fourth byte sets the error row to
  // 5, and c1 is then ordinary text at position 0.
  feed(&t, "04 11 00 00 01 04 00 04 42 05 c1");
  EXPECT_EQ(t.pendingReadCmd, 0);
  EXPECT_EQ(t.errorLine, 5);
  EXPECT_EQ(t.chars[0], 0xC1);
}

// The display writes the message into the error row from column 1, with
// attribute bytes as attributes; what passes column 80 is dropped.
TEST(DataStreamTest, WriteErrorCode) {
  // One hundred characters are 20 more than a row holds, so a missing cut would run past the last
  // cell of the screen, as the error row here is row 24.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += " c5";
  struct Case {
    const char* name;
    std::string data;
    std::string line;    // the start of row 24 as shown
    std::string attrs3;  // CellAttrs of columns 1..3
  } cases[] = {
      // The rest of the row keeps what it had ("A" in column 5).
      {"attribute first, as hosts send it", "04 21 22 c5 c5 20", " EE A ", "wgg"},
      {"text from column 1, cut at 80", "04 21" + hundred, std::string(80, 'E'), "ggg"},
  };
  for (const auto& c : cases) {
    Tn5250Screen s;
    // Five A's fill columns 1 to 5 of row 24. The first message takes four cells, 22 c5 c5 20, so
    // only the A in column 5 survives.
    feed(&s, "04 11 00 08 11 18 01 c1 c1 c1 c1 c1");
    GdsOutcome o = feed(&s, c.data);
    EXPECT_TRUE(o.wake) << c.name;
    EXPECT_TRUE(s.keyboardLocked) << c.name;
    EXPECT_TRUE(s.inError) << c.name;
    ScreenSnapshot sn = snap(s);
    EXPECT_EQ(sn.Lines[23].substr(0, c.line.size()), c.line) << c.name;
    EXPECT_EQ(sn.CellAttrs[23].substr(0, 3), c.attrs3) << c.name;
  }

  // The error row follows the SOH header; a following command still runs.
  Tn5250Screen t;
  // The SOH data 00 00 00 03 moves the error row to 3. The message ends at the escape byte before
  // 52, so that command is run and not written as text.
  feed(&t, "04 11 00 00 01 04 00 00 00 03 04 21 22 c5 c5 20 04 52 00 00");
  EXPECT_EQ(snap(t).Lines[2].substr(0, 4), " EE ");
  EXPECT_EQ(t.attrs[pos(3, 1)], 0x22);
  EXPECT_EQ(t.attrs[pos(3, 4)], 0x20);
  EXPECT_EQ(t.pendingReadCmd, 0x52);
}

TEST(DataStreamTest, HeaderErrorFlag) {
  Tn5250Screen s;
  // The data is an ordinary write, so the error state can come only from flag bit 0x80 in the
  // record header.
  GdsOutcome o = feed(&s, "04 11 00 00 c1", 0x03, 0x80);
  EXPECT_TRUE(s.inError);
  EXPECT_TRUE(o.wake);
  Tn5250Screen t;
  feed(&t, "04 11 00 00 c1", 0x03, 0x40);  // other bits are no error
  EXPECT_FALSE(t.inError);
}

TEST(DataStreamTest, SaveRestoreAndClear) {
  Tn5250Screen s;
  // A new screen has 0x20 in its attributes while the unused save area holds zeros, so attrs[0]
  // turning 0 proves that the restore copied the save area.
  GdsOutcome none = feed(&s, "04 12");  // restore without a save: all-zero screen
  EXPECT_EQ(s.attrs[0], 0);
  EXPECT_TRUE(none.wake);

  Tn5250Screen t;
  feed(&t, "04 11 00 00 c1 11 02 01 1d 40 00 24 00 05");
  // The acknowledgement is a fixed 01 01 00 and not the cursor: by now the cursor stands in the
  // input field at row 2, column 2.
  GdsOutcome saved = feed(&t, "04 02");
  ASSERT_TRUE(saved.reply);
  EXPECT_EQ(Hex(*saved.reply), "01 01 00");
  EXPECT_FALSE(saved.wake);
  // Clear Unit empties the live screen but must leave the save area alone, or the restore that
  // follows would have nothing to bring back.
  feed(&t, "04 40");
  EXPECT_EQ(t.chars[0], 0);
  EXPECT_TRUE(t.fields.empty());
  EXPECT_EQ(t.icPos, -1);
  feed(&t, "04 12");
  EXPECT_EQ(t.chars[0], 0xC1);
  EXPECT_EQ(t.fields.size(), 1u);
  feed(&t, "04 50");
  EXPECT_TRUE(t.fields.empty());
}

TEST(DataStreamTest, ResetBitsOfCC1) {
  struct Case {
    uint8_t cc1;
    bool inputMDT, bypassMDT, inputNulled, bypassNulled;
  } cases[] = {
      {0x00, true, true, false, false},   {0x20, false, true, false, false},
      {0x40, false, false, false, false}, {0x60, false, true, true, false},
      {0x80, false, false, true, false},  {0xA0, false, false, true, true},
      {0xC0, true, true, false, false},
  };
  for (const auto& c : cases) {
    Tn5250Screen s;
    // An input field with MDT and text, a bypass field with text.
    feed(&s, "04 11 00 00 11 02 01 1d 48 00 24 00 03 c1 11 03 01 1d 24 00 03 c2");
    // This field was created without a format word, so its MDT is set by hand. Otherwise the
    // bypassMDT column could not tell a reset flag from one that was never set.
    s.fields[1].MDT = true;
    char cc[8];
    std::snprintf(cc, sizeof(cc), "%02x", c.cc1);
    // The second record writes no data, so each difference comes from CC1. For example 0x20 clears
    // the MDT of the input field alone, 0x40 clears both, and 0x60 also nulls the input field's
    // text.
    feed(&s, std::string("04 11 ") + cc + " 00");
    EXPECT_EQ(s.fields[0].MDT, c.inputMDT) << int(c.cc1);
    EXPECT_EQ(s.fields[1].MDT, c.bypassMDT) << int(c.cc1);
    EXPECT_EQ(s.chars[pos(2, 2)] == 0, c.inputNulled) << int(c.cc1);
    EXPECT_EQ(s.chars[pos(3, 2)] == 0, c.bypassNulled) << int(c.cc1);
  }
}

// Fields: A row 5 col 25 len 10 modified "12"; B row 6 col 25 len 5 unmodified
// "XY"; C row 7 col 25 len 5 modified, all nulls; D bypass.
Tn5250Screen readFixture(const std::string& readCmd) {
  Tn5250Screen s;
  feed(&s,
       "04 11 00 00 11 05 18 1d 40 00 24 00 0a f1 f2 11 06 18 1d 40 00 24 00 05 e7 e8"
       " 11 07 18 1d 40 00 24 00 05 11 08 18 1d 24 00 05 c1 13 05 19 " +
           readCmd);
  // Typing is imitated by setting the flags directly. D is marked as well, to show that a bypass
  // field stays out of the reply even when modified.
  s.fields[0].MDT = true;
  s.fields[2].MDT = true;
  s.fields[3].MDT = true;
  return s;
}

TEST(DataStreamTest, ReplyFormFollowsTheReadCommand) {
  // Cursor row 5, column 25 and AID f1 come first. A follows as address 05 19 and its two
  // characters without the eight trailing nulls; C is all nulls and leaves only its address 07 19.
  const std::string mdtForm = "05 19 f1 11 05 19 f1 f2 11 07 19";
  struct Case {
    std::string readCmd, want;
  } cases[] = {
      {"04 52 00 00", mdtForm},
      {"04 82 00 00", mdtForm},
      {"", mdtForm},  // no read pending: the Read MDT form
      {"04 42 00 00", "05 19 f1 f1 f2 40 40 40 40 40 40 40 40 e7 e8 40 40 40 40 40 40 40 40"},
  };
  for (const auto& c : cases) {
    Tn5250Screen s = readFixture(c.readCmd);
    EXPECT_EQ(Hex(buildPutGetPayloadLocked(s, 0xF1)), c.want) << c.readCmd;
  }
  // Read Input Fields with nothing modified: cursor and AID alone.
  Tn5250Screen s = readFixture("04 42 00 00");
  for (auto& f : s.fields) f.MDT = false;
  EXPECT_EQ(Hex(buildPutGetPayloadLocked(s, 0x33)), "05 19 33");
}

TEST(DataStreamTest, AutomaticReplies) {
  Tn5250Screen s;
  // The reply's inner length 00 3a is 58, which with the 3 bytes before it makes 61.
  GdsOutcome q = feed(&s, "04 f3 00 05 d9 70 00", 0x00);
  ASSERT_TRUE(q.reply);
  EXPECT_EQ(Hex(*q.reply),
            "00 00 88 00 3a d9 70 80 06 00 01 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 01 f3 f1 f7 f9 f0 f0 f2 02 00 00 00 61 50 00 01 00 00 00 00 18 11 00 00 00 00 "
            "00 00 00 00 00 00");
  EXPECT_EQ(q.replyOpcode, 0x00);

  GdsOutcome other = feed(&s, "04 f3 00 05 d9 71 00");
  EXPECT_FALSE(other.reply);

  // The reply is present but empty. A caller must test the optional and not the size, or this
  // acknowledgement would never go out.
  GdsOutcome cancel = processGDSRecord(&s, Rec("", 0x0A));
  ASSERT_TRUE(cancel.reply);
  EXPECT_EQ(cancel.reply->size(), 0u);
  EXPECT_EQ(cancel.replyOpcode, 0x0A);

  // The write and the read screen command share a record and run in order, so the reply already
  // holds the new c1: 3 bytes plus 1920 cells make 1923.
  GdsOutcome screen = feed(&s, "04 11 00 00 c1 04 72");
  ASSERT_TRUE(screen.reply);
  EXPECT_EQ(screen.reply->size(), 1923u);
  EXPECT_EQ(Hex(screen.reply->substr(0, 4)), "00 00 f1 c1");

  GdsOutcome putGet = feed(&s, "04 62 00 00");
  ASSERT_TRUE(putGet.reply);
  EXPECT_EQ(Hex(*putGet.reply), "01 01 f1");

  // Only the last reply of a record is sent.
  GdsOutcome last = feed(&s, "04 f3 00 05 d9 70 00 04 83");
  ASSERT_TRUE(last.reply);
  EXPECT_EQ(last.reply->size(), 3u);
}

TEST(DataStreamTest, ForeignRecordsIgnored) {
  // The second record holds a Clear Unit behind the type 12 a1, so acting on it would wipe the
  // marker in cell 0. The third has 09 where an accepted record has 04.
  for (std::string rec : {H("00 06 12 a0 00 00"), H("00 0c 12 a1 00 00 04 00 00 03 04 40"),
                          H("00 0a 12 a0 00 00 09 00 00 03"), std::string()}) {
    Tn5250Screen s;
    s.chars[0] = 0xC1;
    GdsOutcome o = processGDSRecord(&s, rec);
    EXPECT_FALSE(o.reply) << Hex(rec);
    EXPECT_EQ(s.chars[0], 0xC1) << Hex(rec);
  }
}

}  // namespace
}  // namespace tarvo
