// Colours and number formats of the style part.
#include "ingest/xlsx_colors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "base/unicode.h"
#include "ingest/cleaning.h"

namespace tarvo {
namespace {

// Scheme entries by name, at their theme index.
int schemeSlot(std::string_view name) {
  // Light stands before dark in both pairs, although a theme part lists dk1 first, because the
  // position becomes the palette index: lt1 is 0, dk1 is 1, folHlink is 11. Reordering the names
  // would shift the colours that ResolveThemeColor picks.
  static constexpr std::string_view kNames[] = {"lt1",     "dk1",     "lt2",     "dk2",
                                                "accent1", "accent2", "accent3", "accent4",
                                                "accent5", "accent6", "hlink",   "folHlink"};
  for (int i = 0; i < 12; ++i) {
    if (kNames[i] == name) return i;
  }
  return -1;
}

// Keeps malformed text out of the palette, whose entries ResolveThemeColor hands to std::stoi,
// which throws when it finds no digit.
bool hex6(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
         });
}

// One channel of an HSL colour: p and q are the lowest and highest channel values, t is the hue in
// turns, shifted by a third for red and blue. The caller passes t between -1/3 and 4/3, so a
// single wrap is enough.
double hueToRGB(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

// Reads a two-digit hexadecimal number.
bool hexPair(std::string_view s, int* out) {
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

// Takes six digits, or eight with the leading alpha pair dropped: FFC00000 gives 192, 0, 0. A bad
// digit returns false with the channels before it already set, so the result has to be tested
// before the channels are used.
bool rgbOf(std::string_view s, int* r, int* g, int* b) {
  if (s.size() != 6 && s.size() != 8) return false;
  if (s.size() == 8) s.remove_prefix(2);
  return hexPair(s.substr(0, 2), r) && hexPair(s.substr(2, 2), g) && hexPair(s.substr(4, 2), b);
}

}  // namespace

// The channels are uninitialised until rgbOf succeeds, so it must stay first in the && chain.
// C00000 passes, with red 192 over 160; FF6600 fails, as its green 102 is over 80.
bool isRedRGB(std::string_view rgb) {
  int r, g, b;
  return rgbOf(rgb, &r, &g, &b) && r >= 0xA0 && g <= 0x50 && b <= 0x50;
}

// FFC000 passes with green 192 over 180; the pale FFFF99 fails, as its blue 153 is over 110.
bool isYellowRGB(std::string_view rgb) {
  int r, g, b;
  return rgbOf(rgb, &r, &g, &b) && r >= 0xC8 && g >= 0xB4 && b <= 0x6E;
}

void ThemeEvents::OnStart(std::string_view local, const char** attrs) {
  if (local == "clrScheme") {
    inScheme_ = true;
    return;
  }
  if (!inScheme_) return;
  if (int slot = schemeSlot(local); slot >= 0) {
    slot_ = slot;
    return;
  }
  if (slot_ < 0) return;
  const char* v = nullptr;
  if (local == "srgbClr") {
    v = FindAttr(attrs, "val");
  } else if (local == "sysClr") {
    // The val of a system colour is a name, so the RGB stored beside it in lastClr is taken.
    v = FindAttr(attrs, "lastClr");
  }
  // The first valid colour of an entry stays; later ones do not overwrite it.
  if (v != nullptr && hex6(v) && colors[static_cast<size_t>(slot_)].empty()) {
    colors[static_cast<size_t>(slot_)] = AsciiUpper(v);
  }
}

void ThemeEvents::OnEnd(std::string_view local) {
  if (local == "clrScheme") inScheme_ = false;
  // Without this reset a colour element outside the entries would land in the one just closed.
  if (schemeSlot(local) >= 0) slot_ = -1;
}

std::optional<std::string> ResolveThemeColor(const std::vector<std::string>& palette,
                                             std::string_view theme, std::string_view tint) {
  std::optional<int64_t> idx = ParseDecimalInt(TrimSpace(theme));
  if (!idx || *idx < 0 || *idx >= static_cast<int64_t>(palette.size())) return std::nullopt;
  const std::string& rgb = palette[static_cast<size_t>(*idx)];
  // Entries that no theme filled are empty and stop here, before substr and stoi.
  if (rgb.size() != 6) return std::nullopt;
  double t = 0;
  // A blank tint means none, but text that is not a finite number refuses the colour instead of
  // returning it untinted.
  if (!TrimSpace(tint).empty()) {
    std::optional<double> v = parseDecimalFloat(TrimSpace(tint));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    t = std::clamp(*v, -1.0, 1.0);
  }
  int c[3];
  for (int i = 0; i < 3; ++i)
    c[i] = std::stoi(rgb.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
  if (t != 0) {
    // Tints change the luminance in HSL and keep hue and saturation.
    double r = c[0] / 255.0, g = c[1] / 255.0, b = c[2] / 255.0;
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double l = (mx + mn) / 2, h = 0, s = 0;
    // Greys keep h and s at 0: d would be zero, and for black or white the divisor of s as well.
    if (mx != mn) {
      double d = mx - mn;
      s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
      if (mx == r) {
        h = (g - b) / d + (g < b ? 6 : 0);
      } else if (mx == g) {
        h = (b - r) / d + 2;
      } else {
        h = (r - g) / d + 4;
      }
      h /= 6;
    }
    // A negative tint scales the luminance towards 0, a positive one covers that share of the way
    // to 1. FFFFFF with -0.25 gives 0.75 and so FFBFBFBF; 000000 with 0.5 gives FF808080.
    l = t < 0 ? l * (1 + t) : l * (1 - t) + t;
    double out[3];
    if (s == 0) {
      out[0] = out[1] = out[2] = l;
    } else {
      double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
      double p = 2 * l - q;
      out[0] = hueToRGB(p, q, h + 1.0 / 3);
      out[1] = hueToRGB(p, q, h);
      out[2] = hueToRGB(p, q, h - 1.0 / 3);
    }
    for (int i = 0; i < 3; ++i)
      c[i] = static_cast<int>(std::lround(std::clamp(out[i], 0.0, 1.0) * 255));
  }
  char buf[12];
  std::snprintf(buf, sizeof buf, "FF%02X%02X%02X", c[0], c[1], c[2]);
  return std::string(buf);
}

bool IsDateFormat(int64_t id, std::string_view code) {
  // The built-in date and time formats, the East Asian ones included.
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
      (id >= 50 && id <= 58)) {
    return true;
  }
  if (code.empty()) return false;
  // Only the first section (positive numbers) decides. Quoted text, escaped
  // characters, fills, paddings and bracketed colours or locales are not
  // format codes; [h], [m] and [s] are elapsed time.
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    switch (c) {
      case ';':
        return false;
      case '"': {
        // Jumping to the closing quote keeps the d of 0 "days" from turning a number into a date.
        size_t end = code.find('"', i + 1);
        if (end == std::string_view::npos) return false;
        i = end;
        break;
      }
      case '\\':
      case '_':
      case '*':
        ++i;
        break;
      case '[': {
        size_t end = code.find(']', i + 1);
        if (end == std::string_view::npos) return false;
        std::string inner = AsciiLower(code.substr(i + 1, end - i - 1));
        // [hh] is elapsed time, while [Red] is skipped whole, so its d does not count. The empty
        // test matters because find_first_not_of finds nothing in an empty text either, and []
        // would pass.
        if (!inner.empty() && inner.find_first_not_of("hms") == std::string::npos) return true;
        i = end;
        break;
      }
      default: {
        char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        // General and 0.00E+00 hold none of these letters and stay numbers. Whether m means month
        // or minute makes no difference here.
        if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') return true;
      }
    }
  }
  return false;
}

std::string DateSerialText(double serial, bool date1904) {
  // 2958465 is 9999-12-31 in the 1900 system. The range also keeps the cast to int64_t defined.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958465) return "";
  int64_t days = static_cast<int64_t>(std::floor(serial));
  int64_t minutes = std::llround((serial - static_cast<double>(days)) * 24 * 60);
  // Rounding can reach a full 1440 minutes: 45758.99999 becomes day 45759 at 00:00.
  if (minutes >= 24 * 60) {
    ++days;
    minutes -= 24 * 60;
  }
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  // Tested after the carry, so 0.99999 gives 1900-01-01 and not a time. In the 1904 system day 0
  // is a real date, 1904-01-01.
  if (days == 0 && !date1904) return clock;
  // Days from 1970-01-01: Excel's 1900 system counts a 29 February 1900
  // that never was, so serial 60 and below start a day later.
  int64_t z;
  if (date1904) {
    z = days - 24107;
  } else {
    // Serial 59 gives -25509, which is 1900-02-28, and 61 gives -25508, which is 1900-03-01.
    z = days - (days <= 60 ? 25568 : 25569);
  }
  // Civil date from days (Howard Hinnant's algorithm).
  z += 719468;
  // An era is 400 years, or 146097 days, counted from 1 March so that the leap day comes last.
  // Serial 45759 arrives as z 739658: era 5, doe 9173, yoe 25, doy 42, hence mp 1 and 2025-04-12.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d));
  std::string out = buf;
  if (minutes != 0) out += std::string(" ") + clock;
  return out;
}

}  // namespace tarvo
