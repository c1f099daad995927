// What the page shows of the cross-machine sync.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "records/modes.h"

namespace tarvo {

struct SyncStatus {
  std::optional<SyncMode> Mode;  // unset when there is no sync manager
  std::string State;
  std::string LastSyncAt;
  std::string LastError;
  // What the last exchange could not do although it succeeded (records the
  // service refused, peer lines skipped).
  std::string Warning;
  std::string MachineName;
  int PendingOutbox = 0;
  std::vector<std::string> Machines;
  int TotalEntries = 0;
  int TotalRuns = 0;
};

// "lastError" and "warning" are left out when empty; an absent machine list is null.
inline Json SyncStatusToJson(const SyncStatus& s) {
  Json j = Json::object();
  j["mode"] = s.Mode ? std::string(SyncModeText(*s.Mode)) : std::string();
  j["state"] = s.State;
  j["lastSyncAt"] = s.LastSyncAt;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  if (!s.Warning.empty()) j["warning"] = s.Warning;
  j["machineName"] = s.MachineName;
  j["pendingOutbox"] = s.PendingOutbox;
  j["machines"] = s.Machines.empty() ? Json(nullptr) : Json(s.Machines);
  j["totalEntries"] = s.TotalEntries;
  j["totalRuns"] = s.TotalRuns;
  return j;
}

}  // namespace tarvo
