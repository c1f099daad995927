// The settings record, its normalisation and the settings file
// "tarvo_config.json" beside the executable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace tarvo {

inline constexpr char kConfigFileName[] = "tarvo_config.json";
// The deployment file beside the executable supplies the three settings that
// have no built-in value: {"zimbraUrl": ..., "syncUrl": ..., "syncKey": ...}.
inline constexpr char kDeploymentFileName[] = "tarvo_deployment.json";
inline constexpr char kUnreadableSyncKeyMessage[] =
    "The stored sync key can no longer be read on this account (it was protected for another "
    "account or computer): enter the sync key again in Settings. Nothing is sent to the sync "
    "service until then.";

struct RunConfig {
  std::string DriverMode;
  std::string Session;
  std::string Month;
  int StepDelayMs = 0;
  int WaitTimeoutMs = 0;
  std::string FieldExitKey;
  bool ClearBlankReason = false;
  bool StopOnError = false;
  bool SkipAlreadyDone = false;
  std::string TN5250Host;
  int TN5250Port = 0;
  bool TN5250TLS = false;
  bool TN5250InsecureTLS = false;
  std::string TN5250DeviceName;
  std::optional<std::vector<std::string>> StartupMacro;  // nullopt is written as null
  std::string ZimbraURL;
  std::string ZimbraQuery;
  std::string SyncMode;
  std::string SyncURL;
  std::string SyncWorkspace;
  std::string SyncKey;
  std::string SyncFolder;
  // PEM certificates the TLS links trust besides the system's; empty: none.
  std::string CAFile;
  // Not a settings key: the stored sync key when it is protected data that
  // no longer unprotects (a profile moved to another account). While set,
  // SyncKey is empty, nothing is sent to the sync service, and saves keep
  // the stored text; entering a key clears it.
  std::string UnreadableSyncKey;

  bool operator==(const RunConfig&) const = default;
};

struct DeploymentSettings {
  std::string ZimbraURL;
  std::string SyncURL;
  std::string SyncKey;
};

// The deployment file's values, read once; empty where it gives none.
const DeploymentSettings& Deployment();
// Tests: read the deployment file again on next use.
void ReloadDeploymentForTesting();

RunConfig DefaultRunConfig();
std::string FormatDriverMode(std::string_view mode);
std::string formatSyncMode(std::string_view mode);
RunConfig sanitizeConfigForDisk(RunConfig config);
std::string configFilePath();
// The settings of the file over the defaults; the defaults alone when there
// is no file. A file that cannot be read or decoded is renamed aside (the
// new name ends in ".damaged") and *problem, when given, receives the
// operator's message naming both files and the cause.
RunConfig LoadSavedConfig(std::string* problem = nullptr);
Status SaveConfigFile(const RunConfig& config);

// The record's JSON form, keys in declaration order ("caFile" only when set).
// The sync key is written as given; callers decide what it holds.
Json RunConfigToJson(const RunConfig& c);
// Decodes a JSON object over *c: keys that are absent keep their values,
// unknown keys are ignored, a value of the wrong type fails.
Status DecodeRunConfigJson(const Json& j, RunConfig* c);

// The settings file's bytes for a record (normalised, sync key protected); a
// key that cannot be protected fails ("sync key cannot be protected: …").
Result<std::string> encodeConfigFile(const RunConfig& config);

}  // namespace tarvo
