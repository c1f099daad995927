// Matching audit entries against the view's filters.
#include "audit/entry_filter.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"

namespace tarvo {
namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the ASCII text holds the already lower-cased needle, ignoring case.
bool asciiHolds(std::string_view hay, std::string_view lowNeedle) {
  if (lowNeedle.size() > hay.size()) return false;
  for (size_t i = 0; i + lowNeedle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < lowNeedle.size() && asciiLower(hay[i + k]) == lowNeedle[k]) ++k;
    if (k == lowNeedle.size()) return true;
  }
  return false;
}

}  // namespace

EntryFilter::EntryFilter(std::string machine, std::string status, std::string_view text)
    : machine_(std::move(machine)),
      status_(std::move(status)),
      text_(UnicodeLower(TrimSpace(text))) {}

bool EntryFilter::holdsText(std::string_view field) const {
  // Most fields are ASCII and are searched in place; the others are
  // lower-cased first, as some characters lower-case to ASCII ones.
  if (isAscii(field)) return asciiHolds(field, text_);
  return UnicodeLower(field).find(text_) != std::string::npos;
}

bool EntryFilter::Matches(std::string_view machine, std::string_view status, std::string_view meter,
                          std::string_view fileName, std::string_view operatorName) const {
  if (!machine_.empty() && machine != machine_) return false;
  if (!status_.empty() && status != status_) return false;
  if (text_.empty()) return true;
  return holdsText(meter) || holdsText(fileName) || holdsText(operatorName);
}

}  // namespace tarvo
