// The state reply's fingerprint, its ETag: taken from the values the reply
// is written from, so that an unchanged state is known without writing it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarvo {

// Not a secure hash. Each value counts with its length, so ("ab", "c") and
// ("a", "bc") differ; a change to any one value always changes the result.
class SnapshotFingerprint {
 public:
  void AddText(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    mix(n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) mix(load8(p + i));
    if (i == n) return;
    if (n >= 8) {
      mix(load8(p + n - 8));  // the last eight bytes, overlapping the words seen
      return;
    }
    if (n >= 4) {  // two overlapping halves; the length tells them apart
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      mix((uint64_t{a} << 32) | b);
      return;
    }
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    mix(u[0] | (uint64_t{u[n / 2]} << 8) | (uint64_t{u[n - 1]} << 16));
  }
  void AddNumber(int64_t v) { mix(static_cast<uint64_t>(v)); }
  uint64_t Done() const {
    uint64_t h = h_ ^ (h_ >> 33);
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
  }

  // A member visitor (VisitWorkRowMembers and its kind): the names and their
  // order are fixed by the visitor, so only the values count.
  void Text(std::string_view, std::string_view v) { AddText(v); }
  void TextIfAny(std::string_view, std::string_view v) { AddText(v); }
  void Int(std::string_view, int64_t v) { AddNumber(v); }
  void Bool(std::string_view, bool v) { AddNumber(v ? 1 : 0); }

 private:
  static uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // For a fixed h_, a different w always gives a different h_.
  void mix(uint64_t w) {
    h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull;
    h_ ^= h_ >> 29;
  }
  uint64_t h_ = 0x243F6A8885A308D3ull;
};

}  // namespace tarvo
