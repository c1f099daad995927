// The codes of the 5250 data stream as the client meets them: the record
// header, operation codes, the commands after the escape byte, the Write To
// Display orders, control-character bits and the attention (AID) codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

// Record header: length (2 bytes), type 12A0 at kRecordTypeAt, reserved bytes
// at kRecordReservedAt, then the variable header: its length, flags (2
// bytes) and the operation code.
inline constexpr size_t kRecordTypeAt = 2;
inline constexpr size_t kRecordReservedAt = 4;
inline constexpr size_t kRecordFixedSize = 6;  // where the variable header starts
inline constexpr size_t kRecordFlagsAt = 7;
inline constexpr size_t kRecordOpcodeAt = 9;
inline constexpr size_t kRecordHeaderSize = 10;  // with the variable header the client sends
inline constexpr uint8_t kRecordType0 = 0x12;
inline constexpr uint8_t kRecordType1 = 0xA0;
inline constexpr uint8_t kHeaderLength = 0x04;     // the variable header the client sends
inline constexpr uint8_t kHeaderFlagError = 0x80;  // byte 7: data stream output error
// Reserved bytes 90 00 mark the startup response record; its response code
// and the device name follow at fixed places.
inline constexpr uint8_t kStartupResponse0 = 0x90;
inline constexpr uint8_t kStartupResponse1 = 0x00;
inline constexpr size_t kStartupCodeAt = 16;
inline constexpr size_t kStartupCodeLength = 4;
inline constexpr size_t kStartupDeviceAt = 28;
inline constexpr size_t kDeviceNameLength = 10;

// Operation codes (byte 9).
inline constexpr uint8_t kOpNoOperation = 0x00;  // every automatic reply
inline constexpr uint8_t kOpPutGet = 0x03;       // an attention key's input
inline constexpr uint8_t kOpCancelInvite = 0x0A;

// Commands: the escape byte, then the command code.
inline constexpr uint8_t kEscape = 0x04;
inline constexpr uint8_t kCmdSaveScreen = 0x02;
inline constexpr uint8_t kCmdWriteToDisplay = 0x11;
inline constexpr uint8_t kCmdRestoreScreen = 0x12;
inline constexpr uint8_t kCmdClearUnitAlternate = 0x20;
inline constexpr uint8_t kCmdWriteErrorCode = 0x21;
inline constexpr uint8_t kCmdClearUnit = 0x40;
inline constexpr uint8_t kCmdReadInputFields = 0x42;
inline constexpr uint8_t kCmdClearFormatTable = 0x50;
inline constexpr uint8_t kCmdReadMdtFields = 0x52;
inline constexpr uint8_t kCmdReadScreen = 0x62;
inline constexpr uint8_t kCmdReadImmediate = 0x72;
inline constexpr uint8_t kCmdReadMdtAlternate = 0x82;
inline constexpr uint8_t kCmdReadImmediateAlternate = 0x83;
inline constexpr uint8_t kCmdWriteStructuredField = 0xF3;

// Write To Display orders.
inline constexpr uint8_t kOrderSOH = 0x01;   // start of header
inline constexpr uint8_t kOrderRA = 0x02;    // repeat to address
inline constexpr uint8_t kOrderEA = 0x03;    // erase to address
inline constexpr uint8_t kOrderTD = 0x10;    // transparent data
inline constexpr uint8_t kOrderSBA = 0x11;   // set buffer address
inline constexpr uint8_t kOrderWEA = 0x12;   // write extended attribute
inline constexpr uint8_t kOrderIC = 0x13;    // insert cursor
inline constexpr uint8_t kOrderMC = 0x14;    // move cursor
inline constexpr uint8_t kOrderWDSF = 0x15;  // write to display structured field
inline constexpr uint8_t kOrderSF = 0x1D;    // start of field
// Start of header: the header byte naming the error row, counted from the
// order's length byte.
inline constexpr size_t kSOHErrorRow = 4;
// A byte in this range is an attribute, not a character.
inline constexpr uint8_t kAttrFirst = 0x20;
inline constexpr uint8_t kAttrLast = 0x3F;
inline constexpr uint8_t kAttrNormal = 0x20;  // also: no attribute written here
inline constexpr uint8_t kAttrHighIntensity = 0x22;
inline constexpr uint8_t kAttrNonDisplayBits = 0x07;  // all three set: non-display

// Control character 1: the reset bits and their values.
inline constexpr uint8_t kCC1ResetMask = 0xE0;
inline constexpr uint8_t kCC1MdtOffNonBypass = 0x20;
inline constexpr uint8_t kCC1MdtOffAll = 0x40;
inline constexpr uint8_t kCC1MdtOffNullNonBypass = 0x60;
inline constexpr uint8_t kCC1MdtOffAllNullNonBypass = 0x80;
inline constexpr uint8_t kCC1MdtOffNullAll = 0xA0;
// Control character 2: unlock the keyboard at the end of the write.
inline constexpr uint8_t kCC2UnlockKeyboard = 0x08;

// Start of field: field format word and field control word markers (top
// two bits), and the FFW bits the client acts on.
inline constexpr uint8_t kTopBitsMask = 0xC0;
inline constexpr uint8_t kFFWMarker = 0x40;
inline constexpr uint8_t kFCWMarker = 0x80;
inline constexpr uint8_t kFFW0Bypass = 0x20;
inline constexpr uint8_t kFFW0Mdt = 0x08;
inline constexpr uint8_t kFFW1AutoEnter = 0x80;
inline constexpr uint8_t kFFW1MonoCase = 0x20;
inline constexpr uint8_t kFFW1RightAdjustMask = 0x07;
inline constexpr uint8_t kRightAdjustZeroFill = 5;
inline constexpr uint8_t kRightAdjustBlankFill = 6;

// Write Structured Field: the 5250 query (class D9, type 70).
inline constexpr uint8_t kSFClassQuery = 0xD9;
inline constexpr uint8_t kSFTypeQuery = 0x70;

// AID codes.
inline constexpr uint8_t kAidQueryReply = 0x88;  // the answer to a query
inline constexpr uint8_t kAidF1 = 0x31;          // F1..F12: 0x31..0x3C
inline constexpr uint8_t kAidF13 = 0xB1;         // F13..F24: 0xB1..0xBC
inline constexpr uint8_t kAidClear = 0xBD;
inline constexpr uint8_t kAidEnter = 0xF1;
inline constexpr uint8_t kAidPageUp = 0xF4;    // also called Roll Down
inline constexpr uint8_t kAidPageDown = 0xF5;  // also called Roll Up

// EBCDIC bytes the keyboard writes.
inline constexpr uint8_t kEbcdicBlank = 0x40;
inline constexpr uint8_t kEbcdicZero = 0xF0;

}  // namespace tarvo
