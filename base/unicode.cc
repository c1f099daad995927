// Text rules of the workbook readers: full Unicode case mapping and Go-style
// decimal integers.
#include "base/unicode.h"

#include <utf8proc.h>

namespace tarvo {
namespace {

// Decodes one code point at a time, passes it through map and encodes the result. The ASCII branch
// casts map's result to a single char, so map must keep ASCII input within ASCII.
template <typename Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An undecodable byte is copied alone and decoding resumes at the next one, so valid text
    // after it is still mapped.
    if (n <= 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(map(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    // Advances by the n bytes read, not the m written: a mapped character may encode to a
    // different length.
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

std::string UnicodeLower(std::string_view s) {
  // The one character whose full lower case is two: capital I with dot
  // above is i and a combining dot above.
  constexpr std::string_view kDottedCapitalI = "\xC4\xB0";
  // The pieces between matches hold no dotted capital I, so the recursion goes one level deep.
  // "A", U+0130, "B" (4 bytes) becomes "a", "i", U+0307, "b" (5 bytes).
  if (s.find(kDottedCapitalI) != std::string_view::npos) {
    std::string out;
    size_t i = 0;
    for (size_t at; (at = s.find(kDottedCapitalI, i)) != std::string_view::npos;
         i = at + kDottedCapitalI.size()) {
      out += UnicodeLower(s.substr(i, at - i));
      out += "i\xCC\x87";
    }
    out += UnicodeLower(s.substr(i));
    return out;
  }
  return mapRunes(s, [](utf8proc_int32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return utf8proc_tolower(c);
  });
}

std::string UnicodeUpper(std::string_view s) {
  return mapRunes(s, [](utf8proc_int32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return utf8proc_toupper(c);
  });
}

std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Tested before multiplying, so the next line cannot overflow: the largest v let through,
    // 922337203685477579, gives at most 9223372036854775799. v stays non-negative until the sign
    // is applied at the end.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Comparing bytes is enough, since 0x20 never occurs inside a multi-byte UTF-8 sequence; tabs and
// no-break spaces stay.
std::string RemoveSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

}  // namespace tarvo
