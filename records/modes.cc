// Run, driver and sync modes and their texts.
#include "records/modes.h"

#include <string>

#include "base/text.h"

namespace tarvo {

// The return after the switch serves only a value outside the enumerators, such as one made by a
// cast.
std::string_view RunModeText(RunMode mode) {
  switch (mode) {
    case RunMode::kLive:
      return "live";
    case RunMode::kDryRun:
      return "dry_run";
    case RunMode::kFillPause:
      return "fill_pause";
  }
  return "live";
}

// Compares with the output of RunModeText, so the two directions cannot disagree on a text. A new
// mode must also join this list, or its own text would be refused.
std::optional<RunMode> ParseRunMode(std::string_view text) {
  for (RunMode m : {RunMode::kLive, RunMode::kDryRun, RunMode::kFillPause}) {
    if (text == RunModeText(m)) return m;
  }
  return std::nullopt;
}

std::string_view DriverModeText(DriverMode mode) {
  switch (mode) {
    case DriverMode::kTN5250:
      return "tn5250";
    case DriverMode::kEHLLAPI:
      return "ehllapi";
    case DriverMode::kHACLCOM:
      return "com";
    case DriverMode::kSendInput:
      return "sendinput";
    case DriverMode::kMock:
      return "mock";
    case DriverMode::kAuto:
      return "auto";
  }
  return "auto";
}

// Aliases are accepted but not kept: " HACL " is trimmed and lower-cased to "hacl", becomes
// kHACLCOM, and DriverModeText then writes it as "com".
DriverMode ParseDriverMode(std::string_view text) {
  std::string m = AsciiLower(TrimSpace(text));
  if (m == "tn5250" || m == "direct" || m == "5250") return DriverMode::kTN5250;
  if (m == "ehllapi") return DriverMode::kEHLLAPI;
  if (m == "com" || m == "hacl") return DriverMode::kHACLCOM;
  if (m == "sendinput") return DriverMode::kSendInput;
  if (m == "mock") return DriverMode::kMock;
  return DriverMode::kAuto;
}

std::string_view SyncModeText(SyncMode mode) {
  switch (mode) {
    case SyncMode::kCloud:
      return "cloud";
    case SyncMode::kFolder:
      return "folder";
    case SyncMode::kLocal:
      return "local";
  }
  return "cloud";
}

// No text is refused here, so a misspelt "foldr" gives kCloud, and a caller cannot tell it from a
// real "cloud".
SyncMode ParseSyncMode(std::string_view text) {
  std::string m = AsciiLower(TrimSpace(text));
  if (m == "lan" || m == "folder") return SyncMode::kFolder;
  if (m == "off" || m == "local") return SyncMode::kLocal;
  return SyncMode::kCloud;
}

}  // namespace tarvo
