// Test helpers: the client side of the 5250 conversation written out as raw
// bytes, independent of the simulator's own encoders.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_clock.h"
#include "tools/hostsim/ebcdic.h"
#include "tools/hostsim/telnet.h"

namespace tarvo::hostsim::testing {

inline std::string B(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(d[u >> 4]);
    out.push_back(d[u & 15]);
  }
  return out;
}

// The client's negotiation answers: WILL NEW-ENVIRON, WILL TERMINAL-TYPE.
inline std::string ClientWills() { return B({0xFF, 0xFB, 39, 0xFF, 0xFB, 24}); }
// NEW-ENVIRON IS with DEVNAME as USERVAR (type 3) or VAR (type 0); empty name: no variable.
// With confirm, also the USERVAR IBMSENDCONFREC=YES (asks for the startup response record).
inline std::string EnvironIs(const std::string& device, int type = 3, bool confirm = false) {
  std::string s = B({0xFF, 0xFA, 39, 0});
  if (!device.empty()) {
    s += static_cast<char>(type);
    s += "DEVNAME";
    s += '\x01';
    s += device;
  }
  if (confirm) s += "\x03IBMSENDCONFREC\x01YES";
  return s + B({0xFF, 0xF0});
}
// A header-only client record with these header flags (Attention 0x40,
// System Request 0x04) and operation code 0; framed.
inline std::string KeyFlagRecord(int flags) {
  return B({0x00, 0x0A, 0x12, 0xA0, 0, 0, 4, flags, 0, 0, 0xFF, 0xEF});
}
inline std::string TerminalTypeIs(const std::string& type = "IBM-3179-2") {
  return B({0xFF, 0xFA, 24, 0}) + type + B({0xFF, 0xF0});
}
// WILL EOR, DO EOR, WILL BINARY, DO BINARY.
inline std::string ClientBinary() {
  return B({0xFF, 0xFB, 25, 0xFF, 0xFD, 25, 0xFF, 0xFB, 0, 0xFF, 0xFD, 0});
}

// SBA row col followed by the EBCDIC text, as in a Read MDT Fields reply.
inline std::string Sba(int row, int col, std::string_view text) {
  return B({0x11, row, col}) + ToEbcdic(text);
}

// A client input record (operation code 3): cursor, AID, field data; framed.
inline std::string Input(int row, int col, int aid, std::string_view fields, int opcode = 3) {
  std::string payload = B({row, col, aid}) + std::string(fields);
  size_t len = payload.size() + 10;
  std::string rec = B({static_cast<int>(len >> 8), static_cast<int>(len & 0xFF), 0x12, 0xA0, 0, 0,
                       4, 0, 0, opcode}) +
                    payload;
  std::string out;
  for (char c : rec) {
    out.push_back(c);
    if (static_cast<unsigned char>(c) == 0xFF) out.push_back(c);
  }
  return out + B({0xFF, 0xEF});
}

// The 5250 records (unframed) found in host output.
inline std::vector<std::string> Records(std::string_view out) {
  TelnetParser p;
  std::vector<TelnetEvent> ev;
  p.Feed(out, ev);
  std::vector<std::string> recs;
  for (auto& e : ev) {
    if (e.kind == TelnetEvent::kRecord) recs.push_back(e.data);
  }
  return recs;
}

inline bool Has(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}
inline bool HasText(std::string_view record, std::string_view ascii) {
  return Has(record, ToEbcdic(ascii));
}

using ::tarvo::testing::FakeClock;

}  // namespace tarvo::hostsim::testing
