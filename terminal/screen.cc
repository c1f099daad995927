// JSON form of the screen image.
#include "terminal/screen.h"

#include <algorithm>

namespace tarvo {

Json ScreenFieldToJson(const ScreenField& f) {
  Json j = Json::object();
  j["row"] = f.Row;
  j["col"] = f.Col;
  j["len"] = f.Len;
  j["text"] = f.Text;
  // Written only when true, so a reader has to take a missing key as false.
  if (f.NonDisplay) j["nonDisplay"] = true;
  return j;
}

Json ScreenSnapshotToJson(const ScreenSnapshot& s) {
  Json j = Json::object();
  j["connected"] = s.Connected;
  j["driverName"] = s.DriverName;
  j["session"] = s.Session;
  j["cursorRow"] = s.CursorRow;
  j["cursorCol"] = s.CursorCol;
  j["lines"] = Json::array();
  for (const auto& l : s.Lines) j["lines"].push_back(l);
  j["cellAttrs"] = Json::array();
  for (const auto& a : s.CellAttrs) j["cellAttrs"].push_back(a);
  if (!s.Fields.empty()) {
    Json fields = Json::array();
    for (const auto& f : s.Fields) fields.push_back(ScreenFieldToJson(f));
    j["fields"] = std::move(fields);
  }
  j["keyboardLocked"] = s.KeyboardLocked;
  j["inError"] = s.InError;
  if (s.WaitingForHost) j["waitingForHost"] = true;
  j["timestamp"] = s.Timestamp;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

std::array<std::string, kScreenRows> NormalizeScreenBuffer(std::string_view text) {
  std::string buf(kScreenRows * kScreenCols, ' ');
  // Longer text is clipped at 1920 bytes; shorter text leaves the rest of buf blank.
  size_t n = std::min(text.size(), buf.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A byte that is not copied still uses up its column, so later text does not shift: a tab
    // leaves one blank, a two-byte UTF-8 letter two.
    if (c >= 32 && c <= 126) buf[i] = static_cast<char>(c);
  }
  std::array<std::string, kScreenRows> lines;
  // Rows are cut by position alone, and a line break in the text does not start a new one. Row 23
  // takes bytes 1840 to 1919.
  for (int r = 0; r < kScreenRows; ++r) lines[r] = buf.substr(r * kScreenCols, kScreenCols);
  return lines;
}

}  // namespace tarvo
