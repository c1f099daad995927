// The in-flight record: a durable note, written before a row's commit Enter
// and cleared once the attempt's audit entry is on disk, so that an update
// whose outcome nobody saw (a crash, a lost answer) is held in doubt instead
// of being keyed again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_store.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/status.h"
#include "records/work_row.h"

namespace tarvo {

inline constexpr char kInFlightFileName[] = "tarvo_inflight.jsonl";

// What an open record holds back.
inline constexpr char kHoldInDoubt[] = "in_doubt";  // a commit whose outcome nobody saw
inline constexpr char kHoldAwaitingEnter[] =
    "awaiting_enter";  // filled and left for the operator's Enter
// Another station's claim on the meter ran out before its record was seen:
// it may have committed the meter and died.
inline constexpr char kHoldStaleClaim[] = "stale_claim";

// One attempt whose commit Enter was (about to be) sent, or a row filled and
// left on the screen for the operator's Enter. Open records are holds: the
// meter is not keyed again until the operator closes the hold.
struct InFlightRecord {
  std::string ID;
  std::string Kind = kHoldInDoubt;  // kHoldInDoubt, kHoldAwaitingEnter or kHoldStaleClaim
  std::string Key;                  // the row key
  std::string FileName;
  std::string SheetName;
  int ExcelRow = 0;
  std::string MeterKey;  // makeMeterKey of service, meter and month
  std::string Service;
  std::string Meter;
  std::string Month;
  std::string NewReading;
  std::string Reason;
  std::string At;         // local time, YYYY-MM-DD HH:MM:SS
  int64_t CreatedAt = 0;  // the same instant in Unix milliseconds
  std::string Holder;     // kHoldStaleClaim: "PC-B by anna since 10:42:05"
};

// The file holds one JSON object per line: {"op":"begin", the record's
// fields}, {"op":"clear","id":…} once its audit entry is written, and
// {"op":"release","id":…} when the operator closed the hold as not on the
// host. A line without "kind" is an in-doubt record. Every line is
// on stable storage before the call that writes it returns. A record begun
// and neither cleared nor released is open: in doubt.
//
// Thread-safe; its mutex is a leaf (taken after the application state's and
// never held while calling out).
class InFlightLog {
 public:
  // Loads the file in dir (a missing file is an empty log). A torn last line
  // (its write never returned, so its commit was never sent) is dropped. A
  // damaged line that still names a meter (service, meter and month, or the
  // meter key) becomes an open record of that meter, in doubt unless its
  // kind is readable; any other damaged line is skipped, which leaves the
  // record it would have closed open. The file is then rewritten with the
  // open records only.
  static std::unique_ptr<InFlightLog> Open(const std::string& dir, Clock& clock = Clock::Real());

  // A record for the row's attempt, stamped now.
  InFlightRecord NewRecord(const WorkRow& row, std::string_view kind = kHoldInDoubt);
  // Writes the record as open. Fails (and writes nothing) when the file
  // cannot be written. Open holds of other meters never refuse it.
  Status Begin(const InFlightRecord& r) EXCLUDES(mu_);
  // The attempt's audit entry is written: the record is closed.
  Status Clear(std::string_view id) EXCLUDES(mu_);
  // The operator closed every open record of this meter key as not on the
  // host; false when none was open.
  Result<bool> Release(std::string_view meterKey) EXCLUDES(mu_);

  // The newest open record of a meter key.
  std::optional<InFlightRecord> HeldFor(std::string_view meterKey) const EXCLUDES(mu_);
  std::vector<InFlightRecord> OpenRecords() const EXCLUDES(mu_);
  size_t OpenCount() const EXCLUDES(mu_);
  // Lines found damaged when the file was loaded, a torn last line included.
  int DamagedLines() const EXCLUDES(mu_);
  // The damaged lines other than a torn last one: kept as holds or skipped,
  // with their 1-based line numbers.
  TrailFileDamage Damage() const EXCLUDES(mu_);
  // True when the load dropped a torn last line.
  bool DroppedTornTail() const EXCLUDES(mu_);
  const std::string& Path() const { return path_; }

  // Rewrites the file with the open records only (temporary file, then a
  // rename over the old one).
  Status Compact() EXCLUDES(mu_);

 private:
  InFlightLog(std::string path, Clock& clock) : path_(std::move(path)), clock_(clock) {}
  Status appendLocked(const Json& line) REQUIRES(mu_);
  Status compactLocked() REQUIRES(mu_);

  const std::string path_;
  Clock& clock_;

  mutable Mutex mu_;
  std::vector<InFlightRecord> open_ GUARDED_BY(mu_);  // in begin order
  int damaged_ GUARDED_BY(mu_) = 0;
  TrailFileDamage damage_ GUARDED_BY(mu_);
  bool tornTail_ GUARDED_BY(mu_) = false;
  int64_t seq_ GUARDED_BY(mu_) = 0;
};

// The message of a row held by an open record: in doubt, or awaiting the
// operator's Enter.
std::string InDoubtRowMessage(const InFlightRecord& r);

Json InFlightRecordToJson(const InFlightRecord& r);
std::optional<InFlightRecord> InFlightRecordFromJson(const Json& j);

}  // namespace tarvo
