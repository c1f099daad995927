// Which values can be keyed into the readings screen: a reason code of one
// or two digits, a reading that fits the New reading field, and the room a
// screen's input field leaves for a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "terminal/screen.h"

namespace tarvo {

// The lengths of the readings screen's input fields, for a screen that
// reports no field list (blind entry) and for checks made without a screen.
inline constexpr int kServiceFieldLen = 4;
inline constexpr int kMonthFieldLen = 6;
inline constexpr int kNewReadingFieldLen = 9;
inline constexpr int kReasonFieldLen = 2;

// An error naming the value when a cleaned reason is not empty and not one
// or two digits: "\"abc\" is not a reason code (one or two digits)".
Status CheckReasonKeyable(std::string_view reason);
// An error naming the value when a cleaned reading does not fit the New
// reading field.
Status CheckReadingKeyable(std::string_view reading);

// The number of characters that the input field holding (row, col) takes
// from col on; nullopt when the snapshot lists no field there.
std::optional<int> FieldRoomAt(const ScreenSnapshot& snap, int row, int col);

// A function key that a screen's key lines (rows 20 to 24) label with the
// given word, as "F12=Cancel" labels F12.
struct LabelledKey {
  std::string label;  // as the screen shows it, e.g. "F12=Cancel"
  std::string tag;    // the key tag, e.g. "[pf12]"
};
std::optional<LabelledKey> FindLabelledKey(const ScreenSnapshot& snap, std::string_view word);

}  // namespace tarvo
