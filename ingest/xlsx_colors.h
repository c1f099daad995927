// Colours and number formats of the style part: theme colours with their
// tints resolved to RGB, and whether a number format shows a date or time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/xml_stream.h"

namespace tarvo {

// The colour scheme of a theme part, as "RRGGBB" texts in the order of the
// style part's theme indexes (0 light 1, 1 dark 1, 2 light 2, 3 dark 2, 4-9
// accents, 10 hyperlink, 11 followed hyperlink). Empty where unknown.
class ThemeEvents : public XmlEvents {
 public:
  std::vector<std::string> colors = std::vector<std::string>(12);

  void OnStart(std::string_view local, const char** attrs) override;
  void OnEnd(std::string_view local) override;
  void OnText(std::string_view) override {}

 private:
  int slot_ = -1;  // the scheme entry being read
  bool inScheme_ = false;
};

// The theme colour index with the tint applied (-1 darkens to black, 1
// lightens to white) as "FFRRGGBB"; nullopt when the theme has no such
// colour or the tint is not a number.
std::optional<std::string> ResolveThemeColor(const std::vector<std::string>& palette,
                                             std::string_view theme, std::string_view tint);

// Whether a number format, by its id and (for custom formats) its code,
// shows a date or a time.
bool IsDateFormat(int64_t id, std::string_view code);

// The colour tests on an upper-cased "RRGGBB" or "AARRGGBB" text.
bool isRedRGB(std::string_view rgb);
bool isYellowRGB(std::string_view rgb);

// A date serial as the date (and time, when it has one) Excel shows for
// it: "2025-04-12", "2025-04-12 13:30", "13:30" below 1.
std::string DateSerialText(double serial, bool date1904);

}  // namespace tarvo
