// The work queue: the loaded workbooks, their column overrides, the rows and
// skipped notes built from them with the sheets' profiles, the operator's
// work on the rows, and the marks of what changed for the state poll.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/row_work.h"
#include "audit/audit_store.h"
#include "automation/batch_runner.h"
#include "automation/inflight_log.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ingest/cleaning.h"
#include "ingest/work_rows.h"
#include "ingest/xlsx_workbook.h"
#include "records/work_row.h"

namespace tarvo {

// What the queue holds. Lists that the snapshot shows as null until first
// filled are optional.
struct QueueContents {
  std::vector<XlsxWorkbook> workbooks;
  SheetOverrideMap overrides;
  std::optional<std::vector<WorkRow>> rows;
  std::optional<std::vector<SkippedNote>> skipped;
  std::optional<std::vector<SheetProfile>> sheets;
};

// What changed, for polls that ask only for that: rowStamps[i] is the value
// of changeSeq at row i's last change; queueGen counts the times the whole
// queue was rebuilt, cleared or replaced.
struct QueueStamps {
  std::vector<uint64_t> rowStamps;
  uint64_t changeSeq = 0;
  uint64_t queueGen = 0;
};

// The operator's change to one row; absent members stay as they are.
struct RowEdit {
  std::string id;
  std::optional<bool> selected;
  std::optional<std::string> service, meter, newReading;
  std::optional<CleanedReason> reason;
  bool resetStatus = false;
};

enum class RowSelection { kAll, kNone, kPending, kFillBlankReason };

// Whether a row's meter is held by an open in-flight record.
using HeldTest = std::function<bool(const WorkRow&)>;

// What a rebuild found beside the rows: the workbooks' month, and where a
// sheet's month fell back to another.
struct QueueRebuild {
  RebuildNotes notes;
  std::string month;
  std::vector<MonthFallback> fallbacks;
};

// Safe for concurrent use. Its lock is taken after AppState::mu and before
// the audit store's and the in-flight log's; the queue calls nothing else
// while it holds it.
class WorkQueue {
 public:
  // Runs fn(const QueueContents&, const QueueStamps&) under the queue's lock
  // and returns its result: one consistent view for the snapshot. fn must
  // not call back into the queue, and does no file or network work.
  template <typename F>
  auto Read(F&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fn(static_cast<const QueueContents&>(c_), static_cast<const QueueStamps&>(stamps_));
  }
  // As Read, after taking a queue set up by Edit with other rows than
  // stamped as rebuilt.
  template <typename F>
  auto ReadStamped(F&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stamps_.rowStamps.size() != (c_.rows ? c_.rows->size() : 0)) rebuiltLocked();
    return fn(static_cast<const QueueContents&>(c_), static_cast<const QueueStamps&>(stamps_));
  }
  // Runs fn(QueueContents&) under the lock without stamping anything: for
  // tests and tools that set a queue up by hand.
  template <typename F>
  void Edit(F&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fn(c_);
  }
  // As Edit, then stamps the queue as replaced.
  template <typename F>
  void Replace(F&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fn(c_);
    rebuiltLocked();
  }

  bool HasWorkbooks() EXCLUDES(mu_);
  size_t RowCount() EXCLUDES(mu_);
  size_t SkippedCount() EXCLUDES(mu_);
  // The file names of the loaded workbooks.
  std::set<std::string> FileNames() EXCLUDES(mu_);

  // Puts workbooks into the loaded list: one whose file name is loaded
  // replaces it in place, the others are appended. The rows stay as they
  // are until Rebuild.
  void Merge(std::vector<XlsxWorkbook> incoming) EXCLUDES(mu_);
  // Sets a sheet's column override, or drops it when it names nothing.
  void SetOverride(const SheetOverride& ov) EXCLUDES(mu_);
  // Forgets the workbooks, overrides, rows, notes, profiles and the
  // operator's work.
  void Clear() EXCLUDES(mu_);

  // Rebuilds the rows from the loaded workbooks under month (empty: each
  // workbook's own), keeps the operator's work on the rows found again,
  // marks rows the audit trail knows as done (audit may be null only in a
  // queue without workbooks), flags rows that name one meter, and marks rows
  // whose meter is held. sharedFrom names where peers' records come from
  // ("sync service", "shared folder").
  QueueRebuild Rebuild(const std::string& month, Clock& clock, AuditStore* audit,
                       InFlightLog* inflight, std::string_view sharedFrom = "sync service")
      EXCLUDES(mu_);
  // The month that loading incoming makes the settings month: the first
  // workbook's own, unless the queue holds rows of another month outside the
  // files incoming replaces; then empty, and *twoMonths says so (with the
  // settings month in force). Empty too when the workbook names no month.
  std::string MonthForLoad(const std::vector<XlsxWorkbook>& incoming,
                           const std::string& settingsMonth, std::string* twoMonths) EXCLUDES(mu_);
  // Every row keyed under month from now on; for a queue without workbooks.
  void SetMonth(const std::string& month) EXCLUDES(mu_);

  enum class EditOutcome { kDone, kNotFound, kHeld };
  // Applies the operator's edit to the row of that id (the edits outlast a
  // rebuild); a held row is not selected again (kHeld, *row its meter's
  // row). *row is the row afterwards.
  EditOutcome EditRow(const RowEdit& edit, const HeldTest& held, WorkRow* row) EXCLUDES(mu_);
  // Selects rows: all not held, none, the pending ones not held, or fills
  // every blank reason with fill.
  void Select(RowSelection how, const std::optional<CleanedReason>& fill, const HeldTest& held)
      EXCLUDES(mu_);

  // The row at pos, if there is one.
  std::optional<WorkRow> RowAt(size_t pos) EXCLUDES(mu_);
  // A run's result for the row at pos.
  void Record(size_t pos, const RowResult& result) EXCLUDES(mu_);
  // The rows a run takes, in list order.
  std::vector<size_t> ChooseForRun(RunMode mode, const std::string& rowId, bool skipAlreadyDone,
                                   const HeldTest& held) EXCLUDES(mu_);
  // The months the rows at positions are keyed under.
  std::set<std::string> MonthsOf(const std::vector<size_t>& positions, const RowSettings& settings)
      EXCLUDES(mu_);
  // Rows at positions marked VERIFIED by a dry run become PENDING again.
  void ForgetDryRunMarks(const std::vector<size_t>& positions) EXCLUDES(mu_);

  // The meter key of the row of that id; empty when there is none.
  std::string MeterKeyOfRow(const std::string& rowId) EXCLUDES(mu_);
  // Every row of the meter: UPDATED with message, unselected.
  void MarkMeterUpdated(const std::string& meterKey, const std::string& message) EXCLUDES(mu_);
  // Every row of the meter not done: PENDING with message, selected.
  void MarkMeterReady(const std::string& meterKey, const std::string& message) EXCLUDES(mu_);
  // Rows whose meter the log holds, except rows already done: READY_CONFIRM
  // for a hold awaiting the operator's Enter, else ERROR, with the hold's
  // message, unselected.
  void MarkHeldRows(InFlightLog& inflight) EXCLUDES(mu_);

  // Records a change of every row, for the state poll.
  void AllRowsChanged() EXCLUDES(mu_);

 private:
  void rowChangedLocked(size_t pos) REQUIRES(mu_);
  void allRowsChangedLocked() REQUIRES(mu_);
  void rebuiltLocked() REQUIRES(mu_);
  void flagSharedMetersLocked(const std::vector<size_t>& unticked) REQUIRES(mu_);
  void markHeldRowsLocked(InFlightLog& inflight) REQUIRES(mu_);

  Mutex mu_;  // guards the fields below
  QueueContents c_ GUARDED_BY(mu_);
  QueueStamps stamps_ GUARDED_BY(mu_);
  RowWorkBook rowWork_ GUARDED_BY(mu_);  // the operator's edits, kept across rebuilds
};

}  // namespace tarvo
