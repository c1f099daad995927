// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);
std::vector<std::string> Split(std::string_view s, char sep);

// Returns value trimmed when that is not empty, otherwise fallback unchanged.
std::string NonEmpty(std::string_view value, std::string_view fallback);

// True for a host name that can only mean this machine: "localhost", "::1"
// (with or without brackets) or a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackHost(std::string_view host);

}  // namespace tarvo
