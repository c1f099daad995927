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
  // Damaged records, kept or skipped, of the files that decide done meters
  // (the audit log and the remote cache): a damaged record may also mark
  // where a file was cut, and records after it may be lost.
  int Damaged() const;
  // True while such records wait for the operator's acknowledgement.
  bool NeedsAcknowledgement() const { return Damaged() > 0 && !acknowledged_; }

  // The check of a start that keys values: OK when no such record was found
  // or it was acknowledged, now (acknowledge true, remembered for later
  // starts) or before; else the refusal, naming each file, the lines of its
  // damaged records and how many were skipped.
  Status CheckKeyingStart(bool acknowledge);

  // {"acknowledged", "damaged", "skipped", "error", "files": [{"file",
  // "damaged", "kept", "skipped", "lines"}]}: every file with damaged
  // records.
  Json ToJson() const;

 private:
  std::vector<TrailFileDamage> damage_;
  std::string loadError_;
  bool acknowledged_ = false;
};

}  // namespace tarvo
