#include "terminal/tn5250/telnet.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "terminal/tn5250/test_host.h"

namespace tarvo {
namespace {

using testing::H;
using testing::Hex;

// Events as text: "R:<hex>", "O:<cmd> <opt>", "S:<hex>".
std::string describe(const std::vector<TelnetEvent>& ev) {
  std::string out;
  for (const auto& e : ev) {
    // The separator goes only between events, so an empty list gives "", which the cases with
    // nothing to report compare against.
    if (!out.empty()) out += " | ";
    switch (e.kind) {
      case TelnetEvent::kRecord:
        out += "R:" + Hex(e.bytes);
        break;
      case TelnetEvent::kOption:
        // The two bytes are built as a list of characters, so an option of 0 is kept as data: WILL
        // BINARY reads "fb 00".
        out += "O:" + Hex(std::string{static_cast<char>(e.command), static_cast<char>(e.option)});
        break;
      case TelnetEvent::kSubneg:
        out += "S:" + Hex(e.bytes);
        break;
    }
  }
  return out;
}

TEST(TelnetReaderTest, StateMachine) {
  // In the doubled IAC sub-negotiation, ff ff gives one stored ff and the following ff f0 ends it.
  // After a stray ff 01 the collected 18 01 is thrown away, and the next ff fa starts over with 27
  // 01. An option inside a record is reported at once while the record stays open, so "O:fd 19"
  // comes ahead of "R:01 02".
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"record", H("01 02 ff ef"), "R:01 02"},
      {"doubled iac stored once", H("01 ff ff 02 ff ef"), "R:01 ff 02"},
      {"empty record not dispatched", H("ff ef"), ""},
      {"options", H("ff fd 18 ff fb 00 ff fc 01 ff fe 02"),
       "O:fd 18 | O:fb 00 | O:fc 01 | O:fe 02"},
      {"subneg with doubled iac", H("ff fa 18 01 ff ff ff f0"), "S:18 01 ff"},
      {"subneg dropped on stray command", H("ff fa 18 01 ff 01 ff fa 27 01 ff f0"), "S:27 01"},
      {"unknown command after iac ignored", H("01 ff f1 02 ff ef"), "R:01 02"},
      {"records around an option", H("01 ff ef ff fd 19 02 ff ef"), "R:01 | O:fd 19 | R:02"},
      {"record continues across option", H("01 ff fd 19 02 ff ef"), "O:fd 19 | R:01 02"},
  };
  for (const auto& c : cases) {
    TelnetReader whole;
    std::vector<TelnetEvent> ev;
    EXPECT_TRUE(whole.Feed(c.in, &ev).ok()) << c.name;
    EXPECT_EQ(describe(ev), c.want) << c.name << " (whole)";

    // A second reader keeps the state of the first pass out of this one; ev is cleared because
    // Feed appends to it.
    TelnetReader bytewise;
    ev.clear();
    // The view points at the loop variable, so it is good for this one call, and the reader has to
    // keep its own copy of a partial record.
    for (char b : c.in) EXPECT_TRUE(bytewise.Feed(std::string_view(&b, 1), &ev).ok()) << c.name;
    EXPECT_EQ(describe(ev), c.want) << c.name << " (one byte at a time)";
  }
}

// A host that never ends its record or sub-negotiation must not make the
// reader grow without limit; the stream fails at the bound, and stays failed.
TEST(TelnetReaderTest, Bounds) {
  // The limits are written out as numbers, so changing kMaxTelnetRecord or kMaxSubneg means
  // changing these texts and the cases below as well.
  const std::string recordErr = "telnet: host record longer than 65535 bytes without end of record";
  const std::string subErr = "telnet: host sub-negotiation longer than 1024 bytes";
  // Bounds count unescaped bytes: 65535 bytes followed by ff ff make a 65536th data byte and fail,
  // while 65535 followed by ff ef just fit.
  struct Case {
    const char* name;
    std::string in;
    std::string wantErr;  // empty: accepted
    std::string wantEvents;
  } cases[] = {
      {"record at the bound", std::string(65535, 'x') + H("ff ef"), "", ""},
      {"record one past", std::string(65536, 'x'), recordErr, ""},
      {"doubled iac past the bound", std::string(65535, 'x') + H("ff ff"), recordErr, ""},
      {"events before the overflow kept", H("ff fd 18") + std::string(70000, 'x'), recordErr,
       "O:fd 18"},
      {"subneg at the bound", H("ff fa") + std::string(1024, 'x') + H("ff f0"), "", ""},
      {"subneg one past", H("ff fa") + std::string(1025, 'x'), subErr, ""},
      {"subneg doubled iac past", H("ff fa") + std::string(1024, 'x') + H("ff ff"), subErr, ""},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      TelnetReader r;
      std::vector<TelnetEvent> ev;
      Status st;
      if (bytewise) {
        // The loop stops at the first error, so st still holds that error when it is compared
        // below.
        for (size_t i = 0; i < c.in.size() && st.ok(); ++i) st = r.Feed(c.in.substr(i, 1), &ev);
      } else {
        st = r.Feed(c.in, &ev);
      }
      EXPECT_EQ(st.message(), c.wantErr) << c.name << (bytewise ? " (bytewise)" : "");
      // Both expectations empty marks an input accepted exactly at its bound. Only the size is
      // checked there, since 65535 bytes would take nearly 200 KB as hex text.
      if (c.wantEvents.empty() && c.wantErr.empty()) {
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0].bytes.size(), ev[0].kind == TelnetEvent::kRecord ? 65535u : 1024u);
      } else {
        // In the overflow cases, what was completed before the failure must still be there: the DO
        // 18 ahead of the 70000 bytes is reported.
        EXPECT_EQ(describe(ev), c.wantEvents) << c.name;
      }
      if (!c.wantErr.empty()) {
        // Later bytes, however well formed, are not read.
        ev.clear();
        // A fresh reader would report "R:01" for these bytes, so an empty event list shows that
        // the failure sticks.
        EXPECT_EQ(r.Feed(H("01 ff ef"), &ev).message(), c.wantErr) << c.name;
        EXPECT_TRUE(ev.empty()) << c.name;
      }
    }
  }
}

TEST(TelnetOptionsTest, Replies) {
  // One object serves the whole table: the second "fd 18" gets no answer only because the first
  // one already sent WILL 18. Moving or removing a step can change what later ones expect.
  TelnetOptions o;
  struct Step {
    std::string in, want;
  } steps[] = {
      {"fd 18", "ff fb 18"}, {"fd 18", ""},          // DO TERMINAL-TYPE: WILL once
      {"fd 27", "ff fb 27"}, {"fd 19", "ff fb 19"},  //
      {"fd 00", "ff fb 00"}, {"fd 00", ""},          //
      {"fd 1f", "ff fc 1f"}, {"fd 1f", "ff fc 1f"},  // DO window size: WONT each time
      {"fb 19", "ff fd 19"}, {"fb 19", ""},          // WILL EOR: DO once
      {"fb 00", "ff fd 00"}, {"fb 01", "ff fe 01"},  // WILL ECHO: DONT each time
      {"fb 01", "ff fe 01"}, {"fc 00", ""},          // WONT, DONT: silent
      {"fe 18", ""},
  };
  for (const auto& s : steps) {
    std::string in = H(s.in);
    EXPECT_EQ(Hex(o.Reply(static_cast<uint8_t>(in[0]), static_cast<uint8_t>(in[1]))), s.want)
        << s.in;
  }
}

TEST(TelnetSubnegTest, Replies) {
  const std::string devname = "03 44 45 56 4e 41 4d 45 01";  // USERVAR "DEVNAME" VALUE
  // USERVAR "IBMSENDCONFREC" VALUE "YES"
  const std::string confrec = "03 49 42 4d 53 45 4e 44 43 4f 4e 46 52 45 43 01 59 45 53";
  // "  dsp01 " is trimmed and upper-cased to DSP01, 44 53 50 30 31, and twelve letters are cut to
  // the ten from 41 to 4a. Without a device name the list is still sent, but empty: 27 00.
  struct Case {
    std::string buf, device, want;
  } cases[] = {
      {"18 01", "", "ff fa 18 00 49 42 4d 2d 33 31 37 39 2d 32 ff f0"},
      {"27 01 03 49 42 4d 52 53 45 45 44 7d b0 31 2e df 78 0e 81 00 03", "", "ff fa 27 00 ff f0"},
      {"27 01", "  dsp01 ", "ff fa 27 00 " + devname + " 44 53 50 30 31 " + confrec + " ff f0"},
      {"27 01", "ABCDEFGHIJKL",
       "ff fa 27 00 " + devname + " 41 42 43 44 45 46 47 48 49 4a " + confrec + " ff f0"},
      {"27 00", "DSP01", ""},  // an IS from the host is not a request
      {"18", "", ""},
      {"1f 01", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(SubnegReply(H(c.buf), c.device)), c.want) << c.buf;
}

TEST(TelnetRecordTest, Split) {
  // In the first case length 7 takes seven bytes and length 8 the next eight; the single 01 left
  // over is too short for a header and is dropped.
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"00 07 12 a0 00 00 04 00 08 12 a0 00 00 04 00 01",
       {"00 07 12 a0 00 00 04", "00 08 12 a0 00 00 04 00"}},
      {"00 04 12 a0 00 00 04 00 09", {"00 04 12 a0 00 00 04 00 09"}},  // length 4: rest once
      {"00 30 12 a0 00 00 04 00", {"00 30 12 a0 00 00 04 00"}},        // length past the end
      {"00 06 12 a0 00 00 00 06 12", {"00 06 12 a0 00 00"}},           // short tail dropped
      {"00 06 12 a0 00", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    std::string in = H(c.in);
    // The pieces are views into in, so in has to outlive the loop; Hex copies them into got.
    for (auto r : SplitTelnetRecord(in)) got.push_back(Hex(r));
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(TelnetRecordTest, Frame) {
  // The header alone is ten bytes, hence length 00 0a with the operation code as its last byte.
  // Three payload bytes make 13, the 00 0d below.
  EXPECT_EQ(Hex(Frame5250Record("", 0x0A).value()), "00 0a 12 a0 00 00 04 00 00 0a ff ef");
  // 0xFF in the payload is doubled; the length counts it once.
  EXPECT_EQ(Hex(Frame5250Record(H("01 ff 02"), 0x03).value()),
            "00 0d 12 a0 00 00 04 00 00 03 01 ff ff 02 ff ef");
  // A length byte of 0xFF is doubled too.
  std::string big(0xFF - 10, 'x');
  // 245 payload bytes plus the header make 255, or 00 ff. Eleven characters of hex text cover the
  // first four bytes on the wire.
  EXPECT_EQ(Hex(Frame5250Record(big, 0x00).value()).substr(0, 11), "00 ff ff 12");
}

// The length field is 16 bits: the largest record goes out whole, one byte
// more is refused instead of wrapping to a short length.
TEST(TelnetRecordTest, FrameLengthLimit) {
  // 65525 payload bytes plus the ten of the header are 65535, the most 16 bits can hold.
  Result<std::string> largest = Frame5250Record(std::string(65525, 'x'), 0x03);
  ASSERT_TRUE(largest.ok()) << largest.message();
  EXPECT_EQ(Hex(largest->substr(0, 4)), "ff ff ff ff");  // 0xFFFF, both bytes doubled
  // The last size makes a record of 131102 bytes, which would wrap to a believable length of 30 if
  // it were cut to 16 bits.
  for (size_t n : {65526, 70000, 131072 + 20}) {
    Result<std::string> r = Frame5250Record(std::string(n, 'x'), 0x03);
    EXPECT_EQ(r.message(),
              Format("5250 record of %d bytes does not fit its 65535-byte length field", n + 10))
        << n;
  }
}

TEST(StartupResponseTest, ParseAndRefusal) {
  // Header 12A0 9000, variable header length 5, then the response code, the
  // system name and the device name in EBCDIC.
  const std::string head = "00 26 12 a0 90 00 05 60 06 00 20 c0 00 3d 00 00";
  const std::string sys = "e3 c1 d9 e5 d6 e2 c9 d4";        // TARVOSIM
  const std::string dev = "e3 c1 d9 e5 d6 f0 f1 40 40 40";  // TARVO01
  struct Case {
    const char* name;
    std::string rec;
    bool isStartup;
    std::string code, device, refusal;
  } cases[] = {
      {"started", head + " c9 f9 f0 f2 " + sys + dev, true, "I902", "TARVO01", ""},
      {"in use", head + " f8 f9 f0 f2 " + sys + dev, true, "8902", "TARVO01",
       "device name TARVO01 refused by the host: in use or not available"},
      {"unlisted code", head + " f8 f9 f9 f9 " + sys + dev, true, "8999", "TARVO01",
       "device name TARVO01 refused by the host: startup response code 8999"},
      {"code only", head + " f8 f9 f3 f5", true, "8935", "",
       "device name TARVO01 refused by the host: session rejected"},
      {"ordinary record", "00 0e 12 a0 00 00 04 00 00 03 04 40 04 11", false, "", "", ""},
      {"too short", "00 10 12 a0 90 00 05 60 06 00 20 c0 00 3d 00 00", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::optional<StartupResponse> r = ParseStartupResponse(H(c.rec));
    ASSERT_EQ(r.has_value(), c.isStartup) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->code, c.code) << c.name;
    EXPECT_EQ(r->device, c.device) << c.name;
    EXPECT_EQ(StartupRefusal(r->code, "TARVO01").message(), c.refusal) << c.name;
  }
  EXPECT_EQ(StartupRefusal("8906", "").message(),
            "session refused by the host: session initiation failed");
}

}  // namespace
}  // namespace tarvo
