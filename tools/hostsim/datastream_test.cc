// Telnet framing, 5250 records, reply parsing and the screens' layouts
// checked against the rows and labels the readings-screen recognition uses.
#include "tools/hostsim/datastream.h"

#include <gtest/gtest.h>

#include <regex>

#include "tools/hostsim/data_set.h"
#include "tools/hostsim/hostsim_testing.h"
#include "tools/hostsim/replay.h"
#include "tools/hostsim/screens.h"
#include "tools/hostsim/telnet.h"

namespace tarvo::hostsim {
namespace {

using namespace testing;  // NOLINT

// Checks the simulator's byte-level code and its screens against bytes, rows and columns written
// out by hand. The telnet tests flatten parser events into one string, so kind, order and content
// are compared together. The record, encoder and reply tests work one level up, on 5250 records
// and screen fields. The layout test renders screens to text lines and measures them with the
// label helpers in front of it, which count rows and columns from 1. Data set and trace parsing
// come last, error texts included.
std::string describe(const std::vector<TelnetEvent>& evs) {
  std::string s;
  for (const TelnetEvent& e : evs) {
    if (e.kind == TelnetEvent::kCommand) {
      s += "cmd " + std::to_string(e.command) + " " + std::to_string(e.option) + ";";
    } else {
      s += (e.kind == TelnetEvent::kSubneg ? "sub " : "rec ") + Hex(e.data) + ";";
    }
  }
  return s;
}

// In the input 0xFF introduces a command, so a data byte 0xFF arrives doubled and must come out
// once: 01 FF FF 02 FF EF is the record 01 ff 02. In the broken case the FF inside the
// subnegotiation is followed by 01, neither a doubled FF nor the end F0. That drops the
// subnegotiation, and the next byte, 05, already belongs to a record.
TEST(TelnetParserTest, SplitsCommandsSubnegotiationsAndRecords) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"commands", B({0xFF, 0xFB, 39, 0xFF, 0xFD, 0}), "cmd 251 39;cmd 253 0;"},
      {"record with doubled IAC", B({1, 0xFF, 0xFF, 2, 0xFF, 0xEF}), "rec 01ff02;"},
      {"empty record", B({0xFF, 0xEF}), "rec ;"},
      {"subneg with doubled IAC", B({0xFF, 0xFA, 24, 0, 0xFF, 0xFF, 'A', 0xFF, 0xF0}),
       "sub 1800ff41;"},
      {"broken subneg dropped", B({0xFF, 0xFA, 24, 0xFF, 0x01, 5, 0xFF, 0xEF}), "rec 05;"},
      {"NOP ignored", B({0xFF, 0xF1, 7, 0xFF, 0xEF}), "rec 07;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetParser whole;
    std::vector<TelnetEvent> a;
    whole.Feed(c.in, a);
    EXPECT_EQ(describe(a), c.want);
    // The same bytes are fed one at a time, because a network read may end anywhere, even between
    // FF and the byte that gives it meaning. The parser must carry that state from one Feed to the
    // next and report the same events.
    TelnetParser bytewise;
    std::vector<TelnetEvent> b;
    for (char ch : c.in) bytewise.Feed(std::string_view(&ch, 1), b);
    EXPECT_EQ(describe(b), c.want);
  }
  // The sending side doubles FF too. The record 00 ff 01 becomes 00 ff ff 01 and then gets the end
  // mark ff ef; the subnegotiation is wrapped in ff fa and ff f0.
  EXPECT_EQ(Hex(FrameRecord(B({0x00, 0xFF, 0x01}))), "00ffff01ffef");
  EXPECT_EQ(Hex(TelnetSubneg(B({39, 1, 0xFF}))), "fffa2701fffffff0");
}

// BuildRecord writes a ten-byte header whose first two bytes hold the length of the whole record,
// header included: two data bytes give 000c, which is 12. The opcode is the last header byte, 03
// here.
TEST(RecordTest, HeaderIsCheckedLikeAHost) {
  EXPECT_EQ(Hex(BuildRecord(kOpPutGet, B({0x04, 0x40}))),
            "000c12a000000400000304"
            "40");
  // Each bad record breaks one rule. The 9-byte record states its own length correctly, so what it
  // fails is the minimum header size; the one that says 13 holds 12 bytes.
  struct Case {
    std::string rec;
    std::string error;
  } cases[] = {
      {B({0, 12, 0x12, 0xA0, 0, 0, 4, 0, 0, 3, 0xAA, 0xBB}), ""},
      {B({0, 9, 0x12, 0xA0, 0, 0, 4, 0, 0}), "5250 record of 9 bytes is shorter than its header"},
      {B({0, 13, 0x12, 0xA0, 0, 0, 4, 0, 0, 3, 0xAA, 0xBB}),
       "5250 record length field says 13, record has 12 bytes"},
      {B({0, 10, 0x12, 0xA1, 0, 0, 4, 0, 0, 3}), "5250 record type 12A1 is not 12A0"},
      {B({0, 10, 0x12, 0xA0, 0, 0, 2, 0, 0, 3}),
       "5250 record variable header length 2 is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.rec));
    Result<InputRecord> r = ParseRecord(c.rec);
    // The good record has an empty expected error, so this line also checks that a successful
    // result carries no message.
    EXPECT_EQ(r.message(), c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->opcode, 3);
      EXPECT_EQ(Hex(r->data), "aabb");
    }
  }
}

// An attribute byte takes the screen position just before a text or field. The text at 2,1
// therefore starts with its attribute at 1,80 (110150), and the field at 3,10 with its own at 3,9
// (110309). The field is 4 long and covers columns 10 to 13, so the attribute that ends it goes to
// column 14 (11030e). Its text "Z" is shorter than the field and is sent without padding.
TEST(EncodeScreenTest, UsesTheOrdersHostsSend) {
  HostScreen s;
  s.texts.push_back(ScreenText{2, 1, "AB", kAttrHigh});
  HostField f;
  f.name = "x";
  f.row = 3;
  f.col = 10;
  f.len = 4;
  f.ffw1 = 0x20;
  f.text = "Z";
  s.fields.push_back(f);
  s.icRow = 3;
  s.icCol = 10;
  // Clear Unit; WTD CC 00 18; SOH; SBA to column 80 of the row above for
  // text in column 1; SF with FFW, attribute and length; the field's
  // initial text; an attribute ending the field; IC; Read MDT Fields.
  EXPECT_EQ(Hex(EncodeScreen(s)),
            "0440"
            "04110018"
            "010700000018000000"
            "110150"
            "22c1c2"
            "110309"
            "1d4020240004e9"
            "11030e20"
            "13030a"
            "04520000");
}

// Sets just the name, position and length; the other members keep their defaults.
HostField fld(const char* name, int row, int col, int len) {
  HostField f;
  f.name = name;
  f.row = row;
  f.col = col;
  f.len = len;
  return f;
}

// A reply starts with cursor row, cursor column and AID. What follows depends on the read command
// the screen was sent with, so the parser needs both the screen and the command to assign data to
// fields.
TEST(ParseInputReplyTest, ReadMdtAndReadInputForms) {
  HostScreen s;
  s.fields = {fld("a", 5, 10, 4), fld("b", 5, 20, 3)};
  // Read MDT Fields: only modified fields, each with its SBA.
  Result<InputReply> r =
      ParseInputReply(s, kReadMdtFields, B({5, 13, 0xF1}) + Sba(5, 20, "XY") + B({0x11, 5, 10}));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->cursorRow, 5);
  EXPECT_EQ(r->cursorCol, 13);
  EXPECT_EQ(r->aid, 0xF1);
  // Values are indexed by the field's place in the screen, not by arrival: b is sent first here
  // and still lands in values[1]. An address with no data after it means the field was emptied,
  // which gives an empty string.
  EXPECT_EQ(r->values[0], std::optional<std::string>(""));
  EXPECT_EQ(r->values[1], std::optional<std::string>("XY"));
  r = ParseInputReply(s, kReadMdtFields, B({1, 1, 0x33}));
  ASSERT_TRUE(r.ok());
  // A field that was not sent has no value at all. This must stay distinct from the empty string
  // above, or an untouched field would look like one the user cleared.
  EXPECT_FALSE(r->values[0].has_value());
  // Read Input Fields: all fields concatenated, or nothing.
  r = ParseInputReply(s, kReadInputFields, B({1, 1, 0xF1}) + ToEbcdic("ABCDEFG"));
  ASSERT_TRUE(r.ok()) << r.message();
  // This form carries no addresses, so the data is cut by field length in screen order: 4
  // characters for a, then 3 for b.
  EXPECT_EQ(r->values[0], std::optional<std::string>("ABCD"));
  EXPECT_EQ(r->values[1], std::optional<std::string>("EFG"));

  // Addresses count from 1 and end at column 80, so 0,1 and 1,81 both fail. The offset in the
  // cut-short error counts from the start of the data: the three leading bytes take 0 to 2, which
  // puts the order at 3. Eight bytes cannot fit the 4 + 3 of the two fields.
  struct Case {
    uint8_t cmd;
    std::string data;
    std::string error;
  } cases[] = {
      {kReadMdtFields, B({1, 1}), "input record of 2 bytes has no cursor address and AID"},
      {kReadMdtFields, B({0, 1, 0xF1}), "cursor address 0,1 is not on the screen"},
      {kReadMdtFields, B({1, 81, 0xF1}), "cursor address 1,81 is not on the screen"},
      {kReadMdtFields, B({1, 1, 0xF1, 0x11, 5}), "SBA order at offset 3 is cut short"},
      {kReadMdtFields, B({1, 1, 0xF1}) + Sba(5, 10, "A") + Sba(5, 10, "B"),
       "field at 5,10 is sent twice"},
      {kReadInputFields, B({1, 1, 0xF1}) + ToEbcdic("ABCDEFGH"),
       "Read Input Fields data has 8 bytes, the input fields hold 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.data));
    EXPECT_EQ(ParseInputReply(s, c.cmd, c.data).message(), c.error);
  }
}

// The recognition's label rule: the input starts two columns after the end of
// the label's dot run (the attribute byte stands between).
int inputAfterLabel(const std::string& line, const std::string& label) {
  // Only the line is lowered, so the label must be passed in lower case.
  std::string low = line;
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = low.find(label);
  // Columns count from 1, so 0 can never equal an expected column and a missing label fails the
  // comparison.
  if (at == std::string::npos) return 0;
  size_t p = at + label.size();
  while (p < line.size() && line[p] == '.') ++p;
  // p is the zero-based index just after the last dot, which is also the last dot's column counted
  // from 1. With the last dot in column 15 the attribute is in 16 and the input in 17.
  return static_cast<int>(p) + 2;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives row numbers from 1, with a row listed once however often it holds the text. Comparing the
// result with a one-element vector thus checks both where a label is and that no other row has it.
// The text must be in lower case, and lines must hold at least 24 entries.
std::vector<int> rowsWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<int> rows;
  for (int r = 0; r < 24; ++r) {
    if (lowerCase(lines[r]).find(text) != std::string::npos) rows.push_back(r + 1);
  }
  return rows;
}

// Rows and columns count from 1, so a row is used as an index with 1 taken off. The columns are
// those where the input starts, not the label. The table below fills the members by position, so
// their order here must match it.
struct Expected {
  int layout;
  int prompt, svcCol, meterCol, monthCol;
  int nrRow, nrCol, reasonCol, mtRow, mtCol, keysRow, msgRow;
  int svcHeaderRow, meterHeaderRow;
};

// For both layouts the lookup, edit and confirmation screens are rendered in turn. Columns are
// checked twice, once as measured from the drawn label and once as stored in the field, so a label
// moved without its field, or the reverse, fails.
TEST(ScreensTest, LayoutsKeepTheirLinesWhereTheRecognitionLooks) {
  Meter m{"0100", "W-166084", "202612", "W15", "016731", false, ""};
  Qr417kHeader h;
  h.date = "12/18/26";
  h.time = "23:10:00";
  const Expected layouts[] = {
      {1, 22, 17, 37, 71, 17, 20, 54, 18, 20, 23, 24, 3, 4},
      {2, 21, 20, 43, 68, 16, 23, 51, 19, 22, 22, 23, 5, 6},
  };
  // The patterns need at least one dot after the label, then skip blanks, among them the one the
  // attribute byte leaves.
  const std::regex svcRe("Service\\s+type\\.+\\s*(\\d{3,4})", std::regex::icase);
  const std::regex meterRe("Meter\\s+number\\.+\\s*([A-Za-z0-9\\-/]+)", std::regex::icase);
  const std::regex typeRe("Meter\\s+type\\.+\\s*([A-Za-z0-9]+)", std::regex::icase);
  const std::regex monthRe("Month\\.+\\s*(\\d{6})", std::regex::icase);
  for (const Expected& e : layouts) {
    SCOPED_TRACE("layout " + std::to_string(e.layout));
    h.layout = e.layout;
    // Lookup prompt.
    HostScreen look = LookupScreen(h, "202612", "");
    std::vector<std::string> l = RenderScreen(look);
    // The two top rows are joined because the title may stand on either.
    EXPECT_NE((l[0] + " " + l[1]).find("CORRECT UNPROCESSED READINGS"), std::string::npos);
    EXPECT_EQ(rowsWith(l, "service type"), std::vector<int>{e.prompt});
    EXPECT_EQ(rowsWith(l, "meter number"), std::vector<int>{e.prompt});
    // p refers to a string inside l, and mm below keeps iterators into it, so both are usable only
    // until l is assigned the edit screen.
    const std::string& p = l[e.prompt - 1];
    EXPECT_EQ(inputAfterLabel(p, "service type"), e.svcCol);
    EXPECT_EQ(inputAfterLabel(p, "meter number"), e.meterCol);
    EXPECT_EQ(inputAfterLabel(p, "month"), e.monthCol);
    std::smatch mm;
    ASSERT_TRUE(std::regex_search(p, mm, monthRe));
    EXPECT_EQ(mm[1], "202612");
    // The key line with F7 belongs to edit mode, so its absence here tells the two screens apart.
    EXPECT_TRUE(rowsWith(l, "f7=").empty());
    ASSERT_EQ(look.fields.size(), 3u);
    EXPECT_EQ(look.fields[0].col, e.svcCol);
    EXPECT_EQ(look.fields[1].col, e.meterCol);
    EXPECT_EQ(look.fields[2].col, e.monthCol);
    // The lookup screen asks for its input fields in full, while the edit screen further down asks
    // just for the modified ones.
    EXPECT_EQ(look.readCommand, kReadInputFields);
    EXPECT_EQ(look.errorRow, e.msgRow);

    // Edit mode.
    HostScreen edit = EditScreen(h, m, "");
    l = RenderScreen(edit);
    // In edit mode the meter number may appear only in the header, above row 9, never on a prompt
    // line.
    EXPECT_TRUE(rowsWith(l, "meter number").size() == 1u && rowsWith(l, "meter number")[0] < 9);
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(l[e.svcHeaderRow - 1], sm, svcRe));
    EXPECT_EQ(sm[1], "0100");
    ASSERT_TRUE(std::regex_search(l[e.meterHeaderRow - 1], sm, meterRe));
    EXPECT_EQ(sm[1], "W-166084");
    EXPECT_EQ(rowsWith(l, "new reading"), std::vector<int>{e.nrRow});
    EXPECT_EQ(rowsWith(l, "reason"), std::vector<int>{e.nrRow});
    EXPECT_EQ(rowsWith(l, "meter type"), std::vector<int>{e.mtRow});
    EXPECT_EQ(rowsWith(l, "f7="), std::vector<int>{e.keysRow});
    EXPECT_EQ(inputAfterLabel(l[e.nrRow - 1], "new reading"), e.nrCol);
    EXPECT_EQ(inputAfterLabel(l[e.nrRow - 1], "reason"), e.reasonCol);
    EXPECT_EQ(inputAfterLabel(l[e.mtRow - 1], "meter type"), e.mtCol);
    ASSERT_TRUE(std::regex_search(l[e.mtRow - 1], sm, typeRe));
    EXPECT_EQ(sm[1], "W15");
    // No lookup prompt line in edit mode.
    for (int r = 20; r <= 23; ++r) {
      std::string low = lowerCase(l[r - 1]);
      // Either label alone is allowed on these rows; it is the pair on one row that marks the
      // lookup prompt.
      EXPECT_FALSE(low.find("service type") != std::string::npos &&
                   low.find("meter number") != std::string::npos);
    }
    ASSERT_EQ(edit.fields.size(), 3u);
    EXPECT_EQ(edit.fields[0].row, e.nrRow);
    EXPECT_EQ(edit.fields[0].col, e.nrCol);
    EXPECT_EQ(edit.fields[1].col, e.reasonCol);
    EXPECT_EQ(edit.fields[1].len, 2);
    EXPECT_EQ(edit.fields[2].row, e.mtRow);
    EXPECT_EQ(edit.fields[2].col, e.mtCol);
    EXPECT_EQ(edit.readCommand, kReadMdtFields);

    // Confirmation.
    l = RenderScreen(UpdatedScreen(h, m, "42", "01"));
    EXPECT_EQ(rowsWith(l, "data updated"), std::vector<int>{e.msgRow});
    // The confirmation must not keep the edit fields' label, or it could be taken for edit mode.
    EXPECT_TRUE(rowsWith(l, "new reading").empty());
  }
}

TEST(ScreensTest, SignOnScreenReadsLikeAHostSignOn) {
  HostScreen s = SignOnScreen(SignOnInfo{"TARVOSIM", "QINTER", "DSP01", "", ""});
  std::vector<std::string> l = RenderScreen(s);
  std::string all;
  for (const std::string& line : l) all += line + "\n";
  for (const char* want : {"SIGN ON", "USER", "PASSWORD", "DSP01"}) {
    std::string up = all;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(up.find(want), std::string::npos) << want;
  }
  // Row 6, columns 17 to 51. Column 52 is left for the attribute byte, which puts the input in
  // column 53 as checked below.
  EXPECT_EQ(l[5].substr(16, 35), "User  . . . . . . . . . . . . . .  ");
  ASSERT_GE(s.fields.size(), 2u);
  EXPECT_EQ(s.fields[0].row, 6);
  EXPECT_EQ(s.fields[0].col, 53);
  EXPECT_EQ(s.fields[1].row, 7);
  EXPECT_EQ(s.fields[1].col, 53);
  EXPECT_EQ(s.fields[1].attr & 0x07, 0x07);  // non-display
  EXPECT_EQ(s.readCommand, kReadMdtFields);
}

// The month argument stands for today, so the outcome does not depend on when the test runs.
TEST(DataSetTest, DefaultSetAndErrors) {
  Result<DataSet> ds = ParseDataSet(DefaultDataSetText(), "202612");
  ASSERT_TRUE(ds.ok()) << ds.message();
  EXPECT_GE(ds->meters.size(), 24u);
  bool demo = false, current = false;
  for (const User& u : ds->users) demo |= u.name == "DEMO" && u.password == "DEMO5250";
  for (const Meter& m : ds->meters) current |= m.month == "202612";
  EXPECT_TRUE(demo);
  EXPECT_TRUE(current);
  // January steps back into December of the year before.
  EXPECT_EQ(PreviousMonth("202601"), "202512");
  // Entries are numbered from 1 in the messages. Service "1000" has four digits and still fails,
  // since the range ends at 0999.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"[]", "data set: not a JSON object"},
      {R"({"users": [], "meters": [{"service": "1000", "meter": "A", "month": "202601",
          "meterType": "X", "reading": "1"}]})",
       "data set: meter 1: service \"1000\" is not a four-digit code 0100 to 0999"},
      {R"({"users": [{"user": "A"}], "meters": []})",
       "data set: user 1: \"password\" must be a string"},
      {R"({"users": [], "meters": [{"service": "0100", "meter": "A", "month": "2026",
          "meterType": "X", "reading": "1"}]})",
       "data set: meter 1: month \"2026\" is not YYYYMM"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDataSet(c.json, "202612").message(), c.error);
}

// The two client lines in a row become one step of 3 + 3 = 6 bytes: the masked line gives only its
// length, the other its three hex bytes. The blank line adds no step, so host, client, host makes
// three.
TEST(ReplayTest, ParsesRecordingsAndMergesClientLines) {
  Result<std::vector<ReplayStep>> steps = ParseTrace(
      "{\"dir\":\"rx\",\"hex\":\"fffd27\"}\n{\"dir\":\"tx\",\"len\":3,\"masked\":true}\n"
      "{\"dir\":\"tx\",\"hex\":\"fffb18\"}\n\n{\"dir\":\"rx\",\"hex\":\"00ff\"}\n");
  ASSERT_TRUE(steps.ok()) << steps.message();
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ(Hex((*steps)[0].bytes), "fffd27");
  EXPECT_FALSE((*steps)[1].fromHost);
  EXPECT_EQ((*steps)[1].clientLen, 6u);
  EXPECT_EQ(ParseTrace("{\"dir\":\"rx\",\"hex\":\"0g\"}").message(),
            "trace line 1: \"0g\" is not a hex digit pair");
  EXPECT_EQ(ParseTrace("{\"dir\":\"up\"}").message(),
            "trace line 1: \"dir\" must be \"rx\" or \"tx\"");
}

}  // namespace
}  // namespace tarvo::hostsim
