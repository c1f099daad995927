// Screen recognition over arbitrary screens: lines of any length and content,
// fields at any position. Checks the record's own invariants.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "automation/qr417k_screen.h"

namespace {

// Input: one byte of field count, five bytes per field (row, col, len,
// nondisplay, spare), then the lines separated by '\n'.
tarvo::ScreenSnapshot snapshotFrom(const uint8_t* data, size_t size) {
  tarvo::ScreenSnapshot s;
  s.Connected = true;
  size_t pos = 0;
  size_t nFields = size > 0 ? data[pos++] % 8 : 0;
  for (size_t i = 0; i < nFields && pos + 5 <= size; ++i, pos += 5) {
    tarvo::ScreenField f;
    f.Row = static_cast<int8_t>(data[pos]);
    f.Col = static_cast<int8_t>(data[pos + 1]);
    f.Len = static_cast<int8_t>(data[pos + 2]);
    f.NonDisplay = data[pos + 3] & 1;
    s.Fields.push_back(f);
  }
  size_t row = 0;
  for (; pos < size && row < tarvo::kScreenRows; ++pos) {
    if (data[pos] == '\n') {
      ++row;
    } else {
      s.Lines[row].push_back(static_cast<char>(data[pos]));
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvo::ScreenState;
  tarvo::ScreenSnapshot snap = snapshotFrom(data, size);
  tarvo::QR417KScreen got = tarvo::ParseQR417KScreen(snap);
  // A connected screen from the host is always recognised, and never as one
  // of the line states.
  if (got.State == ScreenState::kNone || got.State == ScreenState::kDisconnected ||
      got.State == ScreenState::kWaitingForHost) {
    std::abort();
  }
  bool qrState = got.State == ScreenState::kLookupReady || got.State == ScreenState::kEditMode ||
                 got.State == ScreenState::kDataUpdated || got.State == ScreenState::kUnknown;
  if (qrState != got.IsQR417K) std::abort();
  if (got.IsQR417K && (got.IsSignOn || got.IsProgramMessages)) std::abort();
  if (got.IsSignOn != (got.Coords.SignOnUserRow != 0)) std::abort();
  if (!got.DisplayedService.empty() && got.DisplayedService.size() != 4) std::abort();
  (void)tarvo::DumpJson(tarvo::QR417KScreenToJson(got));
  return 0;
}
