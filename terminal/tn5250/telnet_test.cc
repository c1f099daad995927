#include "terminal/tn5250/telnet.h"

#include <gtest/gtest.h>

#include "terminal/tn5250/test_host.h"

namespace tarvo {
namespace {

using testing::H;
using testing::Hex;

// Events as text: "R:<hex>", "O:<cmd> <opt>", "S:<hex>".
std::string describe(const std::vector<TelnetEvent>& ev) {
  std::string out;
  for (const auto& e : ev) {
    if (!out.empty()) out += " | ";
    switch (e.kind) {
      case TelnetEvent::kRecord:
        out += "R:" + Hex(e.bytes);
        break;
      case TelnetEvent::kOption:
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
    whole.Feed(c.in, &ev);
    EXPECT_EQ(describe(ev), c.want) << c.name << " (whole)";

    TelnetReader bytewise;
    ev.clear();
    for (char b : c.in) bytewise.Feed(std::string_view(&b, 1), &ev);
    EXPECT_EQ(describe(ev), c.want) << c.name << " (one byte at a time)";
  }
}

TEST(TelnetOptionsTest, Replies) {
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
  struct Case {
    std::string buf, device, want;
  } cases[] = {
      {"18 01", "", "ff fa 18 00 49 42 4d 2d 33 31 37 39 2d 32 ff f0"},
      {"27 01 03 49 42 4d 52 53 45 45 44 7d b0 31 2e df 78 0e 81 00 03", "", "ff fa 27 00 ff f0"},
      {"27 01", "  dsp01 ", "ff fa 27 00 " + devname + " 44 53 50 30 31 ff f0"},
      {"27 01", "ABCDEFGHIJKL", "ff fa 27 00 " + devname + " 41 42 43 44 45 46 47 48 49 4a ff f0"},
      {"27 00", "DSP01", ""},  // an IS from the host is not a request
      {"18", "", ""},
      {"1f 01", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(SubnegReply(H(c.buf), c.device)), c.want) << c.buf;
}

TEST(TelnetRecordTest, Split) {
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
    for (auto r : SplitTelnetRecord(in)) got.push_back(Hex(r));
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(TelnetRecordTest, Frame) {
  EXPECT_EQ(Hex(Frame5250Record("", 0x0A)), "00 0a 12 a0 00 00 04 00 00 0a ff ef");
  // 0xFF in the payload is doubled; the length counts it once.
  EXPECT_EQ(Hex(Frame5250Record(H("01 ff 02"), 0x03)),
            "00 0d 12 a0 00 00 04 00 00 03 01 ff ff 02 ff ef");
  // A length byte of 0xFF is doubled too.
  std::string big(0xFF - 10, 'x');
  EXPECT_EQ(Hex(Frame5250Record(big, 0x00)).substr(0, 11), "00 ff ff 12");
}

}  // namespace
}  // namespace tarvo
