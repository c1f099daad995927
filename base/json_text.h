// JSON text written front to back into one growing buffer, with the bytes
// DumpJson would give: the writer of large replies, one bounds check per
// piece instead of one per character.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvo {

class JsonText {
 public:
  JsonText() = default;
  // Room for about expected bytes up front, so that the text is not copied
  // as it grows.
  explicit JsonText(size_t expected) { buf_.resize(expected); }
  // Continues the text in start.
  explicit JsonText(std::string&& start) : buf_(std::move(start)), len_(buf_.size()) {}
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  // Appends s as it stands.
  void Raw(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    len_ += s.size();
  }
  void Char(char c) {
    *room(1) = c;
    ++len_;
  }
  // Appends s as a JSON string, as DumpJson writes it: quotes, backslash
  // escapes for the quote, the backslash and control characters (\u00xx
  // where no short form exists), everything else as it stands; text that is
  // not valid UTF-8 gets U+FFFD for each bad sequence, as DumpJson does.
  void String(std::string_view s) {
    if (!isPlainAscii(s)) return stringSlow(s);
    char* p = room(s.size() + 2);
    *p++ = '"';
    copy(p, s.data(), s.size());
    p[s.size()] = '"';
    len_ += s.size() + 2;
  }
  // The member name of a constant (a plain name) and its colon, with a
  // comma before it unless first.
  template <size_t N>
  void Key(const char (&key)[N], bool first) {
    char* p = room(N + 3);
    char* start = p;
    if (!first) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, key, N - 1);
    p += N - 1;
    *p++ = '"';
    *p++ = ':';
    len_ += static_cast<size_t>(p - start);
  }
  void Int(int64_t v);
  void Bool(bool v) { v ? Raw("true") : Raw("false"); }

  // Room for at least n more bytes without growing.
  void Reserve(size_t n) { room(n); }

  size_t size() const { return len_; }
  std::string_view View() const { return std::string_view(buf_.data(), len_); }
  void Clear() { len_ = 0; }
  // The text, with room for one more byte (a reply's closing new line);
  // the writer is empty afterwards.
  std::string Take();

  // True when s needs no escape and no UTF-8 check: printable ASCII only.
  static bool isPlainAscii(std::string_view s);

 private:
  // memcpy, without a call for the short texts most values are.
  static void copy(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      std::memcpy(&a, from, 8);
      std::memcpy(&b, from + n - 8, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a, b;
      std::memcpy(&a, from, 4);
      std::memcpy(&b, from + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else {
      std::memcpy(to, from, n);
    }
  }
  // At least n bytes writable at the returned position.
  char* room(size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(size_t n);
  void stringSlow(std::string_view s);

  // buf_'s size is the room written into; the text is its first len_ bytes.
  std::string buf_;
  size_t len_ = 0;
};

inline bool JsonText::isPlainAscii(std::string_view s) {
  // A word has a byte below 0x20, a quote, a backslash or a byte of 0x80 and
  // over when any of these high bits is set (the classic zero-byte test).
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto special = [](uint64_t w) {
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t backslash = w ^ (kOnes * '\\');
    return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
            ((backslash - kOnes) & ~backslash) | w) &
           kHigh;
  };
  const char* p = s.data();
  size_t n = s.size();
  uint64_t found = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    found |= special(w);
  }
  if (i < n) {
    if (n >= 8) {
      uint64_t w;  // the last eight bytes, overlapping the words seen
      std::memcpy(&w, p + n - 8, 8);
      found |= special(w);
    } else if (n >= 4) {
      uint32_t a, b;  // two overlapping halves, the rest of the word plain
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      found |= special((uint64_t{a} << 32) | b);
    } else {
      uint64_t w = kOnes * 'a';
      for (; i < n; ++i) w = (w << 8) | static_cast<unsigned char>(p[i]);
      found |= special(w);
    }
  }
  return found == 0;
}

}  // namespace tarvo
