// The batch runner: one background task that enters the chosen work rows one
// after the other through the terminal session, records every attempt in the
// audit trail and hands it on for sharing.
//
// Lock order: the caller's own locks (the application state) before
// BatchRunner's mu_. The runner calls none of its sinks while holding mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_record.h"
#include "audit/audit_store.h"
#include "automation/confirm_watch.h"
#include "automation/inflight_log.h"
#include "automation/meter_claim_gate.h"
#include "automation/row_execution.h"
#include "automation/terminal_session.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "records/modes.h"
#include "records/row_status.h"
#include "records/work_row.h"

namespace tarvo {

// The pause loop's polling interval.
inline constexpr std::chrono::milliseconds kPausePoll{120};

// What the task holds for the whole run, fixed at its start.
struct RunPlan {
  std::vector<size_t> positions;  // the rows' places in the queue, in queue order
  RunMode mode = RunMode::kLive;
  RowSettings settings;
  bool stopOnError = false;
  std::string operatorName;
};

// The runner's state as the page shows it; a copy.
struct RunStatus {
  bool running = false;
  bool paused = false;
  bool stopRequested = false;   // set by Stop until the next start
  std::string activeRowID;      // empty when idle
  std::optional<RunMode> mode;  // of the current or last run
  std::string startedAt;        // local YYYY-MM-DD HH:MM:SS
  int progressDone = 0;         // rows finished in this run, any status
  int progressTot = 0;          // rows queued for this run
  // The run's results so far; the ones checked in a dry run or filled in a
  // fill-pause run count as updated, rows passed over as skipped.
  int updated = 0;
  int skipped = 0;
  int errors = 0;
  // Once the run is over: "finished", "stopped", "esc" or "halted"; the same
  // in the operator's words; the row a halt stopped at.
  std::string ended;
  std::string endText;
  std::string haltRowID;

  bool operator==(const RunStatus&) const = default;
};

// A row's result as written back into the queue.
struct RowResult {
  RowStatus Status = RowStatus::kPending;
  std::string Message;
  bool unselect = false;  // updated, or held in doubt
};

// The longest a run may need to end after a stop request: a row past its
// commit Enter waits for the host at most twice (commit, continue).
std::chrono::milliseconds RunStopBound(const RowSettings& s);

// The message of a row skipped because the audit trail has its meter as
// updated: by this machine (naming the workbook place) or by another.
std::string AlreadyUpdatedMessage(const AuditEntry& done, const std::string& ownMachine);

// A meter claim lasts this many of the row's wait limits, and is renewed
// once a third of that has passed.
inline constexpr int kClaimWaitLimits = 5;
int64_t MeterClaimTtlMs(const RowSettings& s);

// The message of a row whose meter another station is keying.
std::string BeingKeyedMessage(const MeterClaimCheck& c);

// Rows in a row that ended in doubt before a run halts.
inline constexpr int kInDoubtHaltStreak = 3;

// The meter keys that selected rows name with two or more different
// readings: none of those rows is keyed until the operator deselects all
// but one.
std::set<std::string> ConflictingMeters(const std::vector<WorkRow>& rows);

// The rows a start takes from the queue, as positions in list order. With a
// rowId only the first row of that ID (whatever its selection or status);
// otherwise every selected row, in live mode without the done ones when
// skipAlreadyDone is set, and in fill-pause mode the first only. A live or
// fill-pause run never takes a row whose meter inDoubt reports held, nor one
// of ConflictingMeters.
std::vector<size_t> ChooseRunRows(const std::vector<WorkRow>& rows, RunMode mode,
                                  const std::string& rowId, bool skipAlreadyDone,
                                  const std::function<bool(const WorkRow&)>& inDoubt);

class BatchRunner {
 public:
  struct Options {
    Clock* clock = &Clock::Real();
    // The session every row is entered through; outlives the runner.
    TerminalSession* session = nullptr;
    // Where live attempts and run records go, and the durable record of a
    // commit in progress; either may be null (nothing is recorded).
    AuditStore* audit = nullptr;
    InFlightLog* inflight = nullptr;
    // Told of a row left filled for the operator's Enter; may be null.
    ConfirmWatch* confirm = nullptr;
    // Claims each live or fill-pause row's meter before its first key; null
    // claims nothing.
    MeterClaimGate* claims = nullptr;
    // Run once at a live run's start, before its first row, so that records
    // other stations made meanwhile are known (its error is logged only).
    std::function<Status()> exchangeBeforeRun;
    // Run after each claim granted, before the row's first key: a claim
    // granted just after another station gave it up follows that station's
    // record to the others, and the trail must hold it before the done check
    // (a failure keys nothing and halts the run).
    std::function<Status()> exchangeAfterClaim;
    // True while Escape is held (escKeyDown when empty).
    std::function<bool()> escDown;
    // Sinks, called on the task without the runner's lock; each may take the
    // caller's own locks. Every one may be left empty but rowAt.
    // One operator-log line.
    std::function<void(const std::string& level, const std::string& message)> log;
    // A copy of the queue's row at a position, taken when its turn comes;
    // nullopt when the position is gone.
    std::function<std::optional<WorkRow>(size_t pos)> rowAt;
    // Writes a row's result into the queue.
    std::function<void(size_t pos, const RowResult& result)> recordRow;
    // Told why an attempt's audit record was not written.
    std::function<void(const Status& why)> auditFailed;
    // Hands a stored audit record on for sharing.
    std::function<void(const AuditEntry& e)> queueEntry;
    std::function<void(const BatchRun& r)> queueRun;
  };

  explicit BatchRunner(Options o);
  // Stops the run and joins its task; a row past its commit Enter finishes
  // and is recorded first.
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Starts the task on plan; clears a stop or pause left from before.
  // "A run is already in progress" while one runs.
  Status Start(RunPlan plan) EXCLUDES(mu_);
  // Toggles the pause of a running run, which takes effect between rows, and
  // logs it; the new value. Idle: false, nothing logged.
  bool TogglePause() EXCLUDES(mu_);
  // Asks the run to stop: the row being entered ends at its next abort
  // point. Logged; without a run the request waits for the next start, which
  // clears it.
  void Stop() EXCLUDES(mu_);
  // Stop without the log line, for the end of the process.
  void RequestStop() EXCLUDES(mu_);
  // Waits until no run is active, at most limit; true when idle.
  bool WaitIdle(std::chrono::milliseconds limit) EXCLUDES(mu_);
  bool Running() EXCLUDES(mu_);
  RunStatus CurrentStatus() EXCLUDES(mu_);
  // Forgets the last run's mode, progress and end, as when none ran yet;
  // false (nothing changed) while a run is active.
  bool ClearLastRun() EXCLUDES(mu_);
  // RunStopBound of the current or last run; zero before the first.
  std::chrono::milliseconds StopBound() EXCLUDES(mu_);

 private:
  struct Tally;
  struct Attempt;
  enum class RowEnd { kNext, kHalt };
  enum class ClaimEnd { kKey, kRecorded, kHalt };

  void runTask(const RunPlan& plan);
  bool waitWhilePaused();
  RowEnd runRow(const RunPlan& plan, size_t pos, Tally& tally);
  std::optional<WorkRow> takeRow(const RunPlan& plan, size_t pos);
  bool checkNotDone(const RunPlan& plan, Attempt& a);
  ClaimEnd claimMeter(const RunPlan& plan, Attempt& a);
  ClaimEnd afterClaim(const RunPlan& plan, Attempt& a);
  void renewClaim(const RunPlan& plan, Attempt& a);
  void releaseClaim(const Attempt& a);
  bool holdForEnter(const RunPlan& plan, Attempt& a);
  bool leaseAndReconnect(const RunPlan& plan, SessionLease& l, Attempt& a);
  void execute(const RunPlan& plan, SessionLease& l, Attempt& a);
  void recordAndHold(const RunPlan& plan, Attempt& a, Tally& tally);
  RowEnd decideHalt(const RunPlan& plan, const Attempt& a, const Tally& tally);
  void finishRun(const RunPlan& plan, const Tally& tally,
                 std::chrono::system_clock::time_point started);
  bool stopOrEscape();
  // Marks the run as halted at row, for the reason why.
  void haltAt(const WorkRow& row, const std::string& why) EXCLUDES(mu_);
  void log(const std::string& level, const std::string& message);

  const Options opts_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> pause_{false};

  Mutex mu_;
  CondVar idle_;  // signalled when a run ends
  // State below is protected by mu_.
  RunStatus status_ GUARDED_BY(mu_);
  std::chrono::milliseconds stopBound_ GUARDED_BY(mu_){0};
  std::string runId_;  // the current run's, for its claims; written and read by the task only
  std::thread task_ GUARDED_BY(mu_);  // the current or last run's; joined by a start and at the end
};

}  // namespace tarvo
