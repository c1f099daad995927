// The 5250 data stream as the host speaks it: record headers, screens built
// from orders (Clear Unit, WTD with SOH, SBA, SF, IC), read commands, Write
// Error Code, and the parsing of the client's input records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvo::hostsim {

// Record header flags of byte 7 (RFC 1205).
inline constexpr uint8_t kFlagError = 0x80;
inline constexpr uint8_t kFlagAttention = 0x40;
inline constexpr uint8_t kFlagSysRequest = 0x04;

// Record operation codes (RFC 1205).
inline constexpr uint8_t kOpNoOp = 0x00;
inline constexpr uint8_t kOpPutGet = 0x03;
inline constexpr uint8_t kOpCancelInvite = 0x0A;
inline constexpr uint8_t kOpMessageLightOff = 0x0C;

// Read commands the host ends a screen with.
inline constexpr uint8_t kReadInputFields = 0x42;
inline constexpr uint8_t kReadMdtFields = 0x52;

// Attention identifiers.
inline constexpr uint8_t kAidEnter = 0xF1;
inline constexpr uint8_t kAidF3 = 0x33;
inline constexpr uint8_t kAidF7 = 0x37;
inline constexpr uint8_t kAidF12 = 0x3C;
inline constexpr uint8_t kAidQueryReply = 0x88;

// Attribute bytes.
inline constexpr uint8_t kAttrNormal = 0x20;
inline constexpr uint8_t kAttrHigh = 0x22;
inline constexpr uint8_t kAttrUnderline = 0x24;
inline constexpr uint8_t kAttrNonDisplay = 0x27;
inline constexpr uint8_t kAttrBlue = 0x3A;

// A 5250 record: 10-byte header (length, type 12A0, reserved, header length 4,
// two flag bytes, operation code) and the data. Not telnet framed.
std::string BuildRecord(uint8_t opcode, std::string_view data, uint8_t flags = 0);

struct InputRecord {
  uint8_t flags = 0;
  uint8_t opcode = 0;
  std::string data;  // after the variable header
};
// Checks the header the way a host does: exact length, record type, header length.
Result<InputRecord> ParseRecord(std::string_view record);

// Text written at (row, col), 1-based, introduced by an attribute byte one
// position before it.
struct ScreenText {
  int row = 0;
  int col = 0;
  std::string text;  // ASCII
  uint8_t attr = kAttrNormal;
};

// An input field: (row, col) is its first data position; the attribute byte
// stands one position before it.
struct HostField {
  std::string name;
  int row = 0;
  int col = 0;
  int len = 0;
  uint8_t ffw0 = 0x40;
  uint8_t ffw1 = 0x00;
  uint8_t attr = kAttrUnderline;
  std::string text;  // initial content, ASCII
};

struct HostScreen {
  std::vector<ScreenText> texts;
  std::vector<HostField> fields;  // in format-table order
  int errorRow = 24;              // message row, sent in the SOH order
  int icRow = 0;                  // Insert Cursor position; 0 when none
  int icCol = 0;
  uint8_t readCommand = kReadMdtFields;

  // Index of the named field, or -1.
  int FieldIndex(std::string_view name) const;
};

// Clear Unit, WTD (CC2 unlocks when `unlock`), SOH and the orders, then the
// screen's read command when `withRead`.
std::string EncodeScreen(const HostScreen& screen, bool unlock = true, bool withRead = true);
// The startup response record a host sends ahead of the first screen when
// the client asked for it (IBMSENDCONFREC=YES): record type 12A0, reserved
// bytes 90 00, a 5-byte variable header, then the response code ("I902"
// session started, "8902" device not available, ...), the system name (8)
// and the device name (10), in EBCDIC, at bytes 16, 20 and 28.
std::string BuildStartupResponse(std::string_view code, std::string_view system,
                                 std::string_view device);
// A read command alone (ESC, command, two zero control bytes).
std::string EncodeReadCommand(uint8_t command);
// Write Error Code: the display writes what follows the command into its
// error row from column 1. The message goes out as a high-intensity
// attribute (column 1), the text blank-padded to 78 characters (columns 2 to
// 79) and a normal attribute (column 80), so it replaces the whole row; the
// keyboard locks.
std::string EncodeWriteErrorCode(std::string_view message);
// A WTD that rewrites `text` at (row, col) without clearing, then `readCommand`.
std::string EncodeRewrite(int row, int col, std::string_view text, uint8_t readCommand);

// The 24 lines of 80 characters a correct client shows for the screen
// (attribute positions blank, non-display fields blank).
std::vector<std::string> RenderScreen(const HostScreen& screen);

// A client's answer to a read command.
struct InputReply {
  int cursorRow = 0;
  int cursorCol = 0;
  uint8_t aid = 0;
  // One entry per screen field: the text the client sent (ASCII, trailing
  // blanks kept), or nullopt when the client did not send the field.
  std::vector<std::optional<std::string>> values;
};

// Parses the data of an input record against the screen it answers:
// Read MDT Fields wants SBA + row + column + data for each modified field;
// Read Input Fields wants every field's contents concatenated, no orders,
// or nothing after the AID when no field was modified.
Result<InputReply> ParseInputReply(const HostScreen& screen, uint8_t readCommand,
                                   std::string_view data);

}  // namespace tarvo::hostsim
