// Host commands and Write To Display orders applied to the screen buffer, and
// the replies the client builds from it.
#include "terminal/tn5250/data_stream.h"

#include <algorithm>

#include "terminal/tn5250/codes.h"

namespace tarvo {
namespace {

using Bytes = std::string_view;

// The cast keeps bytes of 0x80 and above positive where char is signed; without it, comparisons
// and the two-byte lengths built by shifting would go wrong. There is no bounds check, so callers
// test the remaining size first.
uint8_t at(Bytes d, size_t i) { return static_cast<uint8_t>(d[i]); }

// Row and column from the data stream, clamped to the screen.
int position(int row, int col) {
  // Rows and columns count from 1, the result from 0: row 6, column 53 gives 5 * 80 + 52 = 452. A
  // zero is raised to 1, so address 0,0 means the top left corner.
  row = std::clamp(row, 1, kScreenRows);
  col = std::clamp(col, 1, kScreenCols);
  return ((row - 1) * kScreenCols + (col - 1)) % kScreenSize;
}

void advance(int* pos) { *pos = (*pos + 1) % kScreenSize; }

// The commands that end a Write To Display's order stream (and a Write
// Error Code's text) when they follow the escape byte.
constexpr uint8_t kStopCommands[] = {
    kCmdSaveScreen,
    kCmdWriteToDisplay,
    kCmdRestoreScreen,
    kCmdClearUnitAlternate,
    kCmdWriteErrorCode,
    kCmdClearUnit,
    kCmdReadInputFields,
    kCmdClearFormatTable,
    kCmdReadMdtFields,
    kCmdReadScreen,
    kCmdReadImmediate,
    kCmdReadMdtAlternate,
    kCmdReadImmediateAlternate,
    kCmdWriteStructuredField,
};

bool isStopCommand(uint8_t c) {
  return std::find(std::begin(kStopCommands), std::end(kStopCommands), c) !=
         std::end(kStopCommands);
}

// An escape byte counts as a command only when a listed code follows it. At the very end of the
// record, or before any other byte, it is taken as data.
bool atCommand(Bytes d, size_t i) {
  return at(d, i) == kEscape && i + 1 < d.size() && isStopCommand(at(d, i + 1));
}

bool isAttribute(uint8_t b) { return b >= kAttrFirst && b <= kAttrLast; }

// Decides which fields take part in replies and which one the cursor may be sent to.
bool eligible(const tn5250Field& f) { return !f.Bypass && f.Length > 0; }

// Positions a field covers, at most one screen's worth.
int span(const tn5250Field& f) { return std::min(f.Length, kScreenSize); }

// The inverse of position(): 452 goes out as 6 and 53, the bytes 0x06 0x35.
void putRowCol(std::string* out, int pos) {
  out->push_back(static_cast<char>(pos / kScreenCols + 1));
  out->push_back(static_cast<char>(pos % kScreenCols + 1));
}

// Writes one byte from the write address up to and including target; returns
// with the write address just past the target.
template <typename Fn>
void fillTo(Tn5250Screen* s, int target, Fn write) {
  // A target before the write address wraps past the end of the screen: from 1918 to 1 it writes
  // 1918, 1919, 0 and 1. When both are equal, one cell is written. The target is tested before
  // advance() so that its own cell is included.
  for (int n = 0; n < kScreenSize + 1; ++n) {
    bool last = s->writePos == target;
    write(s->writePos);
    advance(&s->writePos);
    if (last) break;
  }
}

// SF: optional FFW, any number of FCWs, attribute, length.
size_t parseSFLocked(Tn5250Screen* s, Bytes d, size_t i) {
  // Here i is just past the SF order byte. The top bits of a byte tell the optional control words
  // from the attribute that ends them.
  tn5250Field f;
  if (i + 1 < d.size() && (at(d, i) & kTopBitsMask) == kFFWMarker) {
    f.FFW0 = at(d, i);
    f.FFW1 = at(d, i + 1);
    f.HasFFW = true;
    i += 2;
  }
  while (i < d.size() && (at(d, i) & kTopBitsMask) == kFCWMarker) i += 2;
  // Attribute and length need three bytes. The FCW loop can step beyond the end, so i is compared
  // first; otherwise the unsigned subtraction would wrap. Returning d.size() gives up the rest of
  // the record.
  if (i >= d.size() || d.size() - i < 3) return d.size();
  f.Attr = at(d, i);
  f.Length = (at(d, i + 1) << 8) | at(d, i + 2);
  f.AttrPos = s->writePos;
  // The attribute takes up a screen cell of its own, held as a null character, so the field's
  // content starts one cell later. An attribute in the last cell puts StartPos at 0.
  s->attrs[s->writePos] = f.Attr;
  s->chars[s->writePos] = 0;
  advance(&s->writePos);
  f.StartPos = s->writePos;
  // A field without an FFW is output only and is treated as bypass.
  f.Bypass = !f.HasFFW || (f.FFW0 & kFFW0Bypass) != 0;
  f.MDT = f.HasFFW && (f.FFW0 & kFFW0Mdt) != 0;
  f.NonDisplay = (f.Attr & kAttrNonDisplayBits) == kAttrNonDisplayBits;
  if (f.HasFFW) {
    f.MonoCase = (f.FFW1 & kFFW1MonoCase) != 0;
    f.RightAdjust = f.FFW1 & kFFW1RightAdjustMask;
    f.AutoEnter = (f.FFW1 & kFFW1AutoEnter) != 0;
  }
  // A field starting at the same cell replaces the old entry in place. Repainting a screen without
  // clearing the table thus creates no duplicates and keeps the table order, which decides the
  // order of fields in replies.
  auto same = std::find_if(s->fields.begin(), s->fields.end(),
                           [&](const tn5250Field& e) { return e.StartPos == f.StartPos; });
  if (same != s->fields.end()) {
    *same = f;
  } else {
    s->fields.push_back(f);
  }
  return i + 3;
}

bool insideInputField(const Tn5250Screen& s, int pos) {
  for (const auto& f : s.fields) {
    if (!f.Bypass && pos >= f.StartPos && pos < f.StartPos + f.Length) return true;
  }
  return false;
}

// On entry i is at the first control byte; the result is the index of the next command's escape,
// or d.size().
size_t processWTDLocked(Tn5250Screen* s, Bytes d, size_t i, GdsOutcome* out) {
  if (i >= d.size() || d.size() - i < 2) return d.size();
  const uint8_t cc1 = at(d, i);
  const uint8_t cc2 = at(d, i + 1);
  // CC1 works on the fields left by earlier commands, so it must run before the orders below
  // change the format table.
  applyCC1Locked(s, cc1);
  i += 2;
  while (i < d.size()) {
    // Tested only between orders: an escape inside an order's operands or TD data does not end the
    // command.
    if (atCommand(d, i)) break;
    const uint8_t b = at(d, i);
    const size_t left = d.size() - i;
    // A break inside the switch leaves only the switch, so this flag carries a truncated order out
    // of the loop. What earlier orders did stays, and the cursor and keyboard steps after the loop
    // still run.
    bool past = false;
    switch (b) {
      case kOrderSOH: {
        if (left < 2 || left - 2 < at(d, i + 1)) {
          past = true;
          break;
        }
        // n counts the bytes after the length byte, so header byte k is at i + 1 + k. The error
        // row is read only if the header is long enough, and a row off the screen leaves the
        // previous one in force.
        const size_t n = at(d, i + 1);
        s->fields.clear();
        if (n >= kSOHErrorRow) {
          const uint8_t row = at(d, i + 1 + kSOHErrorRow);
          if (row >= 1 && row <= kScreenRows) s->errorLine = row;
        }
        i += 2 + n;
        break;
      }
      case kOrderRA: {
        if (left < 4) {
          past = true;
          break;
        }
        const uint8_t c = at(d, i + 3);
        fillTo(s, position(at(d, i + 1), at(d, i + 2)), [&](int p) { s->chars[p] = c; });
        i += 4;
        break;
      }
      case kOrderEA: {
        if (left < 4) {
          past = true;
          break;
        }
        fillTo(s, position(at(d, i + 1), at(d, i + 2)), [&](int p) {
          s->chars[p] = 0;
          s->attrs[p] = kAttrNormal;
        });
        i += 4;
        break;
      }
      case kOrderTD: {
        if (left < 3) {
          past = true;
          break;
        }
        const size_t n = (at(d, i + 1) << 8) | at(d, i + 2);
        if (left - 3 < n) {
          past = true;
          break;
        }
        // Transparent data is stored as is: a byte in the attribute range becomes a character
        // here, unlike in the default case.
        for (size_t k = 0; k < n; ++k) {
          s->chars[s->writePos] = at(d, i + 3 + k);
          advance(&s->writePos);
        }
        i += 3 + n;
        break;
      }
      case kOrderSBA:
      case kOrderWEA:
      case kOrderIC:
      case kOrderMC:
        if (left < 3) {
          past = true;
          break;
        }
        // SBA and MC act at once, while IC is only noted and applied after the last order. An IC
        // therefore wins over an MC, whichever comes first.
        if (b == kOrderSBA) s->writePos = position(at(d, i + 1), at(d, i + 2));
        if (b == kOrderIC) s->icPos = position(at(d, i + 1), at(d, i + 2));
        if (b == kOrderMC) s->curPos = position(at(d, i + 1), at(d, i + 2));
        i += 3;
        break;
      case kOrderWDSF: {
        if (left < 3) {
          past = true;
          break;
        }
        size_t n = (at(d, i + 1) << 8) | at(d, i + 2);
        // The length includes its own two bytes, so anything below 2 is raised to 2 to keep i
        // moving past them. The whole structure is stepped over, so that its content is not read
        // as orders.
        if (n < 2) n = 2;
        if (left - 1 < n) {
          past = true;
          break;
        }
        i += 1 + n;
        break;
      }
      case kOrderSF:
        i = parseSFLocked(s, d, i + 1);
        break;
      default:
        if (isAttribute(b)) {
          s->attrs[s->writePos] = b;
          s->chars[s->writePos] = 0;
        } else {
          s->chars[s->writePos] = b;
        }
        advance(&s->writePos);
        ++i;
        break;
    }
    if (past) {
      i = d.size();
      break;
    }
  }
  // An IC decides the cursor and is then used up, so the next write does not repeat it. Without
  // one, a cursor already in an input field stays; otherwise it goes to the first eligible field
  // in table order, or stays put if there is none.
  if (s->icPos >= 0) {
    s->curPos = s->icPos;
    s->icPos = -1;
  } else if (!insideInputField(*s, s->curPos)) {
    for (const auto& f : s->fields) {
      if (eligible(f)) {
        s->curPos = f.StartPos;
        break;
      }
    }
  }
  // CC2 can unlock the keyboard here but not lock it: without the bit, the previous state remains.
  if (cc2 & kCC2UnlockKeyboard) s->keyboardLocked = false;
  ++s->screenSeq;
  out->wake = true;
  return i;
}

// The message goes into the error row from column 1, as a display writes
// it: attribute bytes (0x20..0x3F) as attributes, the rest as characters; a
// host usually starts with an attribute, so its text shows from column 2.
size_t processWriteErrorLocked(Tn5250Screen* s, Bytes d, size_t i, GdsOutcome* out) {
  const int row = (s->errorLine >= 1 && s->errorLine <= kScreenRows) ? s->errorLine : kScreenRows;
  const int base = (row - 1) * kScreenCols;
  int col = 0;
  while (i < d.size() && !atCommand(d, i)) {
    const uint8_t b = at(d, i);
    // Text beyond the row's last column is consumed but not stored, so it cannot spill into the
    // next row and parsing still resumes at the next command. Cells after a short message keep
    // their content.
    if (col < kScreenCols) {
      if (isAttribute(b)) {
        s->attrs[base + col] = b;
        s->chars[base + col] = 0;
      } else {
        s->chars[base + col] = b;
      }
      ++col;
    }
    ++i;
  }
  s->keyboardLocked = true;
  s->inError = true;
  ++s->screenSeq;
  out->wake = true;
  return i;
}

size_t processWSFLocked(Bytes d, size_t i, GdsOutcome* out) {
  if (i >= d.size() || d.size() - i < 4) return d.size();
  size_t n = (at(d, i) << 8) | at(d, i + 1);
  // The length covers its own two bytes, class and type: 00 05 D9 70 00 is one field of 5 bytes. A
  // length below 4 or beyond the record is replaced by all that is left.
  if (n < 4 || n > d.size() - i) n = d.size() - i;
  if (at(d, i + 2) == kSFClassQuery && at(d, i + 3) == kSFTypeQuery) {
    out->reply = buildQueryReplyPayload();
    out->replyOpcode = kOpNoOperation;
  }
  return i + n;
}

}  // namespace

// The member initialiser leaves zeros, which are not attribute bytes, so the normal attribute is
// filled in.
Tn5250Screen::Tn5250Screen() { attrs.fill(kAttrNormal); }

// The save area, the keyboard lock and screenSeq are left alone, so a Restore Screen after a clear
// still finds what was saved. Dropping the pending read returns later replies to the
// modified-fields form.
void clearUnitLocked(Tn5250Screen* s) {
  s->chars.fill(0);
  s->attrs.fill(kAttrNormal);
  s->fields.clear();
  s->writePos = 0;
  s->curPos = 0;
  s->icPos = -1;
  s->errorLine = kScreenRows;
  s->pendingReadCmd = 0;
  s->inError = false;
}

// Each code splits into two separate choices: whose MDT flag to reset and whose content to null,
// either for input fields only or for all. Other codes change nothing.
void applyCC1Locked(Tn5250Screen* s, uint8_t cc1) {
  bool mdtNonBypass = false, mdtAll = false, nullNonBypass = false, nullAll = false;
  switch (cc1 & kCC1ResetMask) {
    case kCC1MdtOffNonBypass:
      mdtNonBypass = true;
      break;
    case kCC1MdtOffAll:
      mdtAll = true;
      break;
    case kCC1MdtOffNullNonBypass:
      mdtNonBypass = nullNonBypass = true;
      break;
    case kCC1MdtOffAllNullNonBypass:
      mdtAll = nullNonBypass = true;
      break;
    case kCC1MdtOffNullAll:
      mdtAll = nullAll = true;
      break;
    default:
      return;
  }
  for (auto& f : s->fields) {
    if (mdtAll || (mdtNonBypass && !f.Bypass)) f.MDT = false;
    if (nullAll || (nullNonBypass && !f.Bypass)) {
      // span() and the modulo keep the index on the screen even for a field whose length, up to
      // 65535, comes straight from the host.
      for (int k = 0; k < span(f); ++k) s->chars[(f.StartPos + k) % kScreenSize] = 0;
    }
  }
}

GdsOutcome processGDSRecord(Tn5250Screen* s, std::string_view rec) {
  GdsOutcome out;
  if (rec.size() <= kRecordFixedSize || at(rec, kRecordTypeAt) != kRecordType0 ||
      at(rec, kRecordTypeAt + 1) != kRecordType1) {
    return out;
  }
  // The variable header's length counts its own byte: with h at 4, the data starts four bytes
  // after the fixed part.
  const size_t h = at(rec, kRecordFixedSize);
  if (rec.size() < kRecordFixedSize + h) return out;
  uint8_t opcode = 0;
  // With a shorter header the opcode stays 0 and the error flag is not looked at, but the data is
  // still processed.
  if (rec.size() >= kRecordHeaderSize && h >= kHeaderLength) {
    opcode = at(rec, kRecordOpcodeAt);
    if (at(rec, kRecordFlagsAt) & kHeaderFlagError) {
      s->inError = true;
      out.wake = true;
    }
  }
  Bytes d = rec.substr(kRecordFixedSize + h);
  if (d.empty()) {
    if (opcode == kOpCancelInvite) {
      // An empty string is still a reply, unlike an unset one: it makes the session send a record
      // without data.
      out.reply = std::string();
      out.replyOpcode = kOpCancelInvite;
    }
    return out;
  }
  size_t i = 0;
  while (i < d.size()) {
    // Bytes outside a command are skipped up to the next escape, which also passes over operands
    // of unknown commands.
    if (at(d, i) != kEscape) {
      ++i;
      continue;
    }
    if (i + 1 >= d.size()) break;
    const uint8_t cmd = at(d, i + 1);
    const size_t next = i + 2;
    // For commands followed by two control bytes, which are skipped unread. If the record ends
    // before both, only the command itself is passed.
    const size_t withControls = d.size() - next >= 2 ? next + 2 : next;
    switch (cmd) {
      case kCmdSaveScreen:
        // There is one save area, so a second save overwrites the first. It holds characters,
        // attributes and fields; cursor, keyboard and error state are neither saved nor restored.
        s->savedChars = s->chars;
        s->savedAttrs = s->attrs;
        s->savedFields = s->fields;
        out.reply = buildAckSaveScreenPayloadLocked();
        i = next;
        break;
      case kCmdWriteToDisplay:
        i = processWTDLocked(s, d, next, &out);
        break;
      case kCmdRestoreScreen:
        s->chars = s->savedChars;
        s->attrs = s->savedAttrs;
        s->fields = s->savedFields;
        ++s->screenSeq;
        out.wake = true;
        i = next;
        break;
      case kCmdClearUnitAlternate:
      case kCmdClearUnit:
        clearUnitLocked(s);
        i = next;
        break;
      case kCmdWriteErrorCode:
        i = processWriteErrorLocked(s, d, next, &out);
        break;
      case kCmdReadInputFields:
      case kCmdReadMdtFields:
      case kCmdReadMdtAlternate:
        // No reply is built now. The command is remembered because it selects the form
        // buildPutGetPayloadLocked() uses later, and the keyboard opens for input.
        s->pendingReadCmd = cmd;
        s->keyboardLocked = false;
        ++s->screenSeq;
        out.wake = true;
        i = withControls;
        break;
      case kCmdClearFormatTable:
        s->fields.clear();
        i = next;
        break;
      case kCmdReadScreen:
        out.reply = buildPutGetPayloadLocked(*s, kAidEnter);
        i = withControls;
        break;
      case kCmdReadImmediate:
        out.reply = buildReadScreenPayloadLocked(*s);
        i = next;
        break;
      case kCmdReadImmediateAlternate:
        out.reply = buildPutGetPayloadLocked(*s, kAidEnter);
        i = next;
        break;
      case kCmdWriteStructuredField: {
        i = processWSFLocked(d, next, &out);
        break;
      }
      default:
        i = next;
        break;
    }
  }
  // A record yields at most one reply: if several commands build one, the last replaces the
  // others.
  if (out.reply) out.replyOpcode = kOpNoOperation;
  return out;
}

std::string buildPutGetPayloadLocked(const Tn5250Screen& s, uint8_t aid) {
  std::string out;
  // A cursor without a position (-1) is reported as row 1, column 1.
  putRowCol(&out, (s.curPos < 0 ? 0 : s.curPos) % kScreenSize);
  out.push_back(static_cast<char>(aid));
  auto charAt = [&](const tn5250Field& f, int k) {
    uint8_t c = s.chars[(f.StartPos + k) % kScreenSize];
    return static_cast<char>(c == 0 ? kEbcdicBlank : c);
  };
  if (s.pendingReadCmd == kCmdReadInputFields) {
    bool anyModified = std::any_of(s.fields.begin(), s.fields.end(),
                                   [](const tn5250Field& f) { return eligible(f) && f.MDT; });
    // With nothing modified, the reply is just the cursor address and the AID, three bytes.
    if (!anyModified) return out;
    for (const auto& f : s.fields) {
      if (!eligible(f)) continue;
      // No addresses are sent in this form, so the host can tell fields apart only by order and
      // length. Each must go out at full length, blanks included.
      for (int k = 0; k < span(f); ++k) out.push_back(charAt(f, k));
    }
    return out;
  }
  for (const auto& f : s.fields) {
    if (!eligible(f) || !f.MDT) continue;
    out.push_back(static_cast<char>(kOrderSBA));
    putRowCol(&out, f.StartPos % kScreenSize);
    // Only trailing nulls are cut; those between characters go out as blanks. DEMO typed in a
    // longer field at row 6, column 53 gives 11 06 35 C4 C5 D4 D6. A modified field that is all
    // nulls sends its address alone, which tells the host it was emptied.
    int last = span(f) - 1;
    while (last >= 0 && s.chars[(f.StartPos + last) % kScreenSize] == 0) --last;
    for (int k = 0; k <= last; ++k) out.push_back(charAt(f, k));
  }
  return out;
}

std::string buildReadScreenPayloadLocked(const Tn5250Screen& s) {
  // The braces build the string from three single characters, so the zero bytes are kept. The
  // cursor is sent as 0,0 whatever its real position; the whole reply is 3 + 1920 = 1923 bytes.
  std::string out{0, 0, static_cast<char>(kAidEnter)};
  out.append(reinterpret_cast<const char*>(s.chars.data()), s.chars.size());
  return out;
}

std::string buildAckSaveScreenPayloadLocked() { return std::string{1, 1, 0}; }

std::string buildQueryReplyPayload() {
  // The length 0x3A counts from its own first byte to the end: 3 + 58 = 61 bytes in all. Adding or
  // removing bytes means changing it too.
  static const uint8_t kReply[] = {
      0x00, 0x00, kAidQueryReply,                      // cursor row and column, AID
      0x00, 0x3A, kSFClassQuery,  kSFTypeQuery, 0x80,  // length 58, class, type, flag
      0x06, 0x00,                                      // controller hardware class
      0x01, 0x03, 0x00,                                // code level
      0x00, 0x00, 0x00,           0x00,         0x00, 0x00, 0x00, 0x00,  // reserved (16)
      0x00, 0x00, 0x00,           0x00,         0x00, 0x00, 0x00, 0x00,  //
      0x01,                                                              // display station
      0xF3, 0xF1, 0xF7,           0xF9,         0xF0, 0xF0, 0xF2,        // "3179" "002"
      0x02, 0x00, 0x00,                                                  // keyboard ids
      0x00, 0x61, 0x50,           0x00,                                  // serial number
      0x01, 0x00,                                                        // 256 input fields
      0x00, 0x00, 0x00,                                                  // customisation, reserved
      0x18, 0x11, 0x00,           0x00,         0x00,                    // capabilities
      0x00, 0x00, 0x00,           0x00,         0x00, 0x00, 0x00,        // reserved (7)
  };
  // The size is passed because the table starts with zero bytes, at which a plain C string would
  // end.
  return std::string(reinterpret_cast<const char*>(kReply), sizeof(kReply));
}

}  // namespace tarvo
