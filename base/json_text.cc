// The JSON text writer's slow paths: escapes, UTF-8 checks, growth.
#include "base/json_text.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"

namespace tarvo {
namespace {

// Multiplying a byte by kOnes repeats it in all eight places of a word. kHigh keeps the top bit of
// each byte, where the tests below leave their answer.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// True when s holds a byte below 0x20, a quote or a backslash.
bool needsEscape(std::string_view s) {
  auto escapes = [](uint64_t w) {
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t backslash = w ^ (kOnes * '\\');
    // Subtracting sets the top bit of a byte below the limit: 0x1f - 0x20 leaves 0xff. The & ~w
    // drops bytes of 0x80 and over. A borrow can mark the next byte too, but it starts at a real
    // hit, so zero or not zero is exact.
    return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
            ((backslash - kOnes) & ~backslash)) &
           kHigh;
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (escapes(w)) return true;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      uint64_t w;
      // The size test must come before the eight-byte load. A word with a non-ASCII byte in it
      // advances one byte at a time until c is that byte.
      if (i + 8 <= t.size() && (std::memcpy(&w, t.data() + i, 8), (w & kHigh) == 0)) {
        i += 8;
      } else {
        ++i;
      }
      continue;
    }
    size_t n;
    // lo and hi bound the first continuation byte, where overlong forms, surrogates and too large
    // values show: ED A0 80 would be U+D800, F4 90 80 80 would be U+110000.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The last continuation byte is at i + n, so a sequence cut off by the end of t is refused
    // before it is read.
    if (i + n >= t.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(t[i + k]);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// Writes valid UTF-8 s quoted and escaped at p, which has room for
// 6 * s.size() + 2 bytes; returns the end.
char* writeEscaped(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes waiting since the last escape; run then skips c itself, which the
    // escape replaces.
    std::memcpy(p, s.data() + run, i - run);
    p += i - run;
    run = i + 1;
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\r':
        *p++ = 'r';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
    }
  }
  std::memcpy(p, s.data() + run, s.size() - run);
  p += s.size() - run;
  *p++ = '"';
  return p;
}

// The string as DumpJson writes it when s is not valid UTF-8.
std::string replacedDump(std::string_view s) {
  // The replace handler is needed because the default one throws on invalid UTF-8.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void JsonText::grow(size_t n) {
  // Doubling keeps many small appends cheap, while a large piece gets what it needs: with size
  // 300, len_ 290 and n 20 the new size is 600.
  size_t want = std::max(len_ + n, buf_.size() * 2);
  buf_.resize(std::max<size_t>(want, 256));
}

void JsonText::stringSlow(std::string_view s) {
  // This check comes first because writeEscaped relies on valid input.
  if (!validUtf8(s)) return Raw(replacedDump(s));
  if (!needsEscape(s)) {  // UTF-8 text stands as it is
    char* p = room(s.size() + 2);
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '"';
    len_ += s.size() + 2;
    return;
  }
  // The worst case is six bytes for each input byte, plus the quotes. Only the part really written
  // is added to len_.
  char* p = room(6 * s.size() + 2);
  len_ = static_cast<size_t>(writeEscaped(p, s) - buf_.data());
}

void JsonText::Int(int64_t v) {
  // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room.
  char* p = room(24);
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - buf_.data());
}

std::string JsonText::Take() {
  // Makes the size exceed len_ before the cut; resizing down keeps the capacity, which leaves the
  // spare byte.
  room(1);
  buf_.resize(len_);
  len_ = 0;
  return std::move(buf_);
}

void AppendJsonString(std::string* out, std::string_view s) {
  if (JsonText::isPlainAscii(s)) {
    out->reserve(out->size() + s.size() + 2);
    out->push_back('"');
    out->append(s);
    out->push_back('"');
    return;
  }
  if (!validUtf8(s)) {
    *out += replacedDump(s);
    return;
  }
  size_t start = out->size();
  // Grows to the worst case, writes in place and cuts back: "x" plus one quote character goes to 9
  // bytes, then to 5.
  out->resize(start + 6 * s.size() + 2);
  out->resize(static_cast<size_t>(writeEscaped(out->data() + start, s) - out->data()));
}

}  // namespace tarvo
