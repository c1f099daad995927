// Telnet byte state machine, option answers and record framing.
#include "terminal/tn5250/telnet.h"

#include "base/text.h"

namespace tarvo {

void TelnetReader::Feed(std::string_view data, std::vector<TelnetEvent>* out) {
  for (char ch : data) {
    uint8_t b = static_cast<uint8_t>(ch);
    switch (state_) {
      case kData:
        if (b == kIAC) {
          state_ = kAfterIAC;
        } else {
          record_.push_back(ch);
        }
        break;
      case kAfterIAC:
        if (b == kIAC) {
          record_.push_back(ch);
          state_ = kData;
        } else if (b == kWILL || b == kWONT || b == kDO || b == kDONT) {
          command_ = b;
          state_ = kOption;
        } else if (b == kEOR) {
          if (!record_.empty()) {
            TelnetEvent e;
            e.kind = TelnetEvent::kRecord;
            e.bytes = std::move(record_);
            out->push_back(std::move(e));
          }
          record_.clear();
          state_ = kData;
        } else if (b == kSB) {
          sub_.clear();
          state_ = kSub;
        } else {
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
          sub_.push_back(ch);
        }
        break;
      case kSubIAC:
        if (b == kIAC) {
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
          sub_.clear();
          state_ = kData;
        }
        break;
    }
  }
}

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
    default:
      return "";
  }
}

std::string SubnegReply(std::string_view buf, std::string_view deviceName) {
  if (buf.size() < 2 || buf[1] != 1) return "";
  const uint8_t opt = static_cast<uint8_t>(buf[0]);
  std::string out{static_cast<char>(kIAC), static_cast<char>(kSB), static_cast<char>(opt), 0};
  if (opt == kOptTerminalType) {
    out += "IBM-3179-2";
  } else if (opt == kOptNewEnviron) {
    std::string name = AsciiUpper(TrimSpace(deviceName));
    if (!name.empty()) {
      out.push_back(3);  // USERVAR
      out += "DEVNAME";
      out.push_back(1);  // VALUE
      for (char c : name.substr(0, 10)) {
        // Inside a sub-negotiation IAC must be doubled.
        out.push_back(c);
        if (static_cast<uint8_t>(c) == kIAC) out.push_back(c);
      }
    }
  } else {
    return "";
  }
  out.push_back(static_cast<char>(kIAC));
  out.push_back(static_cast<char>(kSE));
  return out;
}

std::vector<std::string_view> SplitTelnetRecord(std::string_view rec) {
  std::vector<std::string_view> out;
  size_t off = 0;
  while (rec.size() - off >= 6) {
    size_t len = (static_cast<uint8_t>(rec[off]) << 8) | static_cast<uint8_t>(rec[off + 1]);
    if (len >= 6 && len <= rec.size() - off) {
      out.push_back(rec.substr(off, len));
      off += len;
    } else {
      out.push_back(rec.substr(off));
      break;
    }
  }
  return out;
}

std::string Frame5250Record(std::string_view payload, uint8_t opcode) {
  const size_t len = payload.size() + 10;
  std::string plain;
  plain.reserve(len);
  plain.push_back(static_cast<char>((len >> 8) & 0xFF));
  plain.push_back(static_cast<char>(len & 0xFF));
  plain.push_back(static_cast<char>(0x12));
  plain.push_back(static_cast<char>(0xA0));
  plain.push_back(0);
  plain.push_back(0);
  plain.push_back(4);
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
