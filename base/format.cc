// printf-style message formatting with %q and %v.
#include "base/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cstdio>

namespace tarvo {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 if invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t* out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  uint32_t cp;
  uint32_t min;
  // The lead byte gives the length and the top bits of the code point; min is the smallest code
  // point that needs this length.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 80 decode
  // to 0, below the minimum of 0x80, so they count as invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

// Width counts bytes, not characters, and a body already that wide is appended whole. Left
// alignment fills with spaces even when the '0' flag was given.
void pad(std::string& out, const std::string& body, bool left, char fill, int width) {
  int n = width - static_cast<int>(body.size());
  if (n <= 0) {
    out += body;
    return;
  }
  if (left) {
    out += body;
    out.append(n, ' ');
  } else if (fill == '0' && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    // The sign goes before the zeros: "-5" at width 3 becomes "-05".
    out += body[0];
    out.append(n, '0');
    out.append(body, 1);
  } else {
    out.append(n, fill);
    out += body;
  }
}

std::string defaultText(const FormatArg& a) {
  if (auto* i = std::get_if<int64_t>(&a)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&a)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&a)) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 1.5 stays "1.5".
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  if (auto* b = std::get_if<bool>(&a)) return *b ? "true" : "false";
  return std::string(std::get<std::string_view>(a));
}

}  // namespace

namespace {

// Letters, marks, numbers, punctuation and symbols; the space U+0020 is
// handled before. Other spaces, format and control characters, private use
// and unassigned code points are not printable.
bool isPrintable(uint32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeRune(s, i, &cp);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Skips only the one bad byte, so a valid character right after it is still decoded.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else if (cp >= 0x80 && !isPrintable(cp)) {
          // The longest escape is \U with eight digits, 10 characters plus the terminator.
          char buf[12];
          if (cp <= 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          }
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace format_internal {

// Makes one pass over fmt, taking arguments in order. Mistakes in the format never stop it; they
// are spelled out in the result, so a "%s" without an argument becomes "%!s(MISSING)".
std::string FormatImpl(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false;
    bool plus = false;
    char fill = ' ';
    // Flags are read before the width, so in "%04d" the 0 sets the fill and the 4 is the width.
    for (; i < fmt.size(); ++i) {
      if (fmt[i] == '-') {
        left = true;
      } else if (fmt[i] == '0') {
        fill = '0';
      } else if (fmt[i] == '+') {
        plus = true;
      } else {
        break;
      }
    }
    int width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    // -1 means no precision was given, unlike "%.f", which gives 0.
    int prec = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      prec = 0;
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') prec = prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // "%%" takes no argument, so this comes before the argument check.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    std::string body;
    switch (verb) {
      case 'd':
        if (auto* d = std::get_if<double>(&a)) {
          // A double under %d loses its fraction: 3.9 prints as 3.
          body = std::to_string(static_cast<int64_t>(*d));
        } else {
          body = defaultText(a);
        }
        if (plus && !body.empty() && body[0] != '-') body.insert(body.begin(), '+');
        break;
      case 'f':
      case 'g':
      case 'e': {
        double d = 0;
        if (auto* p = std::get_if<double>(&a))
          d = *p;
        else if (auto* p = std::get_if<int64_t>(&a))
          d = static_cast<double>(*p);
        else if (auto* p = std::get_if<uint64_t>(&a))
          d = static_cast<double>(*p);
        // Passes the verb on to snprintf with the precision as the '*' argument. The width is left
        // out because pad applies it afterwards.
        char conv[8] = {'%', '.', '*', verb, 0};
        // The largest double has 309 digits before the point, which fits at the default precision;
        // a longer result is cut off by snprintf.
        char buf[512];
        std::snprintf(buf, sizeof buf, conv, prec < 0 ? 6 : prec, d);
        body = buf;
        break;
      }
      case 'q':
        body = Quote(defaultText(a));
        break;
      case 's':
      case 'v':
      case 'w':
        body = defaultText(a);
        // Precision shortens text to that many bytes: "%.3s" of "abcdef" gives "abc".
        if (prec >= 0 && static_cast<size_t>(prec) < body.size()) body.resize(prec);
        break;
      default:
        // An unknown verb still uses up its argument and shows it: "%x" with 7 gives "%!x(7)".
        body = std::string("%!") + verb + "(" + defaultText(a) + ")";
    }
    // The '0' flag has no effect on %s, %q and %v, which are filled with spaces.
    pad(out, body, left, (verb == 's' || verb == 'q' || verb == 'v') ? ' ' : fill, width);
  }
  // The marker appears once, however many arguments are left over.
  if (next < args.size()) {
    out += "%!(EXTRA)";
  }
  return out;
}

}  // namespace format_internal
}  // namespace tarvo
