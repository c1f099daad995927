// The start-up macro language.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// One macro line: skipped (blank or comment), a pause, or keys to type.
struct MacroStep {
  enum Kind { kSkip, kPause, kKeys } kind = kSkip;
  int pauseMs = 0;   // kPause: 50..10000, 250 for a value below 50 or not a number
  std::string keys;  // kKeys: the trimmed line
};
MacroStep ParseMacroStep(std::string_view line);

// The keys as the operator log shows them: tags kept, every other character "*".
std::string MaskKeys(std::string_view keys);

}  // namespace tarvo
