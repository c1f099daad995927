// Text rules of the workbook readers: full Unicode case mapping and Go-style
// decimal integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Maps every code point to its lower (upper) case; bytes that are not valid
// UTF-8 are kept as they are.
std::string UnicodeLower(std::string_view s);
std::string UnicodeUpper(std::string_view s);

// An optional sign followed by decimal digits, nothing else; nullopt when
// empty, malformed or beyond 64 bits.
std::optional<int64_t> ParseDecimalInt(std::string_view s);

// The text with every U+0020 space removed.
std::string RemoveSpaces(std::string_view s);

}  // namespace tarvo
