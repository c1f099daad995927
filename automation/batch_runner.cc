// The batch runner: its task, a row's steps from the lease to the decision
// whether the run goes on, and the run record at the end.
#include "automation/batch_runner.h"

#include <map>
#include <utility>

#include "automation/qr417k_screen.h"
#include "base/format.h"
#include "base/text.h"
#include "terminal/select.h"

namespace tarvo {
namespace {

bool isAudited(RowStatus status) {
  return status == RowStatus::kUpdated || status == RowStatus::kSkipped ||
         status == RowStatus::kError;
}

const char* levelFor(RowStatus status) {
  if (status == RowStatus::kSkipped || status == RowStatus::kReadyConfirm) return "warn";
  if (status == RowStatus::kError) return "err";
  return "ok";
}

std::string meterKeyOf(const WorkRow& row) {
  return makeMeterKey(row.Service, row.Meter, row.Month);
}

// One row's use of the terminal session. A stop is not passed on: the row
// sees it at its abort points, and the waits after its commit Enter are
// never cut short by it.
LeaseOptions rowLease(const RowSettings& s) {
  LeaseOptions o;
  o.busyWait = std::chrono::seconds(2);
  o.deadline = 2 * RunStopBound(s) + std::chrono::seconds(30);
  return o;
}

}  // namespace

std::string AlreadyUpdatedMessage(const AuditEntry& done, const std::string& ownMachine) {
  if (!done.MachineName.empty() && done.MachineName != ownMachine) {
    return Format("Updated on %s by %s (%s); not keyed again", done.MachineName,
                  NonEmpty(done.Operator, "operator"), done.Timestamp);
  }
  return Format("Meter %s already updated from %s, sheet %s, row %d (NR=%s, %s); not keyed again",
                done.Meter, done.FileName, done.SheetName, done.ExcelRow, done.NewReading,
                done.Timestamp);
}

std::chrono::milliseconds RunStopBound(const RowSettings& s) {
  int wait = s.WaitTimeoutMs < 1000 ? 6000 : s.WaitTimeoutMs;
  int step = s.StepDelayMs < 30 ? 30 : s.StepDelayMs;
  return std::chrono::milliseconds(2 * wait + 3 * step + 1000);
}

std::set<std::string> ConflictingMeters(const std::vector<WorkRow>& rows) {
  std::map<std::string, std::string> firstReading;
  std::set<std::string> out;
  for (const WorkRow& r : rows) {
    if (!r.Selected) continue;
    std::string key = meterKeyOf(r);
    auto [it, fresh] = firstReading.emplace(key, r.NewReading);
    if (!fresh && it->second != r.NewReading) out.insert(key);
  }
  return out;
}

std::vector<size_t> ChooseRunRows(const std::vector<WorkRow>& rows, RunMode mode,
                                  const std::string& rowId, bool skipAlreadyDone,
                                  const std::function<bool(const WorkRow&)>& inDoubt) {
  std::vector<size_t> out;
  const bool live = mode == RunMode::kLive;
  const bool keys = live || mode == RunMode::kFillPause;
  const std::set<std::string> conflicts = keys ? ConflictingMeters(rows) : std::set<std::string>{};
  auto held = [&](const WorkRow& r) {
    return keys && ((inDoubt && inDoubt(r)) || conflicts.count(meterKeyOf(r)) > 0);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const WorkRow& r = rows[i];
    if (!rowId.empty()) {
      if (r.ID != rowId) continue;
      if (!held(r)) out.push_back(i);
      break;
    }
    if (!r.Selected) continue;
    if (live && skipAlreadyDone &&
        (r.Status == RowStatus::kUpdated || r.Status == RowStatus::kAlreadyDone)) {
      continue;
    }
    if (held(r)) continue;
    out.push_back(i);
    if (mode == RunMode::kFillPause) break;
  }
  return out;
}

// Per-run counters and the workbook set.
struct BatchRunner::Tally {
  int updated = 0;
  int skipped = 0;
  int errors = 0;
  int inDoubtStreak = 0;  // rows in a row that ended in doubt
  int held = 0;           // rows left held in doubt for the operator
  std::set<std::string> workbooks;
  std::set<std::string> months;  // of the rows entered, as each was keyed
  int total() const { return updated + skipped + errors; }
};

// One row on its way through the steps.
struct BatchRunner::Attempt {
  size_t pos = 0;
  WorkRow row;
  RowOutcome out;
  bool leased = true;
  // Set when a reconnect left the session off QR417K: nothing was sent.
  std::optional<ScreenState> haltScreen;
  // The durable record of a commit in progress, once written.
  std::optional<InFlightRecord> inflight;
  std::optional<std::chrono::steady_clock::time_point> settleUntil;
  bool recorded = false;
  bool heldInDoubt = false;
  bool awaitingEnter = false;
  Status auditError;
  // The meter's claim is this station's; when it is next renewed.
  bool claimed = false;
  std::chrono::steady_clock::time_point renewAt;
  // A record of the meter as updated, found right before the commit Enter.
  std::optional<AuditEntry> doneBeforeCommit;
  // The audit record written for the row.
  std::optional<AuditEntry> entry;
};

BatchRunner::BatchRunner(Options o) : opts_(std::move(o)) {}

BatchRunner::~BatchRunner() {
  RequestStop();
  std::thread task;
  {
    MutexLock lock(mu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

Status BatchRunner::Start(RunPlan plan) {
  std::thread previous;
  {
    MutexLock lock(mu_);
    if (status_.running) return Error("A run is already in progress");
    stop_ = false;
    pause_ = false;
    status_.running = true;
    status_.paused = false;
    status_.stopRequested = false;
    status_.activeRowID.clear();
    status_.mode = plan.mode;
    status_.startedAt = LocalDateTime(opts_.clock->Now());
    status_.progressDone = 0;
    status_.progressTot = static_cast<int>(plan.positions.size());
    status_.updated = status_.skipped = status_.errors = 0;
    status_.ended.clear();
    status_.endText.clear();
    status_.haltRowID.clear();
    stopBound_ = RunStopBound(plan.settings);
    // The last run's task has done its last step; it only has to return.
    previous = std::move(task_);
    task_ = std::thread([this, plan = std::move(plan)] { runTask(plan); });
  }
  if (previous.joinable()) previous.join();
  return Status::OK();
}

bool BatchRunner::TogglePause() {
  bool paused;
  {
    MutexLock lock(mu_);
    if (!status_.running) return false;
    paused = !pause_.load();
    pause_ = paused;
    status_.paused = paused;
  }
  if (paused) {
    log("warn", "Paused after current meter.");
  } else {
    log("info", "Resumed batch.");
  }
  return paused;
}

void BatchRunner::RequestStop() {
  MutexLock lock(mu_);
  stop_ = true;
  pause_ = false;
  status_.stopRequested = true;
}

void BatchRunner::Stop() {
  RequestStop();
  log("warn", "Stop requested — halting immediately.");
}

bool BatchRunner::WaitIdle(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (status_.running) {
    if (!idle_.WaitUntil(mu_, end) && status_.running) return false;
  }
  return true;
}

bool BatchRunner::Running() {
  MutexLock lock(mu_);
  return status_.running;
}

RunStatus BatchRunner::CurrentStatus() {
  MutexLock lock(mu_);
  return status_;
}

bool BatchRunner::ClearLastRun() {
  MutexLock lock(mu_);
  if (status_.running) return false;
  status_ = RunStatus{};
  return true;
}

std::chrono::milliseconds BatchRunner::StopBound() {
  MutexLock lock(mu_);
  return stopBound_;
}

void BatchRunner::log(const std::string& level, const std::string& message) {
  if (opts_.log) opts_.log(level, message);
}

bool BatchRunner::stopOrEscape() {
  return stop_ || (opts_.escDown ? opts_.escDown() : escKeyDown());
}

void BatchRunner::haltAt(const WorkRow& row, const std::string& why) {
  MutexLock lock(mu_);
  status_.ended = "halted";
  status_.haltRowID = row.ID;
  status_.endText = Format("Halted at meter %s (row %s, %s row %d): %s", row.Meter, row.ID,
                           row.SheetName, row.ExcelRow, why);
}

// Waits out a pause; false when the run is to stop.
bool BatchRunner::waitWhilePaused() {
  while (pause_ && !stopOrEscape()) opts_.clock->SleepFor(kPausePoll);
  if (!stopOrEscape()) return true;
  const bool esc = !stop_;
  log("warn", "Run stopped by operator (ESC / Stop button).");
  MutexLock lock(mu_);
  status_.ended = esc ? "esc" : "stopped";
  status_.endText =
      Format("%s after %d of %d rows", esc ? "Ended by ESC" : "Stopped by the operator",
             status_.progressDone, status_.progressTot);
  return false;
}

void BatchRunner::runTask(const RunPlan& plan) {
  const auto started = opts_.clock->Now();
  runId_ = Format("%s %s", opts_.audit ? opts_.audit->MachineName() : std::string(),
                  LocalDateTime(started));
  if (plan.mode == RunMode::kLive && opts_.exchangeBeforeRun) {
    if (Status st = opts_.exchangeBeforeRun(); !st.ok()) {
      log("warn", Format("Sync before the run failed: %v", st));
    }
  }
  Tally tally;
  bool finished = true;
  for (size_t pos : plan.positions) {
    if (!waitWhilePaused() || runRow(plan, pos, tally) == RowEnd::kHalt) {
      finished = false;
      break;
    }
  }
  if (finished) {
    RunStatus st = CurrentStatus();
    log("ok", Format("Batch finished (%d/%d rows processed).", st.progressDone, st.progressTot));
    MutexLock lock(mu_);
    status_.ended = "finished";
    status_.endText = Format("Finished: %d of %d rows", st.progressDone, st.progressTot);
    // A finished run with holds is not done with: the operator has work.
    if (tally.held == 1) {
      status_.endText += "; 1 row held: check its meter on the host and close the hold";
    } else if (tally.held > 1) {
      status_.endText +=
          Format("; %d rows held: check their meters on the host and close the holds", tally.held);
    }
  }
  finishRun(plan, tally, started);
}

// The row at pos, or nullopt when it is gone or passed over: a live run
// does not key a meter held in doubt.
std::optional<WorkRow> BatchRunner::takeRow(const RunPlan& plan, size_t pos) {
  std::optional<WorkRow> row = opts_.rowAt(pos);
  if (!row) return std::nullopt;
  {
    MutexLock lock(mu_);
    status_.activeRowID = row->ID;
  }
  const bool held = (plan.mode == RunMode::kLive || plan.mode == RunMode::kFillPause) &&
                    opts_.inflight && opts_.inflight->HeldFor(meterKeyOf(*row)).has_value();
  if (!held) return row;
  {
    MutexLock lock(mu_);
    ++status_.progressDone;
    ++status_.skipped;
  }
  log("warn", Format("Passed over %s (%s): held, check the meter on the host and close the hold.",
                     row->Meter, row->Service));
  return std::nullopt;
}

BatchRunner::RowEnd BatchRunner::runRow(const RunPlan& plan, size_t pos, Tally& tally) {
  std::optional<WorkRow> row = takeRow(plan, pos);
  if (!row) return RowEnd::kNext;
  if (!row->FileName.empty()) tally.workbooks.insert(row->FileName);
  tally.months.insert(DeriveRowLimits(*row, plan.settings).month);
  Attempt a;
  a.pos = pos;
  a.row = std::move(*row);
  if (!checkNotDone(plan, a)) {
    recordAndHold(plan, a, tally);
    return decideHalt(plan, a, tally);
  }
  switch (claimMeter(plan, a)) {
    case ClaimEnd::kKey:
      break;
    case ClaimEnd::kRecorded:
      recordAndHold(plan, a, tally);
      return decideHalt(plan, a, tally);
    case ClaimEnd::kHalt:
      recordAndHold(plan, a, tally);
      log("err", Format("Run halted: %s", a.out.Message));
      haltAt(a.row, a.out.Message);
      return RowEnd::kHalt;
  }
  a.leased = opts_.session->Run(rowLease(plan.settings), [&](SessionLease& l) {
    if (!leaseAndReconnect(plan, l, a)) return;
    execute(plan, l, a);
    // The records are written during the row's last pause, which still runs
    // out in full before the session is read again.
    recordAndHold(plan, a, tally);
    SettleAfterRow(a.settleUntil, *opts_.clock);
    TerminalDriver* d = l.Connected() ? l.Driver() : nullptr;
    if (d && d->CanReadScreen()) {
      SessionView v;
      if (d->ReadScreen(&v.screen).ok() && v.screen.Connected) {
        v.parsed = ParseQR417KScreen(v.screen);
        l.SetView(std::move(v));
      }
    }
  });
  if (a.haltScreen) {
    // Nothing of this row was sent: it stays as it was for the next run.
    std::string_view screen = ScreenStateText(*a.haltScreen);
    log("err", Format("Run halted: the line to the host was lost and the new session shows %s, "
                      "not QR417K. Sign on, open QR417K and start the run again.",
                      screen));
    haltAt(a.row, Format("the line to the host was lost; the new session shows %s", screen));
    return RowEnd::kHalt;
  }
  if (!a.leased) {
    a.out = RowOutcome{RowStatus::kError, "Terminal session is busy or closed; nothing was sent",
                       false, false};
  }
  if (!a.recorded) recordAndHold(plan, a, tally);
  releaseClaim(a);
  return decideHalt(plan, a, tally);
}

int64_t MeterClaimTtlMs(const RowSettings& s) {
  const int64_t wait = s.WaitTimeoutMs < 1000 ? 6000 : s.WaitTimeoutMs;
  return wait * kClaimWaitLimits;
}

std::string BeingKeyedMessage(const MeterClaimCheck& c) {
  std::string who = c.machine.empty() ? "another station" : c.machine;
  if (!c.operatorName.empty()) who += " by " + c.operatorName;
  if (c.sinceMs > 0) {
    who +=
        " since " +
        LocalClockTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.sinceMs)));
  }
  return "Being keyed on " + who;
}

// Claims the row's meter before its first key. Another station's live
// claim skips the row; one past its expiry becomes a hold here, as its
// holder may have committed the meter and died; a claim that cannot be
// asked for halts the run with nothing keyed.
BatchRunner::ClaimEnd BatchRunner::claimMeter(const RunPlan& plan, Attempt& a) {
  if (!opts_.claims || (plan.mode != RunMode::kLive && plan.mode != RunMode::kFillPause)) {
    return ClaimEnd::kKey;
  }
  const int64_t ttl = MeterClaimTtlMs(plan.settings);
  MeterClaimCheck c = opts_.claims->Claim(meterKeyOf(a.row), plan.operatorName, runId_, ttl);
  switch (c.kind) {
    case MeterClaimCheck::Kind::kGranted:
      a.claimed = true;
      a.renewAt = opts_.clock->Steady() + std::chrono::milliseconds(ttl / 3);
      return c.withPeers ? afterClaim(plan, a) : ClaimEnd::kKey;
    case MeterClaimCheck::Kind::kHeldElsewhere:
      a.out = RowOutcome{RowStatus::kSkipped, BeingKeyedMessage(c), false, false};
      return ClaimEnd::kRecorded;
    case MeterClaimCheck::Kind::kStale: {
      std::string holder = BeingKeyedMessage(c).substr(std::string("Being keyed on ").size());
      if (!opts_.inflight) {
        a.out = RowOutcome{RowStatus::kError,
                           Format("Not keyed: the claim of %s ran out before its record arrived; "
                                  "check meter %s on the host",
                                  holder, a.row.Meter),
                           false, false};
        return ClaimEnd::kRecorded;
      }
      InFlightRecord r = opts_.inflight->NewRecord(a.row, kHoldStaleClaim);
      r.Holder = holder;
      if (Status st = opts_.inflight->Begin(r); !st.ok()) {
        a.out = RowOutcome{RowStatus::kError, Format("Hold not written, nothing typed: %v", st),
                           false, false};
        return ClaimEnd::kRecorded;
      }
      a.out = RowOutcome{RowStatus::kError, InDoubtRowMessage(r), false, false};
      a.inflight = std::move(r);
      return ClaimEnd::kRecorded;
    }
    case MeterClaimCheck::Kind::kUnreachable:
      break;
  }
  a.out =
      RowOutcome{RowStatus::kError,
                 Format("meter %s not keyed: it could not be claimed: %s", a.row.Meter, c.reason),
                 false, false};
  return ClaimEnd::kHalt;
}

// A station gives a meter's claim up only once its record has reached the
// others, so the records an exchange brings now are those of every station
// that held the claim before: the meter is checked against them before its
// first key.
BatchRunner::ClaimEnd BatchRunner::afterClaim(const RunPlan& plan, Attempt& a) {
  if (!opts_.exchangeAfterClaim) return ClaimEnd::kKey;
  if (Status st = opts_.exchangeAfterClaim(); !st.ok()) {
    a.out = RowOutcome{RowStatus::kError,
                       Format("meter %s not keyed: the trail could not be brought up to date "
                              "after its claim: %v",
                              a.row.Meter, st),
                       false, false};
    releaseClaim(a);
    a.claimed = false;
    return ClaimEnd::kHalt;
  }
  if (checkNotDone(plan, a)) return ClaimEnd::kKey;
  releaseClaim(a);
  a.claimed = false;
  return ClaimEnd::kRecorded;
}

// Renews the row's claim once it is due; a renewal refused is logged (the
// check before the commit Enter stops the row).
void BatchRunner::renewClaim(const RunPlan& plan, Attempt& a) {
  if (!a.claimed || opts_.clock->Steady() < a.renewAt) return;
  const int64_t ttl = MeterClaimTtlMs(plan.settings);
  MeterClaimCheck c = opts_.claims->Claim(meterKeyOf(a.row), plan.operatorName, runId_, ttl);
  if (c.kind == MeterClaimCheck::Kind::kGranted) {
    a.renewAt = opts_.clock->Steady() + std::chrono::milliseconds(ttl / 3);
    return;
  }
  log("warn", Format("[%s] Claim not renewed: %s", a.row.Meter,
                     c.reason.empty() ? BeingKeyedMessage(c) : c.reason));
}

// Gives up the row's claim, unless the row is held: a held meter keeps its
// claim until the hold is closed. A commit's claim goes once its record has
// reached the other stations.
void BatchRunner::releaseClaim(const Attempt& a) {
  if (!a.claimed || a.heldInDoubt || a.awaitingEnter) return;
  const bool shared =
      a.entry.has_value() && (a.out.CommitSent || a.out.Status == RowStatus::kUpdated);
  if (Status st = opts_.claims->Release(meterKeyOf(a.row), shared); !st.ok()) {
    log("warn", Format("[%s] Claim kept until it runs out: %v", a.row.Meter, st));
  }
}

// The done check right before a row's first key: a meter the audit trail
// has as updated (by this run's earlier rows too, whose records are indexed
// as they are written) ends the row SKIPPED, naming the update. False when
// the row is not to be entered.
bool BatchRunner::checkNotDone(const RunPlan& plan, Attempt& a) {
  if (plan.mode == RunMode::kDryRun || !opts_.audit) return true;
  auto done = opts_.audit->IsDone(a.row.Key, meterKeyOf(a.row));
  if (!done) return true;
  a.out = RowOutcome{RowStatus::kSkipped, AlreadyUpdatedMessage(*done, opts_.audit->MachineName()),
                     false, false};
  return false;
}

// A fill-pause row is held from before its first key: once the values are
// on the screen the operator's Enter may commit them at any moment. False
// when the hold cannot be written (a.out says why; nothing was sent).
bool BatchRunner::holdForEnter(const RunPlan& plan, Attempt& a) {
  if (plan.mode != RunMode::kFillPause || !opts_.inflight) return true;
  InFlightRecord r = opts_.inflight->NewRecord(a.row, kHoldAwaitingEnter);
  if (Status st = opts_.inflight->Begin(r); !st.ok()) {
    a.out = RowOutcome{RowStatus::kError, Format("Hold not written, nothing typed: %v", st), false,
                       false};
    return false;
  }
  a.inflight = std::move(r);
  return true;
}

// A line lost during an earlier row (the host hung up, the driver closed)
// leaves a driver whose reads fail: it is closed and connected once more, as
// a screen refresh does. A session that reads fine is left alone, and a stop
// asked for meanwhile ends the row at its first abort point without a
// reconnect. False when the row is not to be entered: the reconnect failed
// (a.out says why) or left the session off QR417K (a.haltScreen).
bool BatchRunner::leaseAndReconnect(const RunPlan& plan, SessionLease& l, Attempt& a) {
  if (plan.mode == RunMode::kDryRun || stop_) return true;
  if (l.Connected()) {
    TerminalDriver* d = l.Driver();
    if (!d->CanReadScreen()) return true;
    ScreenSnapshot probe;
    if (d->ReadScreen(&probe).ok() && probe.Connected) return true;
    l.Disconnect();
  }
  if (Status st = l.RefreshScreen(); !st.ok()) {
    a.out = RowOutcome{RowStatus::kError, Format("Reconnect after a lost line failed: %v", st),
                       false, false};
    return false;
  }
  SessionView v = l.View();
  log("warn", Format("Reconnected to the host after a lost line (Screen: %s).",
                     ScreenStateText(v.parsed.State)));
  if (!v.parsed.IsQR417K) {
    a.haltScreen = v.parsed.State;
    return false;
  }
  return true;
}

// Enters the row; in a live run the in-flight record is written before the
// commit Enter.
void BatchRunner::execute(const RunPlan& plan, SessionLease& l, Attempt& a) {
  RowHooks hooks;
  hooks.clock = opts_.clock;
  hooks.escDown = opts_.escDown;
  hooks.stopRequested = [this] { return stop_.load(); };
  const std::string meter = a.row.Meter;
  hooks.progress = [this, meter, &plan, &a](const std::string& line) {
    log("info", Format("[%s] %s", meter, line));
    renewClaim(plan, a);
  };
  if (plan.mode == RunMode::kLive && (opts_.inflight || opts_.audit || opts_.claims)) {
    hooks.beforeCommit = [this, &plan, &a] {
      // Records merged while the row was entered count: a meter another
      // station updated meanwhile is not committed again.
      if (opts_.audit) {
        if (auto done = opts_.audit->IsDone(a.row.Key, meterKeyOf(a.row))) {
          a.doneBeforeCommit = std::move(*done);
          return Error("the meter was updated meanwhile");
        }
      }
      if (a.claimed) {
        a.renewAt = {};
        renewClaim(plan, a);
        if (opts_.clock->Steady() >= a.renewAt) return Error("the meter's claim was not renewed");
      }
      if (!opts_.inflight) return Status::OK();
      InFlightRecord r = opts_.inflight->NewRecord(a.row);
      TARVO_RETURN_IF_ERROR(opts_.inflight->Begin(r));
      a.inflight = std::move(r);
      return Status::OK();
    };
  }
  hooks.settleUntil = &a.settleUntil;
  if (!holdForEnter(plan, a)) return;
  TerminalDriver* d = l.Connected() ? l.Driver() : nullptr;
  a.out = ExecuteQR417KRow(d, a.row, plan.settings, plan.mode, hooks);
  if (a.doneBeforeCommit && !a.out.CommitSent) {
    a.out = RowOutcome{RowStatus::kSkipped,
                       AlreadyUpdatedMessage(*a.doneBeforeCommit, opts_.audit->MachineName()),
                       false, false};
  }
}

// Records a live attempt in the audit trail and closes its in-flight record
// once the outcome is known there; a commit whose answer nobody saw, or whose
// record could not be written, stays held in doubt, and a row left filled
// for the operator's Enter stays held and watched. Then writes the result
// into the queue and logs it. A row whose audit record failed never shows
// UPDATED.
void BatchRunner::recordAndHold(const RunPlan& plan, Attempt& a, Tally& tally) {
  a.recorded = true;
  RowOutcome out = a.out;
  std::optional<AuditEntry> entry;
  if (plan.mode == RunMode::kLive && opts_.audit && isAudited(out.Status)) {
    auto e = opts_.audit->Append(a.row, out.Status, out.Message, plan.operatorName);
    if (e.ok()) {
      entry = std::move(*e);
    } else {
      a.auditError = e.status();
      if (opts_.auditFailed) opts_.auditFailed(a.auditError);
    }
  }
  const bool awaitingEnter = a.inflight && out.Status == RowStatus::kReadyConfirm;
  const bool staleClaim = a.inflight && a.inflight->Kind == kHoldStaleClaim;
  const bool holdInDoubt = a.inflight && !awaitingEnter &&
                           (staleClaim || out.InDoubt || (out.CommitSent && !a.auditError.ok()));
  a.heldInDoubt = holdInDoubt;
  a.awaitingEnter = awaitingEnter;
  a.entry = entry;
  if (!a.auditError.ok() && out.Status == RowStatus::kUpdated) {
    out.Status = RowStatus::kError;
    out.Message = Format("The host confirmed the update, but its audit record was not written: %v",
                         a.auditError);
    if (holdInDoubt) out.Message += ". " + InDoubtRowMessage(*a.inflight);
  }
  Status clearError;
  if (a.inflight && !holdInDoubt && !awaitingEnter)
    clearError = opts_.inflight->Clear(a.inflight->ID);
  if (awaitingEnter && opts_.confirm) opts_.confirm->Arm(*a.inflight);
  if (entry && opts_.queueEntry) opts_.queueEntry(*entry);

  if (opts_.recordRow) {
    opts_.recordRow(a.pos,
                    RowResult{out.Status, out.Message,
                              out.Status == RowStatus::kUpdated || holdInDoubt || awaitingEnter});
  }
  if (out.Status == RowStatus::kUpdated) ++tally.updated;
  if (out.Status == RowStatus::kSkipped) ++tally.skipped;
  if (out.Status == RowStatus::kError) ++tally.errors;
  tally.inDoubtStreak = holdInDoubt && !staleClaim ? tally.inDoubtStreak + 1 : 0;
  if (holdInDoubt) ++tally.held;
  {
    MutexLock lock(mu_);
    ++status_.progressDone;
    if (out.Status == RowStatus::kSkipped) {
      ++status_.skipped;
    } else if (out.Status == RowStatus::kError) {
      ++status_.errors;
    } else {
      ++status_.updated;
    }
  }
  log(levelFor(out.Status),
      Format("%s %s (%s): %s", RowStatusText(out.Status), a.row.Meter, a.row.Service, out.Message));
  if (!clearError.ok()) log("warn", clearError.message());
}

// The run ends on a session it could not use, on an attempt it could not
// record, and on an error with Stop-on-Error.
BatchRunner::RowEnd BatchRunner::decideHalt(const RunPlan& plan, const Attempt& a,
                                            const Tally& tally) {
  if (!a.leased) {
    log("err", "Run halted: the terminal session could not be used.");
    haltAt(a.row, "the terminal session could not be used");
    return RowEnd::kHalt;
  }
  if (!a.auditError.ok()) {
    log("err", Format("Audit record of %s %s (%s) not written: %v. Run halted.", a.row.ID,
                      a.row.Meter, a.row.Service, a.auditError));
    haltAt(a.row, Format("its audit record was not written: %v", a.auditError));
    return RowEnd::kHalt;
  }
  if (tally.inDoubtStreak >= kInDoubtHaltStreak) {
    log("err", Format("Run halted: %d rows in a row ended in doubt, the last %s (%s). Check "
                      "those meters and the line to the host before starting again.",
                      tally.inDoubtStreak, a.row.Meter, a.row.Service));
    haltAt(a.row, Format("%d rows in a row ended in doubt", tally.inDoubtStreak));
    return RowEnd::kHalt;
  }
  if (a.out.Status == RowStatus::kError && plan.stopOnError) {
    // A halted run is over: the next step is a new run.
    log("err", Format("Halted batch on error (Stop-on-Error enabled) at %s %s. Check the terminal "
                      "screen, correct or deselect the row, then start a new run.",
                      a.row.ID, a.row.Meter));
    haltAt(a.row, a.out.Message);
    return RowEnd::kHalt;
  }
  return RowEnd::kNext;
}

void BatchRunner::finishRun(const RunPlan& plan, const Tally& tally,
                            std::chrono::system_clock::time_point started) {
  if (plan.mode == RunMode::kLive && opts_.audit && tally.total() > 0) {
    BatchRun run;
    run.StartedAt = LocalDateTime(started);
    run.FinishedAt = LocalDateTime(opts_.clock->Now());
    run.Operator = plan.operatorName;
    run.Mode = std::string(RunModeText(plan.mode));
    // The months the rows were keyed under; the settings month without rows.
    for (const std::string& m : tally.months) {
      if (!run.Month.empty()) run.Month += ", ";
      run.Month += m;
    }
    if (run.Month.empty()) run.Month = plan.settings.Month;
    run.TotalRows = tally.total();
    run.UpdatedCount = tally.updated;
    run.SkippedCount = tally.skipped;
    run.ErrorCount = tally.errors;
    for (const std::string& name : tally.workbooks) {
      if (!run.Workbooks.empty()) run.Workbooks += ", ";
      run.Workbooks += name;
    }
    run.CreatedAt = UnixMillis(started);
    run.Ended = CurrentStatus().endText;
    auto stored = opts_.audit->AppendRun(run);
    if (stored.ok()) {
      if (opts_.queueRun) opts_.queueRun(*stored);
    } else {
      log("err", Format(kRecordNotSavedLogFormat, stored.message()));
    }
  }
  if (opts_.inflight) {
    if (Status st = opts_.inflight->Compact(); !st.ok()) log("warn", st.message());
  }
  MutexLock lock(mu_);
  status_.running = false;
  status_.paused = false;
  status_.activeRowID.clear();
  idle_.NotifyAll();
}

}  // namespace tarvo
