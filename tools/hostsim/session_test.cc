// The host's session driven with raw client bytes: negotiation, sign-on,
// the readings program, the two read-reply forms, faults and timers.
#include "tools/hostsim/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/hostsim/hostsim_testing.h"

namespace tarvo::hostsim {
namespace {

using namespace testing;  // NOLINT

// The month words are resolved against the month that `Open` passes in, so the data never goes
// stale. W-1 and W-2 share a service code, which gives the wrong-meter fault another record to
// load. E-9 is already processed and sits in the previous month; it exists to be refused. TRAIN01
// has a program message and a mixed-case password, while DEMO goes straight to the menu.
constexpr char kData[] = R"({
  "users": [{"user": "DEMO", "password": "DEMO5250"},
            {"user": "TRAIN01", "password": "Train5250", "messages": ["Route 14 is late."]}],
  "meters": [
    {"service": "0100", "meter": "W-1", "month": "current", "meterType": "EL01", "reading": "000100"},
    {"service": "0100", "meter": "W-2", "month": "current", "meterType": "EL02", "reading": "000200"},
    {"service": "0200", "meter": "E-9", "month": "previous", "meterType": "E1", "reading": "9",
     "processed": true}
  ]})";

// The read command that ends a screen decides how the next reply must be built: after this one,
// modified fields come back with an SBA order before each. Several tests also use its absence to
// show that the host is not yet ready for input.
const std::string kReadMdt = B({0x04, 0x52, 0x00, 0x00});
// After this command the client returns the contents of all input fields joined together, without
// orders or addresses. A reply in the SBA form is refused, which is why `Lookup` and `Save` build
// their data differently.
const std::string kReadInput = B({0x04, 0x42, 0x00, 0x00});

// Fills with trailing blanks up to a fixed field width, so `pad("100", 4)` gives "100" and one
// blank. A string longer than `n` is cut to `n`, which keeps the fields behind it at their
// offsets.
std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// Runs a session against a fake clock and a private journal file. The helpers play the client:
// they feed raw bytes in and hand back what the host answers, so a test walks the programs in the
// order a user would. Timed output comes only when a test advances the clock and calls `OnTimer`
// itself.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side from writing to the same
    // journal. The path is fixed for the whole test, so sessions opened later in that test share
    // it.
    journal_ = Format("%s/hostsim_session_%d_%s.jsonl", ::testing::TempDir(), getpid(),
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // `JournalLines` reads whatever the file holds, so a file left by an earlier run must not be
    // there when a test starts counting.
    std::remove(journal_.c_str());
    // Taken from the fake clock, not the real one, so that the data set, the prefilled prompt and
    // the lookups agree on one month.
    month_ = LocalMonth(clock_.Now());
  }
  void TearDown() override { std::remove(journal_.c_str()); }

  // Starts over with a new host state and session, so the session number begins at 1 again and
  // saved readings return to those in `data`. It can be called repeatedly in a test. It does not
  // clear `logs_` or remove the journal, so loops that count journal lines remove the file first.
  // `data` must parse, because the assertion leaves only this helper and no session is created.
  void Open(SessionOptions o = {}, std::string_view data = kData) {
    session_.reset();  // before the state it uses
    options_ = o;
    Result<DataSet> ds = ParseDataSet(data, month_);
    ASSERT_TRUE(ds.ok()) << ds.message();
    state_ = std::make_unique<HostState>(*ds, journal_, clock_);
    session_ = std::make_unique<Session>(*state_, options_, clock_,
                                         [this](const std::string& l) { logs_ += l + "\n"; });
  }
  std::string Send(std::string_view bytes) { return session_->OnBytes(bytes); }
  // Negotiates and returns what the host sends after the last answer.
  std::string Negotiate(const std::string& device = "DSP01", int type = 3) {
    // The steps must keep this order. The session holds back its end-of-record and binary requests
    // until both the environment and the terminal type are answered, and the first screen until
    // the client has agreed to those. The value returned is therefore the output of the last step
    // alone.
    session_->Start();
    Send(ClientWills());
    Send(EnvironIs(device, type) + TerminalTypeIs());
    return Send(ClientBinary());
  }
  // Sends both fields in SBA form, as the sign-on screen ends with Read MDT Fields. The cursor is
  // placed just behind the password: "DEMO5250" has 8 characters, so it stands at column 53 + 8 =
  // 61.
  std::string SignOn(const std::string& user, const std::string& password) {
    return Send(Input(7, 53 + static_cast<int>(password.size()), 0xF1,
                      Sba(6, 53, user) + Sba(7, 53, password)));
  }
  // Signs on as DEMO because that user has no program messages, so the menu is the very next
  // screen. The 11 characters of the command start at column 7, which leaves the cursor at column
  // 18. Returns the lookup prompt.
  std::string ToLookup() {
    Negotiate();
    SignOn("DEMO", "DEMO5250");
    return Send(Input(21, 18, 0xF1, Sba(21, 7, "CALL QR417K")));
  }
  // Read Input Fields form: every field, concatenated.
  std::string Lookup(const std::string& svc, const std::string& meter, const std::string& month) {
    // The fields take 4 + 12 + 6 = 22 bytes: service at offsets 0 to 3, meter at 4 to 15, month at
    // 16 to 21. Without the padding a short value would shift the ones after it, and the host
    // refuses data of any other length.
    return Send(Input(22, 17, 0xF1, ToEbcdic(pad(svc, 4) + pad(meter, 12) + pad(month, 6))));
  }
  // Addresses the reading and reason fields where layout 1 puts them; the second layout has them
  // elsewhere and needs its own input. The reading is sent as given, including leading blanks.
  std::string Save(const std::string& reading, const std::string& reason) {
    return Send(Input(17, 56, 0xF1, Sba(17, 20, reading) + Sba(17, 54, reason)));
  }
  // Parses one JSON object per line. A file that does not exist gives an empty vector, so tests
  // can expect a size of 0 when nothing was saved.
  std::vector<Json> JournalLines() {
    std::vector<Json> out;
    std::ifstream in(journal_);
    std::string line;
    while (std::getline(in, line)) out.push_back(*ParseJson(line));
    return out;
  }

  // Members are destroyed in reverse order, so the session goes first, then the state, then the
  // clock. The session keeps references to both others, so this declaration order has to stay.
  FakeClock clock_;
  std::string journal_;
  std::string month_;
  SessionOptions options_;
  std::unique_ptr<HostState> state_;
  std::unique_ptr<Session> session_;
  // Grows over the whole test, across repeated calls of `Open`. Tests search it for events, and
  // also check that passwords do not appear in it.
  std::string logs_;
};

TEST_F(SessionTest, NegotiatesInTheOrderHostsUse) {
  Open();
  // IAC DO for NEW-ENVIRON (0x27), then IAC DO for TERMINAL-TYPE (0x18).
  EXPECT_EQ(Hex(session_->Start()), "fffd27fffd18");
  std::string sends = Send(ClientWills());
  // NEW-ENVIRON SEND USERVAR "IBMRSEED" <8-byte seed> VAR USERVAR, then TERMINAL-TYPE SEND.
  ASSERT_EQ(sends.size(), 5u + 8 + 8 + 4 + 6);
  // The first 13 bytes are five of subnegotiation header and the 8 letters of IBMRSEED. The seed
  // fills offsets 13 to 20 and is not compared; the fixed part resumes at 21.
  EXPECT_EQ(Hex(sends.substr(0, 13)), "fffa27010349424d5253454544");
  EXPECT_EQ(Hex(sends.substr(21)), "0003fff0fffa1801fff0");
  EXPECT_EQ(Send(EnvironIs("DSP01")), "");  // waits for the terminal type as well
  // Only now, with both answers in, does the host ask for and offer END-OF-RECORD (0x19) and
  // BINARY (0x00). Records cannot be framed before that.
  EXPECT_EQ(Hex(Send(TerminalTypeIs())), "fffd19fffb19fffd00fffb00");
  std::vector<std::string> recs = Records(Send(ClientBinary()));
  ASSERT_EQ(recs.size(), 1u);
  // Clear Unit, WTD CC 00 18, SOH with error row 24; read MDT fields at the end.
  EXPECT_EQ(Hex(recs[0].substr(0, 25)),
            Hex(recs[0].substr(0, 10)) + "044004110018010700000018000000");
  // The comparison above takes its first ten bytes from the record itself, so it proves nothing
  // about the header. This line checks bytes 2 to 9: record type, header length, flags and opcode.
  // The header is ten bytes long, which is why other tests look for the data from offset 10.
  EXPECT_EQ(Hex(recs[0].substr(2, 8)), "12a0000004000003");
  EXPECT_EQ(recs[0].substr(recs[0].size() - 4), kReadMdt);
  EXPECT_TRUE(HasText(recs[0], "Sign On"));
  EXPECT_TRUE(HasText(recs[0], "DSP01"));
  EXPECT_EQ(session_->screen().icRow, 0);  // no Insert Cursor on the sign-on screen
}

TEST_F(SessionTest, DeviceNameComesOnlyFromTheUserVariable) {
  // A name sent as type 0 (VAR) is ignored; only type 3 (USERVAR) counts. "tarvo7" is upper-cased,
  // "1BAD" starts with a digit, and "TOOLONGNAME1" has 12 characters where 10 are allowed.
  // Rejected names fall back to QPADEV and the session number, which is 0001 each time because
  // `Open` makes a new state.
  struct Case {
    std::string requested;
    int type;
    std::string device;
  } cases[] = {
      {"DSP01", 3, "DSP01"}, {"tarvo7", 3, "TARVO7"},   {"DSP01", 0, "QPADEV0001"},
      {"", 3, "QPADEV0001"}, {"1BAD", 3, "QPADEV0001"}, {"TOOLONGNAME1", 3, "QPADEV0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested + " type " + std::to_string(c.type));
    Open();
    std::vector<std::string> recs = Records(Negotiate(c.requested, c.type));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(session_->device(), c.device);
    EXPECT_TRUE(HasText(recs[0], c.device));
  }
}

// IBM i gives a device to one session at a time: a second session asking for
// it is told so in a startup response when it asked for one, otherwise hung
// up on during negotiation. The name is free again once its session ends.
TEST_F(SessionTest, DeviceInUseIsRefused) {
  Open();
  ASSERT_EQ(Records(Negotiate("TARVO01")).size(), 1u);
  // Negotiates another session on the same `state_`, since that is where sessions compete for
  // device names. The caller must keep the returned pointer: when the session is destroyed its
  // name becomes free again.
  auto second = [&](const std::string& device, bool confirm, std::string* out) {
    auto s = std::make_unique<Session>(*state_, options_, clock_, [](const std::string&) {});
    s->Start();
    s->OnBytes(ClientWills());
    s->OnBytes(EnvironIs(device, 3, confirm) + TerminalTypeIs());
    *out = s->OnBytes(ClientBinary());
    return s;
  };
  std::string out;
  // Lower case on purpose: the name is upper-cased before it is checked, so it collides with
  // TARVO01. Without a request for a startup response, nothing is sent before the connection
  // closes.
  auto hungUp = second("tarvo01", false, &out);
  EXPECT_TRUE(hungUp->Closing());
  EXPECT_EQ(Hex(out), "");

  auto told = second("TARVO01", true, &out);
  EXPECT_TRUE(told->Closing());
  std::vector<std::string> recs = Records(out);
  ASSERT_EQ(recs.size(), 1u);
  // The length 0x0026 is 38: 16 bytes up to this point plus 22 of text, made of a 4-character
  // code, the 8-character system name and the device name padded to 10.
  EXPECT_EQ(Hex(recs[0].substr(0, 16)),
            "002612a09000056006002"
            "0c0003d0000");
  EXPECT_EQ(FromEbcdic(recs[0].substr(16)), "8902TARVOSIMTARVO01   ");

  // Another name is served meanwhile; the first name once its session ends.
  auto other = second("TARVO02", false, &out);
  EXPECT_FALSE(other->Closing());
  EXPECT_TRUE(HasText(out, "TARVO02"));
  // The destructor gives the name back. The two refused sessions are still alive here, so the next
  // claim also shows that a refused session does not hold on to the name.
  session_.reset();
  auto again = second("TARVO01", false, &out);
  EXPECT_FALSE(again->Closing());
  EXPECT_TRUE(HasText(out, "TARVO01"));
}

TEST_F(SessionTest, StartupResponseWhenTheClientAsksForIt) {
  Open();
  session_->Start();
  Send(ClientWills());
  Send(EnvironIs("DSP07", 3, /*confirm=*/true) + TerminalTypeIs());
  std::vector<std::string> recs = Records(Send(ClientBinary()));
  // The startup response is a record of its own and comes ahead of the sign-on screen. Its code
  // I902 reports success, where a refused device gets 8902.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Hex(recs[0].substr(0, 16)),
            "002612a09000056006002"
            "0c0003d0000");
  EXPECT_EQ(FromEbcdic(recs[0].substr(16)), "I902TARVOSIMDSP07     ");
  EXPECT_TRUE(HasText(recs[1], "Sign On"));
  // Without the request there is none: the sign-on screen comes first.
  Open();
  recs = Records(Negotiate("DSP07"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "Sign On"));
}

TEST_F(SessionTest, ServesTheDisplayTypesIBMiDocuments) {
  // Types match without regard to case but otherwise in full: "ibm-3487-hc" is served, while
  // "IBM-3486" without its suffix is not. The refused list also has a 3270 display and a printer,
  // so an IBM prefix alone is not enough.
  struct Case {
    const char* type;
    bool served;
  } cases[] = {
      {"IBM-3179-2", true},  {"IBM-5292-2", true},   {"IBM-3486-BA", true},  {"IBM-3487-HA", true},
      {"IBM-3487-HC", true}, {"IBM-5555-B01", true}, {"IBM-5555-G01", true}, {"IBM-5555-G02", true},
      {"ibm-3487-hc", true}, {"IBM-3278-2", false},  {"IBM-3812-1", false},  {"IBM-3486", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Open();
    session_->Start();
    Send(ClientWills());
    std::string out = Send(EnvironIs("") + TerminalTypeIs(c.type));
    EXPECT_EQ(session_->Closing(), !c.served);
    if (c.served) {
      EXPECT_EQ(Hex(out), "fffd19fffb19fffd00fffb00");
    }
  }
}

// Attention and System Request come as header flags, not as input.
TEST_F(SessionTest, AttentionAndSystemRequestKeys) {
  Open();
  Negotiate();
  // Returns the text of a Write Error Code reply, or "none" when the output is anything but a
  // single such record, so a wrong reply shows up as a plain mismatch. The text starts at offset
  // 13, after the header, the two command bytes and the opening attribute, and is 78 columns wide.
  auto wec = [](const std::string& out) {
    std::vector<std::string> recs = Records(out);
    if (recs.size() != 1 || Hex(recs[0].substr(10, 3)) != "042122") return std::string("none");
    return std::string(TrimSpace(FromEbcdic(recs[0].substr(13, 78))));
  };
  // Before sign-on both are answered with a message.
  EXPECT_EQ(wec(Send(KeyFlagRecord(0x40))), "Attention key not allowed before sign-on.");
  EXPECT_EQ(wec(Send(KeyFlagRecord(0x04))), "System request not allowed before sign-on.");
  // The sign-on read still stands.
  ASSERT_TRUE(HasText(SignOn("DEMO", "DEMO5250"), "Velmora Billing Main Menu"));

  EXPECT_EQ(wec(Send(KeyFlagRecord(0x40))), "No attention key program is set for this job.");
  std::string menu = Send(KeyFlagRecord(0x04));
  EXPECT_TRUE(HasText(menu, "System Request"));
  EXPECT_TRUE(HasText(menu, "90. Sign off"));
  // Enter with no option goes back to the screen it interrupted.
  EXPECT_TRUE(HasText(Send(Input(19, 4, 0xF1, "")), "Velmora Billing Main Menu"));
  // Opens the menu again, as the empty Enter above closed it. The refused option 3 leaves it open,
  // so option 90 can be keyed without another System Request.
  Send(KeyFlagRecord(0x04));
  EXPECT_TRUE(HasText(Send(Input(19, 5, 0xF1, Sba(19, 4, "3"))),
                      "Option 3 is not available on this training system."));
  EXPECT_TRUE(HasText(Send(Input(19, 6, 0xF1, Sba(19, 4, "90"))), "Sign On"));
  EXPECT_TRUE(Has(logs_, "signed off from the System Request menu"));
}

TEST_F(SessionTest, RefusesClientsThatAreNot5250Displays) {
  Open();
  session_->Start();
  Send(ClientWills());
  std::string out = Send(EnvironIs("") + TerminalTypeIs("VT100"));
  EXPECT_TRUE(session_->Closing());
  // Searched with `Has` and not `HasText`, because this reason goes out as plain ASCII text and
  // not as an EBCDIC screen record.
  EXPECT_TRUE(Has(out, "Terminal type VT100 is not a 5250 display"));

  Open();
  session_->Start();
  // Agrees to NEW-ENVIRON (39) but refuses TERMINAL-TYPE (24). Without a terminal type the host
  // cannot tell whether the client is a 5250 display, so it closes at once.
  Send(B({0xFF, 0xFB, 39, 0xFF, 0xFC, 24}));  // WONT TERMINAL-TYPE
  EXPECT_TRUE(session_->Closing());
}

TEST_F(SessionTest, ClientsThatStallInNegotiationAreDropped) {
  Open();
  session_->Start();
  Send(ClientWills());
  ASSERT_TRUE(session_->NextDue().has_value());
  // The limit is 30 seconds from the start: at 29 the session is still open, and one second more
  // closes it. Nothing is sent to the client in either case.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(session_->OnTimer(clock_.Steady()), "");
  EXPECT_FALSE(session_->Closing());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(session_->OnTimer(clock_.Steady()), "");
  EXPECT_TRUE(session_->Closing());
  // A finished negotiation cancels the limit.
  Open();
  Negotiate();
  EXPECT_FALSE(session_->NextDue().has_value());
}

// Builds a reply whose real size is 10 + 16 + 25 + 7 = 58 bytes, while `sfLen` is only what its
// length field claims. Passing 60 therefore gives a reply that disagrees with its own length, with
// the content unchanged.
std::string queryReply(int aid, int sfLen) {
  std::string sf = B({sfLen >> 8, sfLen & 0xFF, 0xD9, 0x70, 0x80, 0x06, 0x00, 0x01, 0x03, 0x00});
  sf += std::string(16, '\0');
  sf += B({0x01, 0xF3, 0xF1, 0xF7, 0xF9, 0xF0, 0xF0, 0xF2, 0x02, 0x00, 0x00, 0x00, 0x61,
           0x50, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x18, 0x11, 0x00, 0x00, 0x00});
  sf += std::string(7, '\0');
  return Input(0, 0, aid, sf, 0);
}

TEST_F(SessionTest, QueryOptionAsksFirstAndChecksTheReply) {
  SessionOptions o;
  o.query = true;
  struct Case {
    const char* name;
    std::string reply;
    bool signOn;
  } cases[] = {
      {"valid", queryReply(0x88, 58), true},
      {"wrong AID", queryReply(0xF1, 58), false},
      {"length disagrees", queryReply(0x88, 60), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(o);
    std::vector<std::string> recs = Records(Negotiate());
    ASSERT_EQ(recs.size(), 1u);
    // The query is 17 bytes (0x0011): the ten-byte header, then a Write Structured Field command
    // holding a five-byte query. No screen goes with it; sign-on waits until the reply has been
    // accepted.
    EXPECT_EQ(Hex(recs[0]),
              "0011"
              "12a0000004000003"
              "04f30005d97000");
    recs = Records(Send(c.reply));
    EXPECT_EQ(session_->Closing(), !c.signOn);
    if (c.signOn) {
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_EQ(Hex(recs[0]), "000a12a000000400000c");  // message light off, no data
      EXPECT_TRUE(HasText(recs[1], "Sign On"));
    } else {
      EXPECT_TRUE(recs.empty());
    }
  }
}

TEST_F(SessionTest, FailedSignOnResendsTheWholeScreenWithTheMessage) {
  Open();
  Negotiate();
  std::vector<std::string> recs = Records(SignOn("demo", "WRONGPW"));
  ASSERT_EQ(recs.size(), 1u);
  const std::string& r = recs[0];
  EXPECT_TRUE(
      Has(r, B({0x04, 0x40, 0x04, 0x11})));  // Clear Unit and a new WTD, no Write Error Code
  // 04 21 is Write Error Code. A failed sign-on must not use it, since the whole screen is written
  // again and a new read follows.
  EXPECT_FALSE(Has(r, B({0x04, 0x21})));
  EXPECT_TRUE(HasText(r, "Sign On"));
  EXPECT_TRUE(Has(r, B({0x11, 24, 1, 0x22}) +
                         ToEbcdic("CPF1120 - User DEMO does not exist or password not correct "
                                  "for user profile.")));
  // The user field comes back filled, the password field empty.
  EXPECT_TRUE(Has(r, B({0x1D, 0x40, 0x20, 0x24, 0x00, 0x0A}) + ToEbcdic("DEMO")));
  // The next SBA order (0x11) follows directly after the field's length, so no password characters
  // are sent back to the client.
  EXPECT_TRUE(Has(r, B({0x1D, 0x40, 0x00, 0x27, 0x00, 0x0A, 0x11})));
  EXPECT_EQ(r.substr(r.size() - 4), kReadMdt);
  EXPECT_FALSE(Has(logs_, "WRONGPW"));

  // The user stays as the host filled it; only the password is sent now.
  recs = Records(Send(Input(7, 61, 0xF1, Sba(7, 53, "DEMO5250"))));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "Velmora Billing Main Menu"));
  EXPECT_FALSE(Has(logs_, "DEMO5250"));
}

TEST_F(SessionTest, ProgramMessagesComeBeforeTheMenu) {
  Open();
  Negotiate();
  std::vector<std::string> recs = Records(SignOn("TRAIN01", "Train5250"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "Display Program Messages"));
  EXPECT_TRUE(HasText(recs[0], "Route 14 is late."));
  recs = Records(Send(Input(1, 1, 0xF1, "")));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "Velmora Billing Main Menu"));
  // An initial program on the sign-on screen goes straight to it.
  Open();
  Negotiate();
  // All three sign-on fields go in one reply. The program name is keyed in lower case and still
  // found, and the menu is skipped.
  recs = Records(
      Send(Input(8, 53, 0xF1, Sba(6, 53, "DEMO") + Sba(7, 53, "DEMO5250") + Sba(8, 53, "qr417k"))));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "CORRECT UNPROCESSED READINGS"));
  // Passwords are compared exactly.
  Open();
  Negotiate();
  EXPECT_TRUE(HasText(SignOn("TRAIN01", "TRAIN5250"), "CPF1120"));
}

TEST_F(SessionTest, ReadingsProgramSavesAndJournals) {
  Open();
  std::vector<std::string> recs = Records(ToLookup());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "CORRECT UNPROCESSED READINGS"));
  EXPECT_TRUE(HasText(recs[0], month_));  // month prefilled
  EXPECT_EQ(recs[0].substr(recs[0].size() - 4), kReadInput);
  // Insert Cursor at 22,17, the service field, which is the first one to fill in.
  EXPECT_TRUE(Has(recs[0], B({0x13, 22, 17})));

  recs = Records(Lookup("100", "w-1", month_));  // three-digit service, lower-case meter
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "W-1"));
  EXPECT_TRUE(HasText(recs[0], "EL01"));
  EXPECT_EQ(recs[0].substr(recs[0].size() - 4), kReadMdt);

  // A right-adjusted reading arrives with its leading blanks.
  recs = Records(Save("    12345", "7"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "Data updated"));
  std::vector<Json> lines = JournalLines();
  ASSERT_EQ(lines.size(), 1u);
  Json want = {{"session", 1},        {"user", "DEMO"},         {"device", "DSP01"},
               {"service", "0100"},   {"meter", "W-1"},         {"month", month_},
               {"meterType", "EL01"}, {"oldReading", "000100"}, {"newReading", "12345"},
               {"reason", "7"}};
  Json got = lines[0];
  // The two time values are checked only for their form and then removed, so the rest of the entry
  // can be compared exactly. A field added to or dropped from the journal makes that comparison
  // fail.
  EXPECT_EQ(got["time"].get<std::string>().size(), 19u);
  EXPECT_TRUE(got["unixMs"].is_number_integer());
  got.erase("time");
  got.erase("unixMs");
  EXPECT_EQ(DumpJson(got), DumpJson(want));

  recs = Records(Send(Input(1, 1, 0xF1, "")));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].substr(recs[0].size() - 4), kReadInput);  // back on the lookup prompt
  // The table holds the new reading: the next edit of W-1 shows it.
  EXPECT_TRUE(HasText(Lookup("0100", "W-1", month_), "12345"));
}

TEST_F(SessionTest, UnknownMeterGetsWriteErrorCodeAndTheReadStaysOutstanding) {
  Open();
  ToLookup();
  std::vector<std::string> recs = Records(Lookup("0100", "NOPE", month_));
  ASSERT_EQ(recs.size(), 1u);
  std::string msg = "Meter NOPE not found for service 0100, month " + month_ + ".";
  msg.resize(78, ' ');
  // The whole message row from column 1: attribute, text, closing attribute.
  EXPECT_EQ(Hex(recs[0].substr(10)), Hex(B({0x04, 0x21, 0x22}) + ToEbcdic(msg) + B({0x20})));
  // E-9 is found, as its month is the previous one, but it is refused because it has been
  // processed. Like the unknown meter, it gets an error message only, and the read of the prompt
  // stays open for the next lookup.
  recs = Records(Lookup("0200", "E-9", PreviousMonth(month_)));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "reading already processed"));
  // After Reset the client answers the same read again.
  recs = Records(Lookup("0100", "W-2", month_));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "EL02"));
}

// The host reads replies by the read command it sent: Read Input Fields on the
// lookup prompt, Read MDT Fields on the edit screen.
TEST_F(SessionTest, RepliesAreReadTheWayTheReadCommandAsked) {
  // Offsets in the messages count from the start of the input: cursor row, cursor column and AID
  // take 0 to 2, so field data starts at 3. An edit reply that includes the meter type is refused
  // even with the unchanged value EL01. An SBA with no data behind it means an empty field, so the
  // last case saves with no reason.
  struct Case {
    const char* name;
    bool onEdit;
    std::string input;
    std::string message;  // expected Write Error Code text; empty: accepted
    size_t journal;
  } cases[] = {
      {"lookup in SBA form", false, Input(22, 17, 0xF1, Sba(22, 17, "0100") + Sba(22, 37, "W-1")),
       "5250 data not accepted: SBA order at offset 3: Read Input Fields data carries no orders",
       0},
      {"lookup with nulls for blanks", false,
       Input(22, 17, 0xF1, ToEbcdic("0100W-1") + std::string(9, '\0') + ToEbcdic(month_)),
       "5250 data not accepted: field at 22,37: null byte in Read Input Fields data", 0},
      {"lookup short", false, Input(22, 17, 0xF1, ToEbcdic("0100W-1")),
       "5250 data not accepted: Read Input Fields data has 7 bytes, the input fields hold 22", 0},
      {"lookup with nothing modified", false, Input(22, 17, 0xF1, ""),
       "Key a service code and a meter.", 0},
      {"edit with every field sent", true,
       Input(17, 20, 0xF1, Sba(17, 20, "500") + Sba(17, 54, "01") + Sba(18, 20, "EL01")),
       "Meter type cannot be changed with this program.", 0},
      {"edit in Read Input form", true, Input(17, 20, 0xF1, ToEbcdic("500      01EL01")),
       "5250 data not accepted: byte F5 at offset 3: expected an SBA order before field data", 0},
      {"edit SBA off a field start", true, Input(17, 20, 0xF1, Sba(17, 21, "500")),
       "5250 data not accepted: SBA 17,21 does not address the start of an input field", 0},
      {"edit with trailing nulls", true, Input(17, 20, 0xF1, Sba(17, 20, "500") + B({0, 0})),
       "5250 data not accepted: field at 17,20: null byte in field data", 0},
      {"edit field too long", true, Input(17, 20, 0xF1, Sba(17, 54, "123")),
       "5250 data not accepted: field at 17,54: 3 bytes for a 2-position field", 0},
      {"edit with no reading", true, Input(17, 54, 0xF1, Sba(17, 54, "01")),
       "Key the corrected value before saving.", 0},
      {"edit letters", true, Input(17, 54, 0xF1, Sba(17, 20, "12A")),
       "The reading value must be numeric.", 0},
      {"edit bad code", true, Input(17, 54, 0xF1, Sba(17, 20, "12") + Sba(17, 54, "X")),
       "Code X is not a valid correction code.", 0},
      {"edit all-null reason field", true,
       Input(17, 54, 0xF1, Sba(17, 20, "12") + B({0x11, 17, 54})), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one journal path, so lines saved by an earlier case would otherwise be
    // counted here.
    std::remove(journal_.c_str());
    Open();
    ToLookup();
    if (c.onEdit) Lookup("0100", "W-1", month_);
    std::vector<std::string> recs = Records(Send(c.input));
    ASSERT_EQ(recs.size(), 1u);
    if (c.message.empty()) {
      EXPECT_TRUE(HasText(recs[0], "Data updated"));
    } else {
      // Long messages are cut to the 78 columns between the two attributes, and short ones are
      // filled with blanks. The closing attribute is then at offset 10 + 3 + 78 = 91.
      std::string want = c.message.substr(0, 78);
      EXPECT_EQ(FromEbcdic(recs[0].substr(13, 78)), want + std::string(78 - want.size(), ' '));
      EXPECT_EQ(Hex(recs[0].substr(10, 3)), "042122");
      EXPECT_EQ(Hex(recs[0].substr(91)), "20");
    }
    EXPECT_EQ(JournalLines().size(), c.journal);
  }
}

TEST_F(SessionTest, FaultSwitches) {
  // Stages add up: a case with stage 4 signs on, opens the program, looks up and saves. The
  // `Closing` checks stop the sequence where the fault strikes, so `out` keeps the output of that
  // step.
  struct Case {
    std::string fault;
    int stage;  // 0 negotiation, 1 sign-on, 2 menu command, 3 lookup, 4 save, 5 continue
    bool closes;
    std::string text;  // expected in the last reply, when it does not close
    size_t journal;
  } cases[] = {
      {"drop:negotiation", 0, true, "", 0},
      {"drop:signon", 0, true, "", 0},
      {"drop:menu", 1, true, "", 0},
      {"drop:lookup", 2, true, "", 0},
      {"drop:edit", 3, true, "", 0},
      {"drop:save", 4, true, "", 0},
      {"drop:updated", 4, true, "", 1},
      {"drop:continue", 5, true, "", 1},
      {"wrong-meter", 3, false, "W-2", 0},
      {"refuse-save", 4, false, "Record is in use by another job. Nothing was saved.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::remove(journal_.c_str());
    SessionOptions o;
    ASSERT_TRUE(ApplyFault(c.fault, o.faults).ok());
    Open(o);
    std::string out = session_->Start();
    if (!session_->Closing()) {
      Send(ClientWills());
      Send(EnvironIs("DSP01") + TerminalTypeIs());
      out = Send(ClientBinary());
    }
    if (c.stage >= 1 && !session_->Closing()) out = SignOn("DEMO", "DEMO5250");
    if (c.stage >= 2 && !session_->Closing()) out = Send(Input(21, 18, 0xF1, Sba(21, 7, "1")));
    if (c.stage >= 3 && !session_->Closing()) out = Lookup("0100", "W-1", month_);
    if (c.stage >= 4 && !session_->Closing()) out = Save("42", "01");
    if (c.stage >= 5 && !session_->Closing()) out = Send(Input(24, 2, 0xF1, ""));
    EXPECT_EQ(session_->Closing(), c.closes);
    if (c.closes) {
      // A dropped step sends no record at all; the screen it would have shown must not slip out
      // before the connection closes.
      EXPECT_TRUE(Records(out).empty());
    }
    if (!c.text.empty()) {
      EXPECT_TRUE(HasText(out, c.text));
    }
    // The two save faults differ here. "drop:save" closes before anything is written and leaves 0
    // lines, while "drop:updated" closes after the write and leaves 1, so the client has lost a
    // confirmation but not the data.
    EXPECT_EQ(JournalLines().size(), c.journal);
  }
  Faults f;
  EXPECT_EQ(ApplyFault("drop:later", f).message(),
            "fault \"drop:later\": unknown step (negotiation, signon, menu, lookup, edit, save, "
            "updated, continue)");
  EXPECT_EQ(ApplyFault("explode", f).message(), "fault \"explode\": unknown fault");
}

TEST_F(SessionTest, MalformedFaultSendsBadRecordsBeforeEachScreen) {
  SessionOptions o;
  o.faults.malformed = true;
  Open(o);
  std::vector<std::string> recs = Records(Negotiate());
  // Five bad records and then the real screen, in separate records, so a client that skips the bad
  // ones can carry on.
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].size(), 5u);                       // shorter than a header
  EXPECT_EQ(Hex(recs[1].substr(2, 2)), "12a1");        // foreign record type
  EXPECT_EQ(Hex(recs[2].substr(0, 2)), "0004");        // length field disagrees
  EXPECT_EQ(Hex(recs[3].substr(10)), "041100001105");  // SBA cut short, keyboard stays locked
  EXPECT_TRUE(Has(recs[4], B({0x11, 0x18, 0x02, 0xFF})));
  EXPECT_TRUE(HasText(recs[5], "Sign On"));
  // With no read command in a bad record, the read that comes with the real screen is the only one
  // the client is asked to answer.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Has(recs[i], kReadMdt)) << i;
}

TEST_F(SessionTest, DelayHoldsTheKeyboardUnlockBack) {
  SessionOptions o;
  o.delayMs = 500;
  Open(o);
  std::vector<std::string> recs = Records(Negotiate());
  ASSERT_EQ(recs.size(), 1u);
  // A screen sent without delay has 0x18 as its second control character; here it is 0x10, with
  // the unlock bit 0x08 left out.
  EXPECT_EQ(Hex(recs[0].substr(10, 6)),
            "04400411"
            "0010");  // CC2 without the unlock bit
  EXPECT_FALSE(Has(recs[0], kReadMdt));
  ASSERT_TRUE(session_->NextDue().has_value());
  EXPECT_EQ(*session_->NextDue() - clock_.Steady(), std::chrono::milliseconds(500));
  EXPECT_EQ(SignOn("DEMO", "DEMO5250"), "");  // typed ahead of the unlock: ignored
  EXPECT_TRUE(Has(logs_, "input while no read was outstanding"));
  clock_.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(session_->OnTimer(clock_.Steady()), "");
  clock_.Advance(std::chrono::milliseconds(1));
  recs = Records(session_->OnTimer(clock_.Steady()));
  ASSERT_EQ(recs.size(), 1u);
  // The screen is not sent a second time. The late record holds just the read command, and from
  // then on input is accepted.
  EXPECT_EQ(recs[0].substr(10), kReadMdt);
  EXPECT_FALSE(session_->NextDue().has_value());
  EXPECT_TRUE(HasText(SignOn("DEMO", "DEMO5250"), "Velmora Billing Main Menu"));
}

TEST_F(SessionTest, InterimScreenComesFirstWithTheKeyboardLocked) {
  SessionOptions o;
  // The two options add up: the interim screen stands for 300 ms, then the real screen appears
  // still locked, and its read follows 100 ms later, 400 ms after the start.
  o.interimMs = 300;
  o.delayMs = 100;
  Open(o);
  std::vector<std::string> recs = Records(Negotiate());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "Request in progress. Please wait"));
  EXPECT_FALSE(HasText(recs[0], "Sign On"));
  EXPECT_EQ(Hex(recs[0].substr(10, 6)), "044004110010");  // CC2 without the unlock bit
  EXPECT_FALSE(Has(recs[0], kReadMdt));
  EXPECT_EQ(SignOn("DEMO", "DEMO5250"), "");  // typed on the interim screen: ignored
  clock_.Advance(std::chrono::milliseconds(300));
  recs = Records(session_->OnTimer(clock_.Steady()));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "Sign On"));
  EXPECT_FALSE(Has(recs[0], kReadMdt));  // the delay still holds the unlock back
  clock_.Advance(std::chrono::milliseconds(100));
  recs = Records(session_->OnTimer(clock_.Steady()));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].substr(10), kReadMdt);
  recs = Records(SignOn("DEMO", "DEMO5250"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "Request in progress. Please wait"));  // again before the menu
}

// A slow meter: edit mode and the confirmation each come after an interim
// screen and unlock late; once the record is left the host is quick again.
TEST_F(SessionTest, SlowMeterAnswersLateUntilItsRecordIsLeft) {
  Open({}, R"({"users": [{"user": "DEMO", "password": "DEMO5250"}],
    "meters": [{"service": "0100", "meter": "W-1", "month": "current", "meterType": "EL01",
                "reading": "1", "fault": "slow:300"}]})");
  ToLookup();
  // Moves the clock and runs what has fallen due, returning the records sent in that step only.
  auto step = [this](int ms) {
    clock_.Advance(std::chrono::milliseconds(ms));
    return Records(session_->OnTimer(clock_.Steady()));
  };
  struct Case {
    const char* what;
    std::function<std::string()> send;
    const char* text;
  } cases[] = {
      {"lookup", [this] { return Lookup("0100", "W-1", month_); }, "EL01"},
      {"save", [this] { return Save("42", "01"); }, "Data updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> recs = Records(c.send());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(HasText(recs[0], "Request in progress. Please wait"));
    EXPECT_FALSE(HasText(recs[0], c.text));
    // The 300 ms apply twice. At 299 nothing has come, at 300 the screen appears with the keyboard
    // locked, and at 600 the read command follows.
    EXPECT_TRUE(step(299).empty());
    recs = step(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(HasText(recs[0], c.text));
    EXPECT_FALSE(Has(recs[0], kReadMdt));
    recs = step(300);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].substr(10), kReadMdt);
  }
  EXPECT_EQ(JournalLines().size(), 1u);
  std::vector<std::string> recs = Records(Send(Input(24, 2, 0xF1, "")));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].substr(recs[0].size() - 4), kReadInput);  // the prompt at once
  recs = Records(Lookup("0100", "W-1", month_));
  ASSERT_EQ(recs.size(), 1u);
  // The same meter now answers at once: its fault was used up by the first visit.
  EXPECT_TRUE(HasText(recs[0], "EL01"));  // played once
  EXPECT_EQ(ParseMeterFault("slow:").message(), "fault \"slow:\": slow takes :MS");
}

TEST_F(SessionTest, MeterTypeChangesWhileTheRecordIsOpen) {
  SessionOptions o;
  ASSERT_TRUE(ApplyFault("mtype-change:200", o.faults).ok());
  Open(o);
  ToLookup();
  Lookup("0100", "W-1", month_);
  clock_.Advance(std::chrono::milliseconds(200));
  std::vector<std::string> recs = Records(session_->OnTimer(clock_.Steady()));
  ASSERT_EQ(recs.size(), 1u);
  // Only the meter type field is overwritten in place, and then the read is sent again so that the
  // edit screen can still be answered. What the user has typed elsewhere is not cleared by this
  // record.
  EXPECT_EQ(Hex(recs[0].substr(10)),
            "04110018"
            "111214" +
                Hex(ToEbcdic("XX99")) + "04520000");  // WTD, SBA 18,20
  Save("42", "");
  std::vector<Json> lines = JournalLines();
  ASSERT_EQ(lines.size(), 1u);
  // The journal takes the type in force at the time of the save, not the EL01 that the lookup
  // first showed.
  EXPECT_EQ(lines[0]["meterType"], "XX99");
}

TEST_F(SessionTest, SecondLayoutMovesFieldsAndTheMessageRow) {
  SessionOptions o;
  o.layout = 2;
  Open(o);
  std::vector<std::string> recs = Records(ToLookup());
  ASSERT_EQ(recs.size(), 1u);
  // The SOH order starts at offset 16, after the ten-byte header, Clear Unit (2) and Write to
  // Display (4). Its error row is 0x17, row 23, where the first layout has 24.
  EXPECT_EQ(Hex(recs[0].substr(16, 9)), "010700000017000000");  // SOH: error row 23
  recs = Records(Send(Input(21, 20, 0xF1, ToEbcdic(pad("0100", 4) + pad("W-1", 12) + month_))));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(HasText(recs[0], "EL01"));
  // Written out by hand because `Save` addresses the fields of the first layout, and the host
  // refuses an SBA that is not at the start of an input field.
  recs = Records(Send(Input(16, 23, 0xF1, Sba(16, 23, "77") + Sba(16, 51, "03"))));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(Has(recs[0], B({0x11, 23, 1, 0x22}) + ToEbcdic("Data updated")));
  EXPECT_EQ(JournalLines().size(), 1u);
}

}  // namespace
}  // namespace tarvo::hostsim
