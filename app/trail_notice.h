// What the start's load of the audit trail skipped or could not read, shown
// in the snapshot, and the operator's one acknowledgement of it before the
// first run that keys values.
#pragma once

#include <string>
#include <vector>

#include "audit/audit_store.h"
#include "base/json.h"
#include "base/status.h"

namespace tarvo {

// The request member with which a live start acknowledges the notice.
inline constexpr char kAcknowledgeTrailMember[] = "acknowledgeTrail";

// Not thread-safe: AppState keeps it under its mutex.
class TrailLoadNotice {
 public:
  TrailLoadNotice() = default;
  // From the store's load: each file's damaged records and the read error.
  TrailLoadNotice(std::vector<TrailFileDamage> damage, const Status& loadError);

  // Records skipped (damaged and not kept) over all files.
  int Skipped() const;
  // True while skipped records wait for the operator's acknowledgement.
  bool NeedsAcknowledgement() const { return Skipped() > 0 && !acknowledged_; }

  // The check of a start that keys values: OK when nothing was skipped or it
  // was acknowledged, now (acknowledge true, remembered for later starts) or
  // before; else the refusal, naming each file, how many records it skipped
  // and their lines.
  Status CheckKeyingStart(bool acknowledge);

  // {"acknowledged", "skipped", "error", "files": [{"file", "damaged",
  // "kept", "skipped", "lines"}]}: every file with damaged records.
  Json ToJson() const;

 private:
  std::vector<TrailFileDamage> damage_;
  std::string loadError_;
  bool acknowledged_ = false;
};

}  // namespace tarvo
