// Host-side 5250 data stream encoding and input parsing.
#include "tools/hostsim/datastream.h"

#include <cassert>

#include "base/format.h"
#include "tools/hostsim/ebcdic.h"

namespace tarvo::hostsim {
namespace {

// Commands follow an ESC byte and orders do not. That is how 0x11 can be both the WTD command and
// the SBA order.
constexpr uint8_t kEsc = 0x04;
constexpr uint8_t kCmdClearUnit = 0x40;
constexpr uint8_t kCmdWTD = 0x11;
constexpr uint8_t kCmdWriteErrorCode = 0x21;
constexpr uint8_t kOrderSOH = 0x01;
constexpr uint8_t kOrderSBA = 0x11;
constexpr uint8_t kOrderIC = 0x13;
constexpr uint8_t kOrderSF = 0x1D;

std::string hex2(uint8_t b) {
  const char* digits = "0123456789ABCDEF";
  return std::string{digits[b >> 4], digits[b & 0x0F]};
}

// Keeps only the low 8 bits, so callers write a two-byte number as `n >> 8` followed by plain `n`.
void put(std::string& out, int b) { out.push_back(static_cast<char>(b & 0xFF)); }

void putSBA(std::string& out, int row, int col) {
  put(out, kOrderSBA);
  put(out, row);
  put(out, col);
}

// SBA to the position just before (row, col): the previous row's column 80
// for text that starts in column 1.
void putSBABefore(std::string& out, int row, int col) {
  // Row 1, column 1 has no position before it to hold an attribute byte, so screens must not start
  // a text or field there.
  assert(!(row == 1 && col == 1));
  if (col > 1) {
    putSBA(out, row, col - 1);
  } else {
    putSBA(out, row - 1, 80);
  }
}

}  // namespace

std::string BuildRecord(uint8_t opcode, std::string_view data, uint8_t flags) {
  std::string out;
  // The length counts the 10 header bytes as well: 300 bytes of data give 310, sent as 01 36. It
  // has to fit 16 bits, so data may be at most 65525 bytes.
  size_t len = data.size() + 10;
  put(out, static_cast<int>(len >> 8));
  put(out, static_cast<int>(len));
  put(out, 0x12);
  put(out, 0xA0);
  put(out, 0);
  put(out, 0);
  // Length of the variable header, counting this byte, the two flag bytes and the operation code.
  // ParseRecord adds it to 6 to find the data.
  put(out, 4);
  put(out, flags);
  put(out, 0);
  put(out, opcode);
  out.append(data);
  return out;
}

Result<InputRecord> ParseRecord(std::string_view record) {
  // Makes the fixed header offsets read below valid.
  if (record.size() < 10) {
    return Errorf("5250 record of %d bytes is shorter than its header", record.size());
  }
  auto u = [&](size_t i) { return static_cast<uint8_t>(record[i]); };
  size_t len = (static_cast<size_t>(u(0)) << 8) | u(1);
  if (len != record.size()) {
    return Errorf("5250 record length field says %d, record has %d bytes", len, record.size());
  }
  if (u(2) != 0x12 || u(3) != 0xA0) {
    return Errorf("5250 record type %s%s is not 12A0", hex2(u(2)), hex2(u(3)));
  }
  size_t h = u(6);
  // At least 4 keeps the flags and operation code inside the header. A longer header is accepted
  // and its extra bytes are skipped: with 6, data starts at byte 12.
  if (h < 4 || 6 + h > record.size()) {
    return Errorf("5250 record variable header length %d is not valid", h);
  }
  InputRecord r;
  r.flags = u(7);
  r.opcode = u(9);
  r.data = std::string(record.substr(6 + h));
  return r;
}

// The index also fits InputReply::values, which has the same order as `fields`. If a name occurs
// twice, the first one wins.
int HostScreen::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::string EncodeScreen(const HostScreen& screen, bool unlock, bool withRead) {
  std::string out;
  put(out, kEsc);
  put(out, kCmdClearUnit);
  put(out, kEsc);
  put(out, kCmdWTD);
  put(out, 0x00);                  // CC1: no reset
  put(out, unlock ? 0x18 : 0x10);  // CC2: 0x08 unlocks the keyboard
  put(out, kOrderSOH);
  // Count of the SOH bytes that follow; the error row is the fourth of the seven. Adding or
  // dropping a byte means changing this count.
  put(out, 7);
  put(out, 0);
  put(out, 0);
  put(out, 0);
  put(out, screen.errorRow);
  put(out, 0);
  put(out, 0);
  put(out, 0);
  for (const ScreenText& t : screen.texts) {
    // The attribute byte takes a screen position of its own. For text at column 10 the address is
    // column 9, so the first character lands on 10.
    putSBABefore(out, t.row, t.col);
    put(out, t.attr);
    out += ToEbcdic(t.text);
  }
  for (const HostField& f : screen.fields) {
    putSBABefore(out, f.row, f.col);
    put(out, kOrderSF);
    put(out, f.ffw0);
    put(out, f.ffw1);
    put(out, f.attr);
    // The field length goes out as two bytes, high byte first.
    put(out, f.len >> 8);
    put(out, f.len);
    // Cut to the field length so that initial content cannot run past the field's end.
    out += ToEbcdic(f.text.substr(0, static_cast<size_t>(f.len)));
    // A normal attribute right after the field stops its underline or other attribute from running
    // on. A 5-position field at column 10 fills 10 to 14, so the attribute goes to 15. A field
    // that reaches column 80 gets none.
    int end = f.col + f.len;
    if (end <= 80) {
      putSBA(out, f.row, end);
      put(out, kAttrNormal);
    }
  }
  if (screen.icRow > 0) {
    put(out, kOrderIC);
    put(out, screen.icRow);
    put(out, screen.icCol);
  }
  // The read command comes last, once the screen is complete. Without it, the caller can send
  // EncodeReadCommand's bytes later.
  if (withRead) out += EncodeReadCommand(screen.readCommand);
  return out;
}

std::string EncodeReadCommand(uint8_t command) {
  std::string out;
  put(out, kEsc);
  put(out, command);
  put(out, 0);
  put(out, 0);
  return out;
}

std::string EncodeWriteErrorCode(std::string_view message) {
  std::string out;
  put(out, kEsc);
  put(out, kCmdWriteErrorCode);
  put(out, kAttrHigh);
  // Blank-padded to the whole row so that no tail of an earlier message stays.
  std::string text(message.substr(0, 78));
  // 78 characters plus the two attribute bytes make exactly 80 columns. Longer messages are cut.
  text.resize(78, ' ');
  out += ToEbcdic(text);
  put(out, kAttrNormal);
  return out;
}

std::string BuildStartupResponse(std::string_view code, std::string_view system,
                                 std::string_view device) {
  auto padded = [](std::string_view s, size_t n) {
    std::string t(s.substr(0, n));
    // Padding comes before the conversion so that the filler becomes EBCDIC blanks.
    t.resize(n, ' ');
    return ToEbcdic(t);
  };
  std::string body = padded(code, 4) + padded(system, 8) + padded(device, 10);
  std::string out;
  // The header takes 16 bytes, 2 of length and the 14 listed below, and the body takes 22, so the
  // length is 38. BuildRecord does not fit here because its header is fixed at 10 bytes.
  const size_t len = 16 + body.size();
  put(out, static_cast<uint8_t>(len >> 8));
  put(out, static_cast<uint8_t>(len & 0xFF));
  for (int b :
       {0x12, 0xA0, 0x90, 0x00, 0x05, 0x60, 0x06, 0x00, 0x20, 0xC0, 0x00, 0x3D, 0x00, 0x00}) {
    put(out, b);
  }
  return out + body;
}

std::string EncodeRewrite(int row, int col, std::string_view text, uint8_t readCommand) {
  std::string out;
  put(out, kEsc);
  put(out, kCmdWTD);
  put(out, 0x00);
  put(out, 0x18);
  // Addresses the text itself, not the position before it, so no attribute is sent and the one
  // already on the screen still applies.
  putSBA(out, row, col);
  out += ToEbcdic(text);
  out += EncodeReadCommand(readCommand);
  return out;
}

std::vector<std::string> RenderScreen(const HostScreen& screen) {
  std::vector<std::string> lines(24, std::string(80, ' '));
  auto place = [&](int row, int col, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      // Positions are counted through the whole screen, so text past column 80 continues on the
      // next row. From row 3, column 79, the third character is at 240, which is row 4, column 1.
      // Text past 1919 is dropped.
      int pos = (row - 1) * 80 + (col - 1) + static_cast<int>(i);
      if (pos < 0 || pos >= 1920) break;
      char c = text[i];
      lines[pos / 80][pos % 80] = (c >= 0x20 && c < 0x7F) ? c : ' ';
    }
  };
  for (const ScreenText& t : screen.texts) place(t.row, t.col, t.text);
  for (const HostField& f : screen.fields) {
    std::string shown = f.text.substr(0, static_cast<size_t>(f.len));
    // The low three bits all set mean non-display, as in kAttrNonDisplay (0x27); kAttrUnderline
    // (0x24) does not match.
    if ((f.attr & 0x07) == 0x07) shown.assign(shown.size(), ' ');
    // Blanks the whole field first, so text drawn earlier does not show behind a short value.
    place(f.row, f.col, std::string(static_cast<size_t>(f.len), ' '));
    place(f.row, f.col, shown);
  }
  return lines;
}

Result<InputReply> ParseInputReply(const HostScreen& screen, uint8_t readCommand,
                                   std::string_view data) {
  auto u = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (data.size() < 3) {
    return Errorf("input record of %d bytes has no cursor address and AID", data.size());
  }
  InputReply reply;
  reply.cursorRow = u(0);
  reply.cursorCol = u(1);
  reply.aid = u(2);
  // Each field starts as nullopt, meaning not sent, which differs from an empty string, meaning
  // sent with no characters.
  reply.values.assign(screen.fields.size(), std::nullopt);
  if (reply.cursorRow < 1 || reply.cursorRow > 24 || reply.cursorCol < 1 || reply.cursorCol > 80) {
    return Errorf("cursor address %d,%d is not on the screen", reply.cursorRow, reply.cursorCol);
  }
  size_t i = 3;
  if (readCommand == kReadInputFields) {
    if (i == data.size()) return reply;  // no field modified
    // Tested before the length so that a reply in the Read MDT Fields layout gets a clear message
    // instead of a size mismatch.
    if (u(i) == kOrderSBA) {
      return Errorf("SBA order at offset %d: Read Input Fields data carries no orders", i);
    }
    size_t want = 0;
    for (const HostField& f : screen.fields) want += static_cast<size_t>(f.len);
    // The contents carry no addresses and are split by field length alone, so one byte too many or
    // too few would shift the fields after it. Fields of 10 and 4 positions need exactly 14 bytes.
    if (data.size() - i != want) {
      return Errorf("Read Input Fields data has %d bytes, the input fields hold %d",
                    data.size() - i, want);
    }
    for (size_t k = 0; k < screen.fields.size(); ++k) {
      std::string_view text = data.substr(i, static_cast<size_t>(screen.fields[k].len));
      if (text.find('\0') != std::string_view::npos) {
        return Errorf("field at %d,%d: null byte in Read Input Fields data", screen.fields[k].row,
                      screen.fields[k].col);
      }
      reply.values[k] = FromEbcdic(text);
      i += text.size();
    }
    return reply;
  }
  // Any other read command is parsed as addressed fields. With nothing after the AID, the loop
  // does not run and all values stay nullopt.
  while (i < data.size()) {
    if (u(i) != kOrderSBA) {
      return Errorf("byte %s at offset %d: expected an SBA order before field data", hex2(u(i)), i);
    }
    if (i + 3 > data.size()) return Errorf("SBA order at offset %d is cut short", i);
    int row = u(i + 1);
    int col = u(i + 2);
    int k = -1;
    for (size_t n = 0; n < screen.fields.size(); ++n) {
      // Only the exact first data position matches; an address further inside a field is an error.
      if (screen.fields[n].row == row && screen.fields[n].col == col) k = static_cast<int>(n);
    }
    if (k < 0) return Errorf("SBA %d,%d does not address the start of an input field", row, col);
    if (reply.values[static_cast<size_t>(k)].has_value()) {
      return Errorf("field at %d,%d is sent twice", row, col);
    }
    // The search starts after the address, so row or column 17 (0x11) is not taken for the next
    // SBA. For example, 11 06 35 C1 C2 is row 6, column 53, text "AB".
    size_t j = i + 3;
    while (j < data.size() && u(j) != kOrderSBA) ++j;
    std::string_view text = data.substr(i + 3, j - (i + 3));
    const HostField& f = screen.fields[static_cast<size_t>(k)];
    // Shorter data is accepted and is not padded to the field length.
    if (text.size() > static_cast<size_t>(f.len)) {
      return Errorf("field at %d,%d: %d bytes for a %d-position field", row, col, text.size(),
                    f.len);
    }
    if (text.find('\0') != std::string_view::npos) {
      return Errorf("field at %d,%d: null byte in field data", row, col);
    }
    reply.values[static_cast<size_t>(k)] = FromEbcdic(text);
    i = j;
  }
  return reply;
}

}  // namespace tarvo::hostsim
