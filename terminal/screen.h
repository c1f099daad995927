// The screen image every terminal driver returns, and its JSON form.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarvo {

constexpr int kScreenRows = 24;
constexpr int kScreenCols = 80;

// One unprotected (input) field; Row and Col are 1-based, Col is the first
// data position.
struct ScreenField {
  int Row = 0;
  int Col = 0;
  int Len = 0;
  std::string Text;
  bool NonDisplay = false;
};

struct ScreenSnapshot {
  bool Connected = false;
  std::string DriverName;
  std::string Session;
  int CursorRow = 0;
  int CursorCol = 0;
  std::array<std::string, kScreenRows> Lines;
  std::array<std::string, kScreenRows> CellAttrs;
  std::string Raw;  // never serialised
  std::vector<ScreenField> Fields;
  bool KeyboardLocked = false;
  bool InError = false;
  // Connected, and the host has sent no screen yet.
  bool WaitingForHost = false;
  std::string Timestamp;
  std::string Error;
};

Json ScreenFieldToJson(const ScreenField& f);
// 24 "lines" and 24 "cellAttrs" always; "fields", "waitingForHost" and
// "error" only when set.
Json ScreenSnapshotToJson(const ScreenSnapshot& s);

// Cuts a raw screen text into 24 lines of 80: the first 1920 bytes, every byte
// outside printable ASCII (32..126) as a blank, padded with blanks.
std::array<std::string, kScreenRows> NormalizeScreenBuffer(std::string_view text);

}  // namespace tarvo
