// Service codes: the three-digit service number of a meter, keyed as four
// digits (0100 to 0999).
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// True when the trimmed text is three digits with an optional leading zero
// and its value lies in 100..999.
bool isServiceCode(std::string_view text);

// The service code as four digits with leading zeros ("123" and "0123" give
// "0123"); the empty text when the text is not a service code.
std::string padServiceCode(std::string_view text);

}  // namespace tarvo
