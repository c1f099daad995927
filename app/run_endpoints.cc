// The run endpoints over the batch runner, and the rows held from keying.
#include "app/run_endpoints.h"

#include <httplib.h>

#include <set>

#include "app/hold_endpoints.h"
#include "app/request_body.h"
#include "app/router.h"
#include "app/terminal_endpoints.h"
#include "automation/batch_runner.h"
#include "automation/inflight_log.h"
#include "automation/row_execution.h"
#include "base/text.h"

namespace tarvo {
namespace {

// Checking, marking and releasing a hold all use this key, so rows with the same service, meter
// and month share one hold.
std::string meterKeyOf(const WorkRow& row) {
  return makeMeterKey(row.Service, row.Meter, row.Month);
}

// The rows a start takes, in list order.
std::vector<size_t> chooseRows(AppState& s, RunMode mode, const std::string& rowId) {
  return s.queue.ChooseForRun(mode, rowId, s.settings.Get().SkipAlreadyDone,
                              [&s](const WorkRow& r) { return rowInDoubt(s, r); });
}

RunStartOutcome refuse(RunStartRefusal why, std::string error) {
  return RunStartOutcome{0, why, std::move(error)};
}

}  // namespace

RowSettings RowSettingsFrom(const RunConfig& c) {
  RowSettings r;
  r.Month = c.Month;
  r.StepDelayMs = c.StepDelayMs;
  r.WaitTimeoutMs = c.WaitTimeoutMs;
  r.FieldExitKey = c.FieldExitKey;
  r.ClearBlankReason = c.ClearBlankReason;
  return r;
}

RunStartOutcome StartRun(AppState& s, const std::string& modeText, const std::string& rowId,
                         bool acknowledgeTrail) {
  std::optional<RunMode> parsedMode = ParseRunMode(modeText);
  if (!parsedMode) return refuse(RunStartRefusal::kBadRequest, "invalid mode");
  const RunMode mode = *parsedMode;
  // Without the whole trail the done index cannot keep a meter from being
  // keyed twice: only a dry run may go on.
  if (Status load = s.audit ? s.audit->LoadError() : Status::OK();
      !load.ok() && mode != RunMode::kDryRun) {
    std::string why = Format(kAuditUnreadRunRefusal, load);
    s.addLog("err", "Cannot start %s: %s", modeText, why);
    return refuse(RunStartRefusal::kConflict, why);
  }
  // Records the load skipped may be meters already updated: a start that
  // keys values first has the operator acknowledge them, once.
  if (mode != RunMode::kDryRun) {
    MutexLock lock(s.mu);
    // A meter done in a trail that is not open would read as pending.
    if (Status folder = s.dataFolder.CheckKeyingStart(); !folder.ok()) {
      s.addLog("warn", "Cannot start %s: %v", modeText, folder);
      return refuse(RunStartRefusal::kConflict, folder.message());
    }
    if (Status trail = s.trailNotice.CheckKeyingStart(acknowledgeTrail); !trail.ok()) {
      s.addLog("warn", "Cannot start %s: %v", modeText, trail);
      return refuse(RunStartRefusal::kConflict, trail.message());
    }
  }
  // A live row whose record cannot be written would leave its meter keyable
  // again: a trail that takes no writes refuses the run before any key.
  if (mode == RunMode::kLive) {
    if (Status st = checkTrailWritable(s); !st.ok()) {
      s.addLog("err", "Cannot start %s: %v", modeText, st);
      return refuse(RunStartRefusal::kConflict, st.message());
    }
  }
  {
    MutexLock lock(s.mu);
    if (s.runner->Running()) {
      return refuse(RunStartRefusal::kConflict, "A run is already in progress");
    }
    if (chooseRows(s, mode, rowId).empty()) {
      return refuse(RunStartRefusal::kBadRequest, "No eligible selected rows to run");
    }
  }
  if (mode != RunMode::kDryRun) {
    Status st;
    LeaseOptions o;
    o.busyWait = kSessionActionBusyWait;
    if (!s.session->Run(o, [&st](SessionLease& l) { st = l.EnsureConnected(); })) {
      st = Status::Error("terminal session is busy");
    }
    if (!st.ok()) {
      s.addLog("err", "Cannot start %s: %v", modeText, st);
      return refuse(RunStartRefusal::kBadRequest, st.message());
    }
  }
  // Chosen again: the queue may have changed during the connect. Under both
  // locks neither a settings change nor a queue rebuild can come between the
  // choice and the start.
  MutexLock change(s.settingsChangeMu);
  MutexLock lock(s.mu);
  if (s.runner->Running()) {
    return refuse(RunStartRefusal::kConflict, "A run is already in progress");
  }
  RunPlan plan;
  plan.positions = chooseRows(s, mode, rowId);
  if (plan.positions.empty()) {
    return refuse(RunStartRefusal::kBadRequest, "No eligible selected rows to run");
  }
  const RunConfig config = s.settings.Get();
  plan.mode = mode;
  plan.settings = RowSettingsFrom(config);
  plan.stopOnError = config.StopOnError;
  plan.operatorName = s.currentOperator;
  const size_t queued = plan.positions.size();
  const std::vector<size_t> taken = plan.positions;
  // The months the rows are keyed under: each row's own.
  std::set<std::string> months = s.queue.MonthsOf(taken, RowSettingsFrom(config));
  std::string shownMonths;
  for (const std::string& m : months) shownMonths += (shownMonths.empty() ? "" : ", ") + m;
  // Logged before the task can log anything.
  s.addLog("info",
           "Starting %s run on %d row(s) [Driver=%s, Month=%s] — Press ESC anytime to abort",
           modeText, queued, config.DriverMode, shownMonths);
  // A live run's rows lose the marks of an earlier dry run: they are not
  // done. Before the start, so that the task reads none of them marked; no
  // other start can come between (mu is held and no run is active).
  if (mode == RunMode::kLive) s.queue.ForgetDryRunMarks(taken);
  if (Status st = s.runner->Start(std::move(plan)); !st.ok()) {
    return refuse(RunStartRefusal::kConflict, st.message());
  }
  return RunStartOutcome{queued, RunStartRefusal::kNone, ""};
}

void handleRunStart(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  std::string mode = typedMember<std::string>(*j, "mode", &bad).value_or("");
  std::string rowId = typedMember<std::string>(*j, "rowId", &bad).value_or("");
  bool acknowledgeTrail = typedMember<bool>(*j, kAcknowledgeTrailMember, &bad).value_or(false);
  if (!bad.ok()) return writeError(res, 400, bad.message());
  RunStartOutcome out = StartRun(s, mode, rowId, acknowledgeTrail);
  switch (out.refused) {
    case RunStartRefusal::kBadRequest:
      return writeError(res, 400, out.error);
    case RunStartRefusal::kConflict:
      return writeError(res, 409, out.error);
    case RunStartRefusal::kNone:
      break;
  }
  writeJSON(res, 200, Json{{"ok", true}, {"queued", out.queued}});
}

void handleRunPause(AppState& s, const httplib::Request&, httplib::Response& res) {
  const bool paused = s.runner->TogglePause();
  writeJSON(res, 200, Json{{"ok", true}, {"paused", paused}});
}

void handleRunStop(AppState& s, const httplib::Request&, httplib::Response& res) {
  s.runner->Stop();
  writeJSON(res, 200, Json{{"ok", true}});
}

bool rowInDoubt(const AppState& s, const WorkRow& row) {
  return s.inflight && s.inflight->HeldFor(meterKeyOf(row)).has_value();
}

void markInDoubtRows(AppState& s) {
  if (s.inflight) s.queue.MarkHeldRows(*s.inflight);
}

}  // namespace tarvo
