// Telnet byte state machine, option answers and record framing.
#include "terminal/tn5250/telnet.h"

#include "base/format.h"
#include "base/text.h"
#include "terminal/tn5250/codes.h"
#include "terminal/tn5250/ebcdic.h"

namespace tarvo {
namespace {

Status recordTooLong() {
  return Errorf("telnet: host record longer than %d bytes without end of record", kMaxTelnetRecord);
}

Status subnegTooLong() {
  return Errorf("telnet: host sub-negotiation longer than %d bytes", kMaxSubneg);
}

}  // namespace

// Runs each byte through the state machine. State, record and sub-negotiation buffers live in the
// reader, so input may be cut anywhere, even right after an IAC. Events found before a failure
// stay in *out.
Status TelnetReader::Feed(std::string_view data, std::vector<TelnetEvent>* out) {
  // A failure sticks: the rest of an overlong record cannot be told from new data, so later calls
  // return the same error.
  if (!failed_.ok()) return failed_;
  for (char ch : data) {
    uint8_t b = static_cast<uint8_t>(ch);
    switch (state_) {
      case kData:
        if (b == kIAC) {
          state_ = kAfterIAC;
        } else {
          // Tested before the append, so a record of exactly kMaxTelnetRecord bytes still passes.
          if (record_.size() == kMaxTelnetRecord) return failed_ = recordTooLong();
          record_.push_back(ch);
        }
        break;
      case kAfterIAC:
        if (b == kIAC) {
          // A doubled IAC stands for one 0xFF data byte and counts once towards the limit.
          if (record_.size() == kMaxTelnetRecord) return failed_ = recordTooLong();
          record_.push_back(ch);
          state_ = kData;
        } else if (b == kWILL || b == kWONT || b == kDO || b == kDONT) {
          command_ = b;
          state_ = kOption;
        } else if (b == kEOR) {
          // An end of record with no data before it gives no event.
          if (!record_.empty()) {
            TelnetEvent e;
            e.kind = TelnetEvent::kRecord;
            e.bytes = std::move(record_);
            out->push_back(std::move(e));
          }
          // A moved-from string has no defined content, so it is cleared before the next record.
          record_.clear();
          state_ = kData;
        } else if (b == kSB) {
          sub_.clear();
          state_ = kSub;
        } else {
          // Other commands, such as NOP, are dropped, and the record being collected goes on after
          // them.
          state_ = kData;
        }
        break;
      case kOption: {
        TelnetEvent e;
        e.kind = TelnetEvent::kOption;
        e.command = command_;
        e.option = b;
        out->push_back(std::move(e));
        state_ = kData;
        break;
      }
      case kSub:
        if (b == kIAC) {
          state_ = kSubIAC;
        } else {
          if (sub_.size() == kMaxSubneg) return failed_ = subnegTooLong();
          sub_.push_back(ch);
        }
        break;
      case kSubIAC:
        if (b == kIAC) {
          if (sub_.size() == kMaxSubneg) return failed_ = subnegTooLong();
          sub_.push_back(ch);
          state_ = kSub;
        } else if (b == kSE) {
          TelnetEvent e;
          e.kind = TelnetEvent::kSubneg;
          e.bytes = std::move(sub_);
          out->push_back(std::move(e));
          sub_.clear();
          state_ = kData;
        } else {
          // IAC followed by anything but IAC or SE breaks off the sub-negotiation: its bytes are
          // discarded and no event is made.
          sub_.clear();
          state_ = kData;
        }
        break;
    }
  }
  return Status::OK();
}

// Agrees to a supported option once per direction: the first WILL for end-of-record gets a DO, a
// repeat gets nothing, so the two sides cannot answer each other forever. Refusals are not
// remembered and go out each time.
std::string TelnetOptions::Reply(uint8_t command, uint8_t option) {
  auto three = [](uint8_t cmd, uint8_t opt) {
    return std::string{static_cast<char>(kIAC), static_cast<char>(cmd), static_cast<char>(opt)};
  };
  switch (command) {
    case kWILL:
      if (option == kOptBinary || option == kOptEOR) {
        if (sentDo[option]) return "";
        sentDo[option] = true;
        return three(kDO, option);
      }
      return three(kDONT, option);
    case kDO:
      if (option == kOptBinary || option == kOptTerminalType || option == kOptEOR ||
          option == kOptNewEnviron) {
        if (sentWill[option]) return "";
        sentWill[option] = true;
        return three(kWILL, option);
      }
      return three(kWONT, option);
    // WONT and DONT need no answer.
    default:
      return "";
  }
}

std::string RequestedDeviceName(std::string_view configured) {
  return AsciiUpper(TrimSpace(configured)).substr(0, kDeviceNameLength);
}

std::string SubnegReply(std::string_view buf, std::string_view deviceName) {
  // The first byte is the option, the second must be 1, SEND; other requests get no answer.
  if (buf.size() < 2 || buf[1] != 1) return "";
  const uint8_t opt = static_cast<uint8_t>(buf[0]);
  // The closing 0 means IS. A terminal type answer is thus IAC SB, option, 0, the name, IAC SE.
  std::string out{static_cast<char>(kIAC), static_cast<char>(kSB), static_cast<char>(opt), 0};
  if (opt == kOptTerminalType) {
    out += "IBM-3179-2";
  } else if (opt == kOptNewEnviron) {
    std::string name = RequestedDeviceName(deviceName);
    // Without a name no variables are sent, and the answer is an empty IS.
    if (!name.empty()) {
      auto userVar = [&out](std::string_view var, std::string_view value) {
        out.push_back(3);  // USERVAR
        out += var;
        out.push_back(1);  // VALUE
        for (char c : value) {
          // Inside a sub-negotiation IAC must be doubled.
          out.push_back(c);
          if (static_cast<uint8_t>(c) == kIAC) out.push_back(c);
        }
      };
      userVar("DEVNAME", name);
      // Asks the host for the startup response record that ParseStartupResponse() reads.
      userVar("IBMSENDCONFREC", "YES");
    }
  } else {
    return "";
  }
  out.push_back(static_cast<char>(kIAC));
  out.push_back(static_cast<char>(kSE));
  return out;
}

std::optional<StartupResponse> ParseStartupResponse(std::string_view rec) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(rec[i]); };
  if (rec.size() < kStartupCodeAt + kStartupCodeLength || at(kRecordTypeAt) != kRecordType0 ||
      at(kRecordTypeAt + 1) != kRecordType1 || at(kRecordReservedAt) != kStartupResponse0 ||
      at(kRecordReservedAt + 1) != kStartupResponse1) {
    return std::nullopt;
  }
  auto text = [&](size_t from, size_t len) {
    std::string t;
    for (size_t i = from; i < from + len && i < rec.size(); ++i) {
      t.push_back(static_cast<char>(EbcdicToAscii(at(i))));
    }
    return std::string(TrimSpace(t));
  };
  StartupResponse r;
  r.code = text(kStartupCodeAt, kStartupCodeLength);
  if (rec.size() > kStartupDeviceAt) r.device = text(kStartupDeviceAt, kDeviceNameLength);
  return r;
}

Status StartupRefusal(std::string_view code, std::string_view device) {
  // Codes such as I902 report success. An empty code does not pass here and counts as a refusal.
  if (!code.empty() && code[0] == 'I') return Status::OK();
  static constexpr struct {
    const char* code;
    const char* meaning;
  } kMeanings[] = {
      {"2702", "device description not found"},
      {"2777", "damaged device description"},
      {"8901", "device not varied on"},
      {"8902", "in use or not available"},
      {"8903", "device not valid for the session"},
      {"8906", "session initiation failed"},
      {"8907", "session failure"},
      {"8916", "no matching device found"},
      {"8917", "not authorized to the device"},
      {"8935", "session rejected"},
      {"8936", "security failure on session attempt"},
      {"8940", "automatic configuration failed or not allowed"},
  };
  // Stays in place for a code that the table does not list, so the message still names it.
  std::string meaning = Format("startup response code %s", code);
  for (const auto& m : kMeanings) {
    if (code == m.code) meaning = m.meaning;
  }
  if (device.empty()) return Errorf("session refused by the host: %s", meaning);
  return Errorf("device name %s refused by the host: %s", device, meaning);
}

std::vector<std::string_view> SplitTelnetRecord(std::string_view rec) {
  std::vector<std::string_view> out;
  size_t off = 0;
  while (rec.size() - off >= kRecordFixedSize) {
    size_t len = (static_cast<uint8_t>(rec[off]) << 8) | static_cast<uint8_t>(rec[off + 1]);
    if (len >= kRecordFixedSize && len <= rec.size() - off) {
      out.push_back(rec.substr(off, len));
      off += len;
    } else {
      out.push_back(rec.substr(off));
      break;
    }
  }
  return out;
}

Result<std::string> Frame5250Record(std::string_view payload, uint8_t opcode) {
  const size_t len = payload.size() + kRecordHeaderSize;
  if (len > 0xFFFF) {
    return Errorf("5250 record of %d bytes does not fit its 65535-byte length field", len);
  }
  std::string plain;
  plain.reserve(len);
  plain.push_back(static_cast<char>((len >> 8) & 0xFF));
  plain.push_back(static_cast<char>(len & 0xFF));
  plain.push_back(static_cast<char>(kRecordType0));
  plain.push_back(static_cast<char>(kRecordType1));
  plain.push_back(0);
  plain.push_back(0);
  plain.push_back(static_cast<char>(kHeaderLength));
  plain.push_back(0);
  plain.push_back(0);
  plain.push_back(static_cast<char>(opcode));
  plain.append(payload);
  std::string out;
  out.reserve(plain.size() + 8);
  for (char c : plain) {
    out.push_back(c);
    if (static_cast<uint8_t>(c) == kIAC) out.push_back(c);
  }
  out.push_back(static_cast<char>(kIAC));
  out.push_back(static_cast<char>(kEOR));
  return out;
}

}  // namespace tarvo
