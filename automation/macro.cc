// The start-up macro language.
#include "automation/macro.h"

#include <charconv>

#include "base/text.h"

namespace tarvo {

MacroStep ParseMacroStep(std::string_view line) {
  MacroStep step;
  std::string_view t = TrimSpace(line);
  if (t.empty() || StartsWith(t, "#") || StartsWith(t, "//")) return step;
  // Trimming has already removed a trailing blank, so a bare "WAIT" misses this prefix and is
  // typed as keys.
  if (t.size() >= 5 && StartsWith(AsciiUpper(t), "WAIT ")) {
    std::string_view rest = TrimSpace(t.substr(5));
    long long ms = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
    bool number = !rest.empty() && r.ec == std::errc() && r.ptr == rest.data() + rest.size();
    // On overflow from_chars leaves ms at 0; a value outside the range is put in so that the clamp
    // below gives 10000 for a huge number and 250 for a huge negative one.
    if (r.ec == std::errc::result_out_of_range && r.ptr == rest.data() + rest.size()) {
      number = true;
      ms = rest[0] == '-' ? 0 : 10001;
    }
    step.kind = MacroStep::kPause;
    step.pauseMs = (!number || ms < 50) ? 250 : ms > 10000 ? 10000 : static_cast<int>(ms);
    return step;
  }
  step.kind = MacroStep::kKeys;
  step.keys = std::string(t);
  return step;
}

std::string MaskKeys(std::string_view keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == '[') {
      size_t close = keys.find(']', i + 1);
      // An unclosed bracket is not a tag and is masked like any other character: "a[b" gives
      // "***".
      if (close != std::string_view::npos) {
        out.append(keys.substr(i, close - i + 1));
        i = close;
        continue;
      }
    }
    out += '*';
  }
  return out;
}

}  // namespace tarvo
