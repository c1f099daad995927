// The 5250 data stream against a screen buffer: host records in, screen and
// keyboard state changes and automatic replies out. No I/O here; the driver
// holds its mutex around every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/screen.h"

namespace tarvo {

constexpr int kScreenSize = kScreenRows * kScreenCols;

// One entry of the format table.
struct tn5250Field {
  int AttrPos = 0;
  int StartPos = 0;
  int Length = 0;
  uint8_t Attr = 0;
  uint8_t FFW0 = 0;
  uint8_t FFW1 = 0;
  bool HasFFW = false;
  bool Bypass = false;
  bool MDT = false;
  bool NonDisplay = false;
  bool MonoCase = false;
  uint8_t RightAdjust = 0;
  bool AutoEnter = false;
};

// The screen state a TN5250 session keeps: buffers, format table, cursor and
// write addresses, keyboard and error state, the save area and the update
// counters.
struct Tn5250Screen {
  Tn5250Screen();

  std::array<uint8_t, kScreenSize> chars{};  // EBCDIC, 0 = null
  std::array<uint8_t, kScreenSize> attrs{};  // 0x20 where no attribute was written
  std::vector<tn5250Field> fields;
  std::array<uint8_t, kScreenSize> savedChars{};
  std::array<uint8_t, kScreenSize> savedAttrs{};
  std::vector<tn5250Field> savedFields;
  int curPos = 0;  // -1: no position
  int writePos = 0;
  int icPos = -1;
  int errorLine = 24;
  uint8_t pendingReadCmd = 0;
  bool keyboardLocked = false;
  bool inError = false;
  uint64_t screenSeq = 0;
  uint64_t lastSentSeq = 0;
};

// What one host record asks of the session.
struct GdsOutcome {
  // An automatic reply: payload and operation code for Frame5250Record.
  std::optional<std::string> reply;
  uint8_t replyOpcode = 0;
  // Something a waiter may care about changed (screen, keyboard, error flag).
  bool wake = false;
};

// Applies one 5250 record (telnet framing already removed). Malformed input
// is skipped, never fatal.
GdsOutcome processGDSRecord(Tn5250Screen* s, std::string_view rec);

void clearUnitLocked(Tn5250Screen* s);
void applyCC1Locked(Tn5250Screen* s, uint8_t cc1);

// The reply to a read: cursor row and column, the AID, then the input the
// pending read command asks for. After Read Input Fields (0x42): when any
// field is modified, every input field's content in table order, nulls as
// blanks. After Read MDT Fields (0x52), Read MDT Alternate (0x82) or with no
// read pending: SBA, row, column and data without trailing nulls for each
// modified field.
std::string buildPutGetPayloadLocked(const Tn5250Screen& s, uint8_t aid);
// 0x00 0x00 0xF1 and the 1920 screen bytes as they are.
std::string buildReadScreenPayloadLocked(const Tn5250Screen& s);
std::string buildAckSaveScreenPayloadLocked();
// The 61-byte answer to a 5250 query.
std::string buildQueryReplyPayload();

}  // namespace tarvo
