// Service codes: the three-digit service number of a meter, keyed as four
// digits (0100 to 0999).
#include "records/service_code.h"

#include "base/format.h"
#include "base/text.h"

namespace tarvo {
namespace {

// The value of three digits with an optional leading zero, or -1.
int serviceValue(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() == 4 && t[0] == '0') t.remove_prefix(1);
  if (t.size() != 3) return -1;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
  }
  int v = 0;
  for (char c : t) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

bool isServiceCode(std::string_view text) {
  int v = serviceValue(text);
  return v >= 100 && v <= 999;
}

std::string padServiceCode(std::string_view text) {
  int v = serviceValue(text);
  if (v < 100 || v > 999) return "";
  return Format("%04d", v);
}

}  // namespace tarvo
