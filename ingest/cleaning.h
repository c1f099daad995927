// Cleaning of clerks' reading and reason texts into the values keyed into
// the billing screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Texts shown to the operator (notes, warnings) are cut to this many bytes.
inline constexpr size_t kMaxShownText = 256;

// The text cut to at most maxBytes at a character boundary, with "…" added
// when something was cut.
std::string CutShownText(std::string_view text, size_t maxBytes = kMaxShownText);

// A reading: commas and spaces removed, a lone trailing dot dropped, read as
// a non-negative decimal number (no hexadecimal, infinity or NaN). Whole
// values print as integers, others in the shortest form that reads back.
std::optional<std::string> parseCleanReading(std::string_view text);

struct CleanedReading {
  bool ok = false;      // the cell holds a reading
  std::string reading;  // the cleaned reading
  std::string reason;   // a reason found in the same cell (combined cell)
  std::string message;  // a cleaning note for the operator, or empty
};

// A reading cell that may also hold a reason ("4521/07", "1234 code 5").
CleanedReading parseCleanReadingOrCombined(std::string_view text);

struct CleanedReason {
  std::string reason;
  std::string message;  // empty when the text was already a clean code
};

// A reason text cleaned to its code ("Code 7" gives 7 with a note).
CleanedReason cleanReasonCode(std::string_view text);

// A decimal floating-point number with an optional sign; nullopt for other
// forms (hexadecimal included) and for values out of range.
std::optional<double> parseDecimalFloat(std::string_view text);

}  // namespace tarvo
