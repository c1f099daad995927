// The telnet side of a TN5250 connection as pure functions: a push parser
// that turns received bytes into records, option requests and
// sub-negotiations, the option replies, and the framing of outbound records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

constexpr uint8_t kIAC = 0xFF;
constexpr uint8_t kSB = 0xFA;
constexpr uint8_t kSE = 0xF0;
constexpr uint8_t kEOR = 0xEF;
constexpr uint8_t kWILL = 0xFB;
constexpr uint8_t kWONT = 0xFC;
constexpr uint8_t kDO = 0xFD;
constexpr uint8_t kDONT = 0xFE;

constexpr uint8_t kOptBinary = 0;
constexpr uint8_t kOptTerminalType = 24;
constexpr uint8_t kOptEOR = 25;
constexpr uint8_t kOptNewEnviron = 39;

struct TelnetEvent {
  enum Kind { kRecord, kOption, kSubneg };
  Kind kind = kRecord;
  uint8_t command = 0;  // kOption: WILL, WONT, DO or DONT
  uint8_t option = 0;   // kOption
  std::string bytes;    // kRecord: the unescaped record; kSubneg: the buffer
};

// Splits the byte stream; keeps its state between Feed calls, so a stream may
// arrive in pieces of any size. A record that is only IAC EOR is not reported.
class TelnetReader {
 public:
  void Feed(std::string_view data, std::vector<TelnetEvent>* out);

 private:
  enum State { kData, kAfterIAC, kOption, kSub, kSubIAC };
  State state_ = kData;
  uint8_t command_ = 0;
  std::string record_;
  std::string sub_;
};

// The client's option answers; remembers which WILL and DO it has sent, for
// the life of the connection.
class TelnetOptions {
 public:
  // The three-byte reply to a WILL/WONT/DO/DONT, or "" when none is due.
  std::string Reply(uint8_t command, uint8_t option);

 private:
  std::array<bool, 256> sentWill{};
  std::array<bool, 256> sentDo{};
};

// The reply to a sub-negotiation (the buffer without IAC SB ... IAC SE), or ""
// when none is due: the terminal type "IBM-3179-2", and the NEW-ENVIRON IS
// list carrying the device name (trimmed, upper-cased, first 10 bytes) as the
// user variable DEVNAME when one is set.
std::string SubnegReply(std::string_view buf, std::string_view deviceName);

// The 5250 records inside one telnet record: whole records by their length
// fields; a length below 6 or past the end hands the rest over as one record;
// fewer than 6 trailing bytes are dropped.
std::vector<std::string_view> SplitTelnetRecord(std::string_view rec);

// An outbound 5250 record: header with operation code, payload, every 0xFF
// doubled, then IAC EOR.
std::string Frame5250Record(std::string_view payload, uint8_t opcode);

}  // namespace tarvo
