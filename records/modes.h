// The modes the settings and the run requests name: how a batch run keys its
// rows, which terminal driver connects, and where audit records are shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo {

// "live", "dry_run" and "fill_pause".
enum class RunMode : uint8_t { kLive, kDryRun, kFillPause };
std::string_view RunModeText(RunMode mode);
// The exact texts only; nullopt for any other.
std::optional<RunMode> ParseRunMode(std::string_view text);

// "tn5250", "ehllapi", "com", "sendinput", "mock" and "auto" (EHLLAPI, then
// HACL COM).
enum class DriverMode : uint8_t { kTN5250, kEHLLAPI, kHACLCOM, kSendInput, kMock, kAuto };
std::string_view DriverModeText(DriverMode mode);
// Trimmed and without regard to case; "direct" and "5250" are kTN5250,
// "hacl" is kHACLCOM, and every other text, the empty one included, kAuto.
DriverMode ParseDriverMode(std::string_view text);

// "cloud", "folder" (a shared folder on the office network) and "local" (this
// workstation only).
enum class SyncMode : uint8_t { kCloud, kFolder, kLocal };
std::string_view SyncModeText(SyncMode mode);
// Trimmed and without regard to case; "lan" is kFolder, "off" kLocal, and
// every other text kCloud.
SyncMode ParseSyncMode(std::string_view text);

}  // namespace tarvo
