// The host side of the telnet layer: a push parser that turns received bytes
// into option commands, sub-negotiations and end-of-record framed records,
// and the framing of outgoing records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::hostsim {

inline constexpr uint8_t kIAC = 0xFF;
inline constexpr uint8_t kDONT = 0xFE;
inline constexpr uint8_t kDO = 0xFD;
inline constexpr uint8_t kWONT = 0xFC;
inline constexpr uint8_t kWILL = 0xFB;
inline constexpr uint8_t kSB = 0xFA;
inline constexpr uint8_t kSE = 0xF0;
inline constexpr uint8_t kEOR = 0xEF;

inline constexpr uint8_t kOptBinary = 0;
inline constexpr uint8_t kOptTerminalType = 24;
inline constexpr uint8_t kOptEOR = 25;
inline constexpr uint8_t kOptNewEnviron = 39;

struct TelnetEvent {
  enum Kind { kCommand, kSubneg, kRecord };
  Kind kind = kRecord;
  uint8_t command = 0;  // kCommand: WILL, WONT, DO or DONT
  uint8_t option = 0;   // kCommand
  std::string data;     // kSubneg: bytes between IAC SB and IAC SE; kRecord: the record
};

class TelnetParser {
 public:
  // Consumes bytes; complete events are appended to `out`.
  void Feed(std::string_view bytes, std::vector<TelnetEvent>& out);

 private:
  enum State { kData, kAfterIAC, kOption, kSub, kSubIAC };
  State state_ = kData;
  uint8_t command_ = 0;
  std::string record_;
  std::string sub_;
};

// IAC command option, three bytes.
std::string TelnetCommand(uint8_t command, uint8_t option);
// IAC SB body IAC SE, with IAC bytes in the body doubled.
std::string TelnetSubneg(std::string_view body);
// The record with IAC bytes doubled, followed by IAC EOR.
std::string FrameRecord(std::string_view record);

}  // namespace tarvo::hostsim
