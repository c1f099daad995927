// Telnet push parser and framing.
#include "tools/hostsim/telnet.h"

namespace tarvo::hostsim {

// Decodes a telnet byte stream one byte at a time and builds the matching outgoing sequences. The
// parser keeps its state, the pending command and the partly read record and sub-negotiation in
// members, so a sequence may be split anywhere between two calls of Feed, and one parser must
// serve one connection. Events are appended in the order their last byte arrives.
void TelnetParser::Feed(std::string_view bytes, std::vector<TelnetEvent>& out) {
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    switch (state_) {
      case kData:
        if (b == kIAC) {
          state_ = kAfterIAC;
        } else {
          record_.push_back(ch);
        }
        break;
      case kAfterIAC:
        // A doubled IAC stands for one data byte: FF FF in the stream adds a single FF to the
        // record.
        if (b == kIAC) {
          record_.push_back(ch);
          state_ = kData;
        } else if (b == kWILL || b == kWONT || b == kDO || b == kDONT) {
          command_ = b;
          state_ = kOption;
        } else if (b == kEOR) {
          TelnetEvent ev;
          ev.kind = TelnetEvent::kRecord;
          // The swap also leaves record_ empty for the next record. An IAC EOR with nothing before
          // it still yields an event, with empty data.
          ev.data.swap(record_);
          out.push_back(std::move(ev));
          state_ = kData;
        } else if (b == kSB) {
          sub_.clear();
          state_ = kSub;
        } else {
          state_ = kData;  // NOP, GA and the like
        }
        break;
      case kOption: {
        TelnetEvent ev;
        ev.kind = TelnetEvent::kCommand;
        ev.command = command_;
        ev.option = b;
        out.push_back(std::move(ev));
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
          TelnetEvent ev;
          ev.kind = TelnetEvent::kSubneg;
          ev.data.swap(sub_);
          out.push_back(std::move(ev));
          state_ = kData;
        } else {
          sub_.clear();
          state_ = kData;
        }
        break;
    }
  }
}

std::string TelnetCommand(uint8_t command, uint8_t option) {
  return std::string{static_cast<char>(kIAC), static_cast<char>(command),
                     static_cast<char>(option)};
}

namespace {
void appendDoubled(std::string& out, std::string_view body) {
  for (char ch : body) {
    out.push_back(ch);
    if (static_cast<uint8_t>(ch) == kIAC) out.push_back(ch);
  }
}
}  // namespace

std::string TelnetSubneg(std::string_view body) {
  // The delimiters are written directly, since appendDoubled would turn their IAC into data.
  std::string out{static_cast<char>(kIAC), static_cast<char>(kSB)};
  appendDoubled(out, body);
  out.push_back(static_cast<char>(kIAC));
  out.push_back(static_cast<char>(kSE));
  return out;
}

std::string FrameRecord(std::string_view record) {
  std::string out;
  // Room for IAC EOR and two doubled bytes; more doubling just makes the string grow.
  out.reserve(record.size() + 4);
  appendDoubled(out, record);
  out.push_back(static_cast<char>(kIAC));
  out.push_back(static_cast<char>(kEOR));
  return out;
}

}  // namespace tarvo::hostsim
