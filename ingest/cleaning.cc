// Cleaning of clerks' reading and reason texts into the values keyed into
// the billing screen.
#include "ingest/cleaning.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "ingest/patterns.h"

namespace tarvo {
namespace {

// Prints a finite non-negative value: whole values as integers, others in
// the shortest fixed form that reads back to the same value.
std::string printNumber(double v) {
  char buf[512];
  if (v == std::trunc(v) && std::fabs(v) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(v));
  }
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "";
  return std::string(buf, res.ptr);
}

}  // namespace

std::string CutShownText(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t n = maxBytes;
  // Back up to the first byte of a character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "\xE2\x80\xA6";
}

std::optional<double> parseDecimalFloat(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<std::string> parseCleanReading(std::string_view text) {
  std::string s;
  for (char c : TrimSpace(text)) {
    if (c != ',' && c != ' ') s.push_back(c);
  }
  std::string digits;
  if (EndsWith(s, ".") && RE2::FullMatch(s, TrailingDotPattern(), &digits)) s = digits;
  if (s.empty()) return std::nullopt;
  std::optional<double> v = parseDecimalFloat(s);
  if (!v || std::isnan(*v) || std::isinf(*v) || *v < 0) return std::nullopt;
  std::string out = printNumber(*v);
  if (out.empty()) return std::nullopt;
  return out;
}

CleanedReading parseCleanReadingOrCombined(std::string_view text) {
  CleanedReading out;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return out;
  // Every reason form holds a slash or a keyword with a "c" or an "r"; a
  // text with neither cannot match, and most readings are such texts.
  bool maybeCombined = t.find_first_of("/cCrR") != std::string_view::npos;
  re2::StringPiece p1, p2, p3;
  if (maybeCombined && RE2::PartialMatch(t, CombinedCellPattern(), &p1, &p2, &p3)) {
    std::string_view g1 = p1, g2 = p2, g3 = p3;
    std::string_view reason = g2.empty() ? g3 : g2;
    std::optional<std::string> reading = parseCleanReading(g1);
    if (reading && !reason.empty()) {
      out.ok = true;
      out.reading = *reading;
      out.reason = std::string(reason);
      out.message =
          Format("Split combined cell %q -> %s / %s", CutShownText(t), out.reading, out.reason);
      return out;
    }
  }
  std::optional<std::string> reading = parseCleanReading(t);
  if (!reading) return out;
  out.ok = true;
  out.reading = *reading;
  if (t.find(' ') != std::string_view::npos || EndsWith(t, ".")) {
    out.message = Format("Cleaned reading %q -> %s", CutShownText(t), out.reading);
  }
  return out;
}

CleanedReason cleanReasonCode(std::string_view text) {
  CleanedReason out;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return out;
  if (std::optional<double> v = parseDecimalFloat(t);
      v && std::isfinite(*v) && *v == std::trunc(*v) && *v >= 0 && *v <= 99) {
    if (*v < 10 && t.size() == 2 && t[0] == '0') {
      out.reason = std::string(t);
    } else {
      out.reason = std::to_string(static_cast<int>(*v));
    }
    return out;
  }
  std::string code;
  if (RE2::PartialMatch(t, ReasonPattern(), &code)) {
    out.reason = code;
    if (code != t) out.message = Format("Auto-cleaned reason %q -> %s", CutShownText(t), code);
    return out;
  }
  out.reason = CutShownText(t);
  out.message = Format("Check reason code %q (expected 2 digits)", CutShownText(t));
  return out;
}

}  // namespace tarvo
