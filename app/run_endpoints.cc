// The batch runner: start, pause and stop, the run's task, the in-doubt
// holds of updates whose outcome nobody saw.
#include "app/run_endpoints.h"

#include <httplib.h>

#include <set>
#include <thread>

#include "app/request_body.h"
#include "app/router.h"
#include "app/terminal_endpoints.h"
#include "automation/inflight_log.h"
#include "automation/qr417k_screen.h"
#include "automation/row_execution.h"
#include "base/text.h"
#include "sync/sync_manager.h"

namespace tarvo {
namespace {

RowSettings rowSettingsFrom(const RunConfig& c) {
  RowSettings r;
  r.Month = c.Month;
  r.StepDelayMs = c.StepDelayMs;
  r.WaitTimeoutMs = c.WaitTimeoutMs;
  r.FieldExitKey = c.FieldExitKey;
  r.ClearBlankReason = c.ClearBlankReason;
  return r;
}

// One row's use of the terminal session. A stop is not passed on: the row
// sees it at its abort points, and the waits after its commit Enter are
// never cut short by it.
LeaseOptions rowLease(const RunConfig& c) {
  LeaseOptions o;
  // Example: with WaitTimeoutMs 6000 and StepDelayMs 100 the stop bound is 13300 ms, so the
  // deadline is 2 * 13.3 + 30 = 56.6 seconds.
  o.busyWait = std::chrono::seconds(2);
  o.deadline = 2 * runStopBound(c) + std::chrono::seconds(30);
  return o;
}

// Checking, marking and releasing a hold all use this key, so rows with the same service, meter
// and month share one hold.
std::string meterKeyOf(const WorkRow& row) {
  return makeMeterKey(row.Service, row.Meter, row.Month);
}

// These are the same three outcomes that the run tally counts. Others, such as kRowReadyConfirm,
// leave no audit record.
bool isAudited(const std::string& status) {
  return status == kRowUpdated || status == kRowSkipped || status == kRowError;
}

const char* levelFor(const std::string& status) {
  if (status == kRowSkipped || status == kRowReadyConfirm) return "warn";
  if (status == kRowError) return "err";
  return "ok";
}

// Records the attempt; an error when it is not on stable storage.
Result<AuditEntry> appendAttempt(AuditStore& audit, const WorkRow& row, const RowOutcome& out,
                                 const std::string& operatorName) {
  return audit.Append(row, out.Status, out.Message, operatorName);
}

// Hand-off to the cross-machine outbox: every audit record the runner writes
// passes here.
void queueEntryForSync(AppState& s, const AuditEntry& e) {
  if (s.sync) s.sync->QueueEntry(e);
}
void queueRunForSync(AppState& s, const BatchRun& r) {
  if (s.sync) s.sync->QueueRun(r);
}

// The rows a start takes, in list order. REQUIRES: s.mu held.
std::vector<size_t> chooseRowsLocked(AppState& s, const std::string& mode, const std::string& rowId)
    REQUIRES(s.mu) {
  // handleRunStart calls this twice: to refuse an empty choice before it connects, and again under
  // the lock that claims the run.
  std::vector<size_t> out;
  if (!s.rows) return out;
  const std::vector<WorkRow>& rows = *s.rows;
  const bool live = mode == kModeLive;
  for (size_t i = 0; i < rows.size(); ++i) {
    const WorkRow& r = rows[i];
    // A row named by ID is taken even if it is unselected or already done, but a live run still
    // leaves it out while its meter is in doubt.
    if (!rowId.empty()) {
      if (r.ID != rowId) continue;
      if (!live || !rowInDoubtLocked(s, r)) out.push_back(i);
      break;
    }
    if (!r.Selected) continue;
    // Other modes take finished rows again; only a live run passes over them.
    if (live && s.config.SkipAlreadyDone &&
        (r.Status == kRowUpdated || r.Status == "ALREADY_DONE")) {
      continue;
    }
    if (live && rowInDoubtLocked(s, r)) continue;
    out.push_back(i);
    // This mode fills one row: if positions 3 and 5 are eligible, only 3 is returned.
    if (mode == kModeFillPause) break;
  }
  return out;
}

// Per-run counters and the workbook set.
struct RunTally {
  int updated = 0;
  int skipped = 0;
  int errors = 0;
  // A set, so that a workbook with many rows is named once, and in sorted order, in the run
  // record.
  std::set<std::string> workbooks;
  int total() const { return updated + skipped + errors; }
};

// kHalt ends the loop in runWorker and also keeps it from logging the batch as finished.
enum class RowEnd { kNext, kHalt };

struct Reconnect {
  // Set before the attempt is made, so it can be true together with an error; look at error first.
  bool reconnected = false;
  bool onQR417K = false;
  std::string state;  // the recognised screen after a reconnect
  Status error;
};

// A line lost during an earlier row (the host hung up, the driver closed)
// leaves a driver whose reads fail: it is closed and connected once more, as
// a screen refresh does. A session that reads fine is left alone.
Reconnect reconnectIfLost(AppState& s, SessionLease& l) {
  Reconnect rc;
  // Without a connection there is nothing to probe, and the refresh below is tried at once.
  if (l.Connected()) {
    TerminalDriver* d = l.Driver();
    // A driver that cannot read screens cannot be probed, so it is left alone.
    if (!d->CanReadScreen()) return rc;
    ScreenSnapshot probe;
    // Both tests are needed: a read can succeed and still report a snapshot that is not connected.
    if (d->ReadScreen(&probe).ok() && probe.Connected) return rc;
    l.Disconnect();
  }
  rc.reconnected = true;
  rc.error = l.RefreshScreen();
  if (!rc.error.ok()) return rc;
  SessionView v = l.View();
  rc.onQR417K = v.parsed.IsQR417K;
  rc.state = v.parsed.State;
  s.addLog("warn", "Reconnected to the host after a lost line (Screen: %s).", rc.state);
  return rc;
}

// Enters one row and records it. kHalt ends the run.
RowEnd runOneRow(AppState& s, const RunPlan& plan, size_t pos, RunTally& tally) {
  const bool live = plan.mode == kModeLive;
  WorkRow row;
  bool held = false;
  {
    MutexLock lock(s.mu);
    // The list may have been cleared or replaced since the plan was made, so the position is
    // checked again. The row is copied, because the session work below runs without the lock.
    if (!s.rows || pos >= s.rows->size()) return RowEnd::kNext;
    row = (*s.rows)[pos];
    s.activeRowID = row.ID;
    // Checked again although the plan left such rows out: an earlier row of this run may have put
    // the same meter in doubt.
    held = live && rowInDoubtLocked(s, row);
    if (held) {
      // A row passed over counts as progress but not in the tally, so the run record does not
      // include it.
      ++s.progressDone;
      s.addLogLocked("warn", "Passed over %s (%s): held in doubt, check the meter on the host.",
                     row.Meter, row.Service);
    }
  }
  if (held) return RowEnd::kNext;
  if (!row.FileName.empty()) tally.workbooks.insert(row.FileName);

  std::optional<InFlightRecord> record;
  // The hooks refer to locals of this function and must not be kept beyond the call to the row
  // executor.
  RowHooks hooks;
  hooks.clock = s.clock;
  hooks.stopRequested = [&s] { return s.stopFlag.load(); };
  hooks.progress = [&s, &row](const std::string& line) {
    s.addLog("info", "[%s] %s", row.Meter, line);
  };
  if (live && s.inflight) {
    // Opens the in-flight record before the commit. If Begin fails, the error goes back to the
    // executor and record stays empty, so finish has nothing to hold or clear.
    hooks.beforeCommit = [&s, &row, &record] {
      InFlightRecord r = s.inflight->NewRecord(row);
      TARVO_RETURN_IF_ERROR(s.inflight->Begin(r));
      record = std::move(r);
      return Status::OK();
    };
  }
  // Filled in through the hook pointer while the row is entered, and read by SettleAfterRow once
  // the result is recorded.
  std::optional<std::chrono::steady_clock::time_point> settleUntil;
  hooks.settleUntil = &settleUntil;
  RowOutcome out;
  std::string haltScreen;  // set when a reconnect left the session off QR417K
  // Set when finish has already run inside the lease, so that the row is not recorded a second
  // time below.
  std::optional<RowEnd> ended;
  // Records the attempt and writes its result into the row. An update's
  // last pause runs out meanwhile, so the disk work takes none of its time.
  auto finish = [&](bool leased) {
    std::optional<AuditEntry> entry;
    Status auditError;
    // The audit entry comes before the in-flight record is cleared. If the process dies between
    // the two, reportInFlightAtStart finds the entry and closes the record; the reverse order
    // could lose track of a sent update.
    if (live && s.audit && isAudited(out.Status)) {
      auto e = appendAttempt(*s.audit, row, out, plan.operatorName);
      if (e.ok()) {
        entry = std::move(*e);
      } else {
        auditError = e.status();
      }
    }
    // The record closes once the attempt is in the audit trail with a known
    // outcome; otherwise it stays open and holds the meter in doubt.
    const bool holdInDoubt = record && (out.InDoubt || (out.CommitSent && !auditError.ok()));
    Status clearError;
    // Example: the commit was sent but the audit append failed. The record then stays open, and
    // the row is deselected below even if its status is kRowUpdated.
    if (record && !holdInDoubt) clearError = s.inflight->Clear(record->ID);

    if (entry) queueEntryForSync(s, *entry);
    MutexLock lock(s.mu);
    // The lock was free during the session and disk work, so the list may be gone or shorter by
    // now.
    if (s.rows && pos < s.rows->size()) {
      WorkRow& r = (*s.rows)[pos];
      r.Status = out.Status;
      r.Message = out.Message;
      // Keeps the next start from choosing the row by its selection. Skipped rows and ordinary
      // errors stay selected and can be run again.
      if (out.Status == kRowUpdated || holdInDoubt) r.Selected = false;
    }
    if (out.Status == kRowUpdated) ++tally.updated;
    if (out.Status == kRowSkipped) ++tally.skipped;
    if (out.Status == kRowError) ++tally.errors;
    ++s.progressDone;
    s.addLogLocked(levelFor(out.Status), "%s %s (%s): %s", out.Status, row.Meter, row.Service,
                   out.Message);
    if (!clearError.ok()) s.addLogLocked("warn", "%v", clearError);
    if (!leased) {
      s.addLogLocked("err", "Run halted: the terminal session could not be used.");
      return RowEnd::kHalt;
    }
    // Halts whatever StopOnError says, because an attempt missing from the trail would be unknown
    // to later checks for finished meters.
    if (!auditError.ok()) {
      s.addLogLocked("err", "Audit record of %s %s (%s) not written: %v. Run halted.", row.ID,
                     row.Meter, row.Service, auditError);
      return RowEnd::kHalt;
    }
    if (out.Status == kRowError && plan.config.StopOnError) {
      s.addLogLocked("err",
                     "Halted batch on error (Stop-on-Error enabled). Check the 24x80 terminal "
                     "preview before resuming.");
      return RowEnd::kHalt;
    }
    return RowEnd::kNext;
  };
  // The callback leaves its result in ended, haltScreen or out, and the code after Run reads them
  // in that order.
  const bool leased = s.session->Run(rowLease(plan.config), [&](SessionLease& l) {
    // A stop asked for meanwhile ends the row at its first abort point,
    // without a reconnect first.
    if (plan.mode != kModeDryRun && !s.stopFlag) {
      Reconnect rc = reconnectIfLost(s, l);
      if (!rc.error.ok()) {
        // ended stays empty here, so finish records the error after the lease. The run then goes
        // on to the next row unless StopOnError is set or the audit write fails.
        out = RowOutcome{kRowError, Format("Reconnect after a lost line failed: %v", rc.error),
                         false, false};
        return;
      }
      if (rc.reconnected && !rc.onQR417K) {
        haltScreen = rc.state;
        return;
      }
    }
    // A dry run skips the reconnect and may have no connection; the executor then gets a null
    // driver.
    TerminalDriver* d = l.Connected() ? l.Driver() : nullptr;
    out = ExecuteQR417KRow(d, row, rowSettingsFrom(plan.config), plan.mode, hooks);
    ended = finish(true);
    SettleAfterRow(settleUntil, *s.clock);
    // Read after the settling pause, so the stored view shows the screen the row left behind. A
    // failed read keeps the previous view.
    if (d && d->CanReadScreen()) {
      SessionView v;
      if (d->ReadScreen(&v.screen).ok() && v.screen.Connected) {
        v.parsed = ParseQR417KScreen(v.screen);
        l.SetView(std::move(v));
      }
    }
  });
  if (ended) return *ended;
  if (!haltScreen.empty()) {
    // Nothing of this row was sent: it stays as it was for the next run.
    s.addLog("err",
             "Run halted: the line to the host was lost and the new session shows %s, not "
             "QR417K. Sign on, open QR417K and start the run again.",
             haltScreen);
    return RowEnd::kHalt;
  }
  if (!leased) {
    out =
        RowOutcome{kRowError, "Terminal session is busy or closed; nothing was sent", false, false};
  }
  return finish(leased);
}

void finishRun(AppState& s, const RunPlan& plan, const RunTally& tally,
               std::chrono::system_clock::time_point started) {
  // Dry runs, fill-and-pause runs and runs in which no row was tallied leave no run record.
  if (plan.mode == kModeLive && s.audit && tally.total() > 0) {
    BatchRun run;
    run.StartedAt = LocalDateTime(started);
    run.FinishedAt = LocalDateTime(s.clock->Now());
    run.Operator = plan.operatorName;
    run.Mode = plan.mode;
    run.Month = plan.config.Month;
    run.TotalRows = tally.total();
    run.UpdatedCount = tally.updated;
    run.SkippedCount = tally.skipped;
    run.ErrorCount = tally.errors;
    for (const std::string& name : tally.workbooks) {
      if (!run.Workbooks.empty()) run.Workbooks += ", ";
      run.Workbooks += name;
    }
    run.CreatedAt = UnixMillis(started);
    auto stored = s.audit->AppendRun(run);
    // Only a stored run is queued, and it is the copy returned by the audit store that is passed
    // on.
    if (stored.ok()) {
      queueRunForSync(s, *stored);
    } else {
      s.addLog("err", kRecordNotSavedLogFormat, stored.message());
    }
  }
  if (s.inflight) {
    if (Status st = s.inflight->Compact(); !st.ok()) s.addLog("warn", "%v", st);
  }
  {
    MutexLock lock(s.mu);
    s.running = false;
    s.paused = false;
    s.activeRowID.clear();
  }
  // Cleared last: waitRunIdle polls this flag, so once it is false the records are written and the
  // worker no longer touches s.
  s.runActive = false;
}

}  // namespace

std::chrono::milliseconds runStopBound(const RunConfig& c) {
  // Values that are too small are replaced, not refused. With both settings at 0 the bound is 2 *
  // 6000 + 3 * 30 + 1000 = 13090 ms.
  int wait = c.WaitTimeoutMs < 1000 ? 6000 : c.WaitTimeoutMs;
  int step = c.StepDelayMs < 30 ? 30 : c.StepDelayMs;
  return std::chrono::milliseconds(2 * wait + 3 * step + 1000);
}

// Runs on its own thread and takes the planned positions one by one. Each way out of the loop
// leads to finishRun, without which no new run could start.
void runWorker(AppState& s, const RunPlan& plan) {
  const auto started = s.clock->Now();
  RunTally tally;
  bool finished = true;
  for (size_t pos : plan.positions) {
    while (s.pauseFlag && !s.stopFlag && !escKeyDown()) s.clock->SleepFor(kPausePoll);
    // Tested after the pause loop, since a stop or ESC also ends a pause. A row already under way
    // is not cut off here; it sees the stop flag through its own hook.
    if (s.stopFlag || escKeyDown()) {
      s.addLog("warn", "Run stopped by operator (ESC / Stop button).");
      finished = false;
      break;
    }
    if (runOneRow(s, plan, pos, tally) == RowEnd::kHalt) {
      finished = false;
      break;
    }
  }
  if (finished) {
    MutexLock lock(s.mu);
    s.addLogLocked("ok", "Batch finished (%d/%d rows processed).", s.progressDone, s.progressTot);
  }
  finishRun(s, plan, tally, started);
}

bool waitRunIdle(AppState& s, std::chrono::milliseconds limit) {
  // Measured on the steady clock, so a change of the system time cannot stretch the wait. A limit
  // of zero still returns true when no run is active.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (s.runActive) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void handleRunStart(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  // Both members are read before bad is looked at, and it keeps the first mismatch. An absent mode
  // becomes empty and is refused as invalid.
  Status bad;
  std::string mode = typedMember<std::string>(*j, "mode", &bad).value_or("");
  std::string rowId = typedMember<std::string>(*j, "rowId", &bad).value_or("");
  if (!bad.ok()) return writeError(res, 400, bad.message());
  if (mode != kModeDryRun && mode != kModeFillPause && mode != kModeLive) {
    return writeError(res, 400, "invalid mode");
  }
  // Without the whole trail the done index cannot keep a meter from being
  // keyed twice: only a dry run may go on.
  if (Status load = s.audit ? s.audit->LoadError() : Status::OK();
      !load.ok() && mode != kModeDryRun) {
    std::string why = Format(kAuditUnreadRunRefusal, load);
    s.addLog("err", "Cannot start %s: %s", mode, why);
    return writeError(res, 409, why);
  }
  {
    // A first look that avoids connecting for nothing. The lock is not held while connecting, so
    // the same checks are repeated below.
    MutexLock lock(s.mu);
    if (s.running) return writeError(res, 409, "A run is already in progress");
    if (chooseRowsLocked(s, mode, rowId).empty()) {
      return writeError(res, 400, "No eligible selected rows to run");
    }
  }
  if (mode != kModeDryRun) {
    Status st;
    LeaseOptions o;
    o.busyWait = kSessionActionBusyWait;
    // When the lease is refused the callback leaves st untouched and OK, so the busy error has to
    // be set here.
    if (!s.session->Run(o, [&st](SessionLease& l) { st = l.EnsureConnected(); })) {
      st = Status::Error("terminal session is busy");
    }
    if (!st.ok()) {
      s.addLog("err", "Cannot start %s: %v", mode, st);
      return writeError(res, 400, st.message());
    }
  }
  RunPlan plan;
  {
    MutexLock lock(s.mu);
    // Another start may have claimed the run while this one was connecting. Checking and claiming
    // under one lock lets only one of them through.
    if (s.running) return writeError(res, 409, "A run is already in progress");
    plan.positions = chooseRowsLocked(s, mode, rowId);
    if (plan.positions.empty()) return writeError(res, 400, "No eligible selected rows to run");
    s.running = true;
    s.runActive = true;
    s.paused = false;
    // handleRunStop sets this flag even when nothing is running; left standing, it would end the
    // new run before its first row.
    s.stopFlag = false;
    s.pauseFlag = false;
    s.runMode = mode;
    s.runStartedAt = LocalDateTime(s.clock->Now());
    s.progressDone = 0;
    s.progressTot = static_cast<int>(plan.positions.size());
    plan.mode = mode;
    // The run works on this copy, so settings changed later do not affect rows still to come.
    plan.config = s.config;
    plan.operatorName = s.currentOperator;
    s.runStopBoundMs = runStopBound(plan.config).count();
    s.addLogLocked("info",
                   "Starting %s run on %d row(s) [Driver=%s, Month=%s] — Press ESC anytime to "
                   "abort",
                   mode, plan.positions.size(), s.config.DriverMode, s.config.Month);
  }
  // Taken before plan is moved into the thread, which empties its positions.
  const size_t queued = plan.positions.size();
  // The thread is detached and uses s by reference, so s must outlive it; waitRunIdle is the way
  // to wait for its end. runActive is already true, so there is no gap before the thread starts.
  std::thread([&s, plan = std::move(plan)] { runWorker(s, plan); }).detach();
  writeJSON(res, 200, Json{{"ok", true}, {"queued", queued}});
}

void handleRunPause(AppState& s, const httplib::Request&, httplib::Response& res) {
  MutexLock lock(s.mu);
  if (!s.running) return writeJSON(res, 200, Json{{"ok", true}, {"paused", false}});
  // Each call toggles the pause. The worker looks at pauseFlag between rows, so the row under way
  // is completed first.
  const bool wasPaused = s.pauseFlag.load();
  s.pauseFlag = !wasPaused;
  s.paused = !wasPaused;
  if (wasPaused) {
    s.addLogLocked("info", "Resumed batch.");
  } else {
    s.addLogLocked("warn", "Paused after current meter.");
  }
  writeJSON(res, 200, Json{{"ok", true}, {"paused", s.paused}});
}

void handleRunStop(AppState& s, const httplib::Request&, httplib::Response& res) {
  // A paused worker also watches this flag and leaves its wait at the next poll.
  s.stopFlag = true;
  s.pauseFlag = false;
  s.addLog("warn", "Stop requested — halting immediately.");
  writeJSON(res, 200, Json{{"ok", true}});
}

void reportInFlightAtStart(AppState& s) {
  if (!s.inflight || !s.audit) return;
  if (int damaged = s.inflight->DamagedLines(); damaged > 0) {
    s.addLog("warn", "In-flight record %s: skipped %d damaged line(s).", s.inflight->Path(),
             damaged);
  }
  for (const InFlightRecord& r : s.inflight->OpenRecords()) {
    auto done = s.audit->IsDone(r.Key, r.MeterKey);
    // Only an audit entry at least as new as the record settles it. An entry created at 1000 says
    // nothing about an update begun at 2000 for the same meter.
    if (done && done->CreatedAt >= r.CreatedAt) {
      (void)s.inflight->Clear(r.ID);  // its update reached the audit trail
      continue;
    }
    // The record stays open after this message, so live runs go on leaving the meter out until it
    // is released.
    s.addLog("err",
             "Update in doubt: meter %s (service %s, month %s) was being saved with new reading "
             "%s at %s, and no outcome was recorded. Check meter %s on the host before running "
             "it again.",
             r.Meter, r.Service, r.Month, r.NewReading, r.At, r.Meter);
  }
  if (Status st = s.inflight->Compact(); !st.ok()) s.addLog("warn", "%v", st);
}

bool rowInDoubtLocked(const AppState& s, const WorkRow& row) {
  return s.inflight && s.inflight->HeldFor(meterKeyOf(row)).has_value();
}

void markInDoubtRowsLocked(AppState& s) {
  if (!s.inflight || !s.rows) return;
  for (WorkRow& row : *s.rows) {
    // A row known to be done keeps its status and is not overwritten with the in-doubt error.
    if (row.Status == "ALREADY_DONE") continue;
    auto r = s.inflight->HeldFor(meterKeyOf(row));
    if (!r) continue;
    row.Status = kRowError;
    row.Message = InDoubtRowMessage(*r);
    // Deselected so that selecting the row again is a deliberate act, which releaseInDoubtLocked
    // reports as the operator's release.
    row.Selected = false;
  }
}

void releaseInDoubtLocked(AppState& s, const WorkRow& row) {
  if (!s.inflight) return;
  auto released = s.inflight->Release(meterKeyOf(row));
  // A failure is logged as an error and a release as a warning; when nothing was held for the
  // meter, nothing is logged.
  if (!released.ok()) {
    s.addLogLocked("err", "%v", released.status());
  } else if (*released) {
    s.addLogLocked("warn", "Released in-doubt meter %s (%s) on the operator's selection.",
                   row.Meter, row.Service);
  }
}

}  // namespace tarvo
