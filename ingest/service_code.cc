// Service codes: the three-digit service number of a meter, keyed as four
// digits (0100 to 0999).
#include "ingest/service_code.h"

#include "base/format.h"
#include "base/text.h"
#include "ingest/patterns.h"

namespace tarvo {
namespace {

// The value of a service-pattern text, or -1.
int serviceValue(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!RE2::FullMatch(t, ServicePattern())) return -1;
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
