// Small text helpers shared by every subsystem.
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace tarvo {
namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  // The range stops short of U+200B, the zero-width space, which is kept as text.
  return r >= 0x2000 && r <= 0x200A;
}

// Length of the white-space rune starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return isSpaceRune(c) ? 1 : 0;
  // Four-byte sequences give 0, since every rune in isSpaceRune fits in three bytes.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The lead byte gives the top bits and each further byte adds six: C2 A0 becomes 0x02 << 6 |
  // 0x20, which is 0xA0.
  uint32_t r = n == 2 ? (c & 0x1F) : (c & 0x0F);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  return isSpaceRune(r) ? n : 0;
}

// Length of the white-space rune ending just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    size_t start = end - n;
    unsigned char c = static_cast<unsigned char>(s[start]);
    // Steps back over continuation bytes to reach the byte that starts the sequence.
    if ((c & 0xC0) == 0x80) continue;
    // The lengths must agree: for a blank followed by a stray 0x80, spaceAt gives 1 while n is 2,
    // so nothing is trimmed.
    return spaceAt(s, start) == n ? n : 0;
  }
  return 0;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 sequences stay intact.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// The result points into s and must not outlive its bytes. When s is all blanks, b reaches the end
// and the second loop does not run.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // Without the size test first, the subtraction would wrap for a suffix longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in any haystack.
  return AsciiLower(haystack).find(AsciiLower(needle)) != std::string::npos;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the end closes the final piece. An empty s
  // therefore gives one empty string, and a trailing separator gives an empty last piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string NonEmpty(std::string_view value, std::string_view fallback) {
  std::string_view t = TrimSpace(value);
  return t.empty() ? std::string(fallback) : std::string(t);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = AsciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // Four decimal octets, nothing else (no short forms, no octal, no hex).
  int parts = 0, first = -1;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    int value = 0;
    // Stopping at three digits keeps value small; a fourth digit then fails the test for a dot, as
    // in "1270.0.0.1".
    while (i < h.size() && h[i] >= '0' && h[i] <= '9' && i - start < 3) {
      value = value * 10 + (h[i] - '0');
      ++i;
    }
    // Refuses a missing octet, one over 255, and a leading zero, though "0" alone passes.
    if (i == start || value > 255 || (i - start > 1 && h[start] == '0')) return false;
    if (parts == 0) first = value;
    ++parts;
    if (parts < 4) {
      if (i >= h.size() || h[i] != '.') return false;
      ++i;
    }
  }
  // All of h must be used up: "127.0.0.1.evil" stops at i = 9 and is refused.
  return i == h.size() && first == 127;
}

}  // namespace tarvo
