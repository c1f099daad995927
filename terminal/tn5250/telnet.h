// The telnet side of a TN5250 connection as pure functions: a push parser
// that turns received bytes into records, option requests and
// sub-negotiations, the option replies, and the framing of outbound records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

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

// The longest record (between two IAC EORs, after unescaping) and the
// longest sub-negotiation the reader keeps. A 5250 record's length field is
// 16 bits; a host's sub-negotiations are a few dozen bytes.
constexpr size_t kMaxTelnetRecord = 65535;
constexpr size_t kMaxSubneg = 1024;

// Splits the byte stream; keeps its state between Feed calls, so a stream may
// arrive in pieces of any size. A record that is only IAC EOR is not reported.
// A record or sub-negotiation that outgrows its bound fails the stream: Feed
// returns the error (events completed before it are still appended), and
// every later Feed returns it again without reading.
class TelnetReader {
 public:
  Status Feed(std::string_view data, std::vector<TelnetEvent>* out);

 private:
  enum State { kData, kAfterIAC, kOption, kSub, kSubIAC };
  Status failed_;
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

// The device name the client asks for: the configured one trimmed,
// upper-cased and cut to 10 bytes; empty for none.
std::string RequestedDeviceName(std::string_view configured);

// The reply to a sub-negotiation (the buffer without IAC SB ... IAC SE), or ""
// when none is due: the terminal type "IBM-3179-2", and the NEW-ENVIRON IS
// list. When a device name is set the list carries it as the user variable
// DEVNAME, followed by IBMSENDCONFREC=YES so that a host which cannot give
// that device says so in a startup response record.
std::string SubnegReply(std::string_view buf, std::string_view deviceName);

// The startup response record (record type 12A0, reserved bytes 90 00) a
// host sends ahead of the first screen when asked for it: a response code of
// four EBCDIC characters at bytes 16..19, "I..." when the session started,
// anything else when it was refused; then the system name (8) and the device
// name (10).
struct StartupResponse {
  std::string code;
  std::string device;  // trailing blanks removed; empty when the record has none
};
// nullopt when rec is not a startup response record.
std::optional<StartupResponse> ParseStartupResponse(std::string_view rec);
// The refusal a response code stands for, or OK for a code that starts the
// session. device is the name the client asked for (may be empty).
Status StartupRefusal(std::string_view code, std::string_view device);

// The 5250 records inside one telnet record: whole records by their length
// fields; a length below 6 or past the end hands the rest over as one record;
// fewer than 6 trailing bytes are dropped.
std::vector<std::string_view> SplitTelnetRecord(std::string_view rec);

// An outbound 5250 record: header with operation code, payload, every 0xFF
// doubled, then IAC EOR. Fails when the record would not fit its 16-bit
// length field (the protocol has no way to continue a record).
Result<std::string> Frame5250Record(std::string_view payload, uint8_t opcode);

}  // namespace tarvo
