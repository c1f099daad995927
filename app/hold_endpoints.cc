// Holds an operator closes, the watch over the operator's own Enter, and
// the audit trail's write check.
#include "app/hold_endpoints.h"

#include <httplib.h>

#include "app/request_body.h"
#include "app/router.h"
#include "app/run_endpoints.h"
#include "automation/row_execution.h"
#include "base/files.h"
#include "base/text.h"
#include "ingest/cleaning.h"
#include "platform/files.h"
#include "sync/sync_manager.h"

namespace tarvo {
namespace {

// Probe file that checkTrailWritable writes in the audit trail's directory and then removes.
constexpr char kWriteCheckFileName[] = ".tarvo_write_check";

// The row an audit record of a hold is written for.
WorkRow rowOf(const InFlightRecord& r, const std::string& reading) {
  WorkRow w;
  w.Key = r.Key;
  w.FileName = r.FileName;
  w.SheetName = r.SheetName;
  w.ExcelRow = r.ExcelRow;
  w.Service = r.Service;
  w.Meter = r.Meter;
  w.Month = r.Month;
  // The reading comes from the caller, not from r.NewReading, since the host may show another
  // value than the one held: with 120 held and 125 found on the host, the audit row says 125.
  w.NewReading = reading;
  w.Reason = r.Reason;
  return w;
}

// Audits the hold's meter UPDATED, hands the record on and closes every
// open record of the meter; then marks its queue rows done.
Status auditHoldUpdated(AppState& s, const InFlightRecord& r, const std::string& reading,
                        const std::string& message) EXCLUDES(s.mu) {
  // The operator's name is copied under s.mu and the lock dropped before the append, so the rest
  // of this function runs without it.
  std::string op;
  {
    MutexLock lock(s.mu);
    op = s.currentOperator;
  }
  // The append comes first because all that follows relies on it: if it fails, the open records
  // and queue rows are still untouched, and both callers report the meter as still held.
  auto e = s.audit->Append(rowOf(r, reading), RowStatus::kUpdated, message, op);
  if (!e.ok()) return e.status();
  if (s.sync) s.sync->QueueEntry(*e);
  // Keeps the first failure but goes on clearing. Records match by MeterKey, not ID, so a meter
  // with two open records has both closed.
  Status cleared;
  for (const InFlightRecord& open : s.inflight->OpenRecords()) {
    if (open.MeterKey != r.MeterKey) continue;
    if (Status st = s.inflight->Clear(open.ID); !st.ok() && cleared.ok()) cleared = st;
  }
  s.queue.MarkMeterUpdated(r.MeterKey, message);
  // A failed clear is only logged, since the update is already in the audit trail. A record left
  // open this way is cleared by reportHoldsAtStart, which finds that update.
  if (!cleared.ok()) s.addLog("warn", "%v", cleared);
  return Status::OK();
}

Json holdToJson(const InFlightRecord& r) {
  Json j = InFlightRecordToJson(r);
  j["message"] = InDoubtRowMessage(r);
  return j;
}

}  // namespace

// Ends the watch's work on one filled record. Every kind other than kLeft is taken as a confirmed
// save and audited as UPDATED, so a new ConfirmEvent kind needs its own branch before that point.
void closeWatchedHold(AppState& s, const ConfirmEvent& ev) {
  const InFlightRecord& r = ev.record;
  if (ev.kind == ConfirmEvent::Kind::kLeft) {
    s.addLog("warn",
             "Meter %s (%s) filled for the operator's Enter: %s. It stays held until closed as "
             "found on the host or not on the host.",
             r.Meter, r.Service, ev.why);
    markInDoubtRows(s);
    return;
  }
  std::string message = Format(
      "Confirmed by the operator's Enter: the host showed Data updated right after the filled "
      "record (NR=%s, Reason=%q)",
      r.NewReading, r.Reason);
  if (Status st = auditHoldUpdated(s, r, r.NewReading, message); !st.ok()) {
    s.addLog("err",
             "Meter %s (%s) was saved by the operator's Enter, but its audit record was not "
             "written: %v. It stays held.",
             r.Meter, r.Service, st);
    // Returning here also skips the claim's release below, so the claim stays as long as the hold
    // does.
    return;
  }
  s.addLog("ok", "UPDATED %s (%s): %s", r.Meter, r.Service, message);
  // The row's claim goes once its record has reached the other stations;
  // the exchange runs on the sync task, not on the terminal session.
  if (s.sync) s.sync->ReleaseAfterSharing(r.MeterKey, s.audit->MachineName());
}

// Turns audit entries that lost their status into in-doubt holds, so that a meter which may have
// been updated is not taken as free to key.
void holdMetersOfUnreadStatuses(AppState& s) {
  if (!s.inflight || !s.audit) return;
  int held = 0;
  for (const AuditEntry& e : s.audit->DamagedWithoutStatus()) {
    // Skips meters the trail shows as done and meters already held. As this is asked anew for each
    // entry, two damaged entries of one meter lead to one hold once the first has begun.
    if (s.audit->IsDone(e.Key, e.MeterKey) || s.inflight->HeldFor(e.MeterKey)) continue;
    WorkRow w;
    w.Key = e.Key;
    w.FileName = e.FileName;
    w.SheetName = e.SheetName;
    w.ExcelRow = e.ExcelRow;
    w.Service = e.Service;
    w.Meter = e.Meter;
    w.Month = e.Month;
    w.NewReading = e.NewReading;
    w.Reason = e.Reason;
    if (Status st = s.inflight->Begin(s.inflight->NewRecord(w, kHoldInDoubt)); !st.ok()) {
      s.addLog("err", "Meter %s (%s) of a damaged audit record not held: %v", e.Meter, e.Service,
               st);
      // One meter that cannot be held does not stop the others, and it is left out of the count
      // reported below.
      continue;
    }
    ++held;
  }
  if (held > 0) {
    s.addLog("warn",
             "%d meter(s) named by damaged audit records whose status cannot be read are held in "
             "doubt: each may have been updated.",
             held);
  }
}

void reportHoldsAtStart(AppState& s) {
  if (!s.inflight || !s.audit) return;
  if (s.inflight->DroppedTornTail()) {
    s.addLog("warn", "In-flight record %s: dropped a torn last line (its write never returned).",
             s.inflight->Path());
  }
  if (TrailFileDamage d = s.inflight->Damage(); d.damaged > 0) {
    std::string lines;
    for (size_t line : d.lines) lines += (lines.empty() ? "" : ", ") + std::to_string(line);
    // The list of line numbers can be shorter than the damage count. With 7 damaged lines and 3
    // and 9 listed, the text reads "3, 9 and 5 more".
    if (static_cast<size_t>(d.damaged) > d.lines.size()) {
      lines += Format(" and %d more", d.damaged - static_cast<int>(d.lines.size()));
    }
    s.addLog("warn",
             "In-flight record %s: %d damaged line(s) at line %s: %d kept as holds in doubt for "
             "the meter they name, %d skipped.",
             d.path, d.damaged, lines, d.kept, d.skipped());
  }
  int inDoubt = 0, awaiting = 0;
  for (const InFlightRecord& r : s.inflight->OpenRecords()) {
    auto done = s.audit->IsDone(r.Key, r.MeterKey);
    // Only an update at least as new as the hold settles it. For a hold made at 10:00, an update
    // of 10:05 clears it, while one of 09:00 belongs to earlier work and leaves it open.
    if (done && done->CreatedAt >= r.CreatedAt) {
      (void)s.inflight->Clear(r.ID);  // its update reached the audit trail
      continue;
    }
    // Any kind but kHoldAwaitingEnter counts as in doubt.
    ++(r.Kind == kHoldAwaitingEnter ? awaiting : inDoubt);
  }
  if (inDoubt + awaiting > 0) {
    s.addLog("err",
             "%d meter hold(s) open: %d in doubt after a crash or a lost answer, %d filled for "
             "the operator's Enter. Check each meter on the host and close its hold as found on "
             "the host or not on the host.",
             inDoubt + awaiting, inDoubt, awaiting);
  }
  // Comes after the loop so that the records it cleared are already closed when the file is
  // compacted. A failure is logged and does not stop the start.
  if (Status st = s.inflight->Compact(); !st.ok()) s.addLog("warn", "%v", st);
}

Status checkTrailWritable(AppState& s) {
  if (!s.audit) return Status::OK();
  // Tests in two steps: an empty append tries the trail file itself without changing its content,
  // then a few real bytes go to a probe file beside it, since an empty append does not show that
  // data can be stored.
  Status st = platform::AppendFileSynced(s.audit->Path(), "");
  if (st.ok()) {
    std::string probe = JoinPath(s.audit->Dir(), kWriteCheckFileName);
    st = platform::AppendFileSynced(probe, "check\n");
    (void)platform::RemoveFile(probe);
  }
  if (!st.ok()) st = st.Wrap("audit trail not writable");
  MutexLock lock(s.mu);
  // Each check replaces the last result, so a success clears an earlier error; an empty string
  // means writable. The lock is taken only after the file work.
  s.trailWriteError = st.ok() ? std::string() : st.message();
  return st;
}

void handleHolds(AppState& s, const httplib::Request&, httplib::Response& res) {
  Json list = Json::array();
  if (s.inflight) {
    for (const InFlightRecord& r : s.inflight->OpenRecords()) list.push_back(holdToJson(r));
  }
  writeJSON(res, 200, Json{{"holds", std::move(list)}});
}

// Closes a hold on the operator's word. Input is checked in full before anything changes; "found"
// audits the meter as updated, "not_found" makes it ready to key again.
void handleHoldClose(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  // The four reads share one status, tested after the last. A member without a value becomes "":
  // an empty outcome is refused below, an empty meterKey is looked up from rowId.
  std::string meterKey = typedMember<std::string>(*j, "meterKey", &bad).value_or("");
  std::string rowId = typedMember<std::string>(*j, "rowId", &bad).value_or("");
  std::string outcome = typedMember<std::string>(*j, "outcome", &bad).value_or("");
  std::string reading = typedMember<std::string>(*j, "reading", &bad).value_or("");
  if (!bad.ok()) return writeError(res, 400, bad.message());
  if (outcome != "found" && outcome != "not_found") {
    return writeError(res, 400, "outcome: must be \"found\" or \"not_found\"");
  }
  std::string hostReading;
  if (outcome == "found") {
    // The reading is parsed only for "found"; with "not_found" it is ignored. The cleaned value,
    // not the typed text, goes into the audit record.
    auto cleaned = parseCleanReading(TrimSpace(reading));
    if (!cleaned) {
      return writeError(
          res, 400,
          Format("reading: %q is not a reading; type the reading the host shows", reading));
    }
    hostReading = *cleaned;
  }
  if (!s.inflight) return writeError(res, 404, "no hold for this meter");
  std::string op;
  {
    // This lock must end before the hold is closed, because auditHoldUpdated takes s.mu itself.
    MutexLock lock(s.mu);
    if (s.runner->Running()) return writeError(res, 409, "Stop active run first");
    op = s.currentOperator;
    if (meterKey.empty()) meterKey = s.queue.MeterKeyOfRow(rowId);
  }
  auto held = s.inflight->HeldFor(meterKey);
  if (!held) return writeError(res, 404, Format("no hold for meter key %q", meterKey));
  // Drops the watch if it is on this meter, so it does not go on waiting for an Enter on a hold
  // being closed here. A watch on another meter stays.
  if (auto watched = s.confirmWatch.Watched(); watched && watched->MeterKey == meterKey) {
    s.confirmWatch.Forget();
  }
  if (outcome == "found") {
    std::string message =
        Format("Found on the host by %s: the host shows reading %s (held value %s, held since %s)",
               NonEmpty(op, "operator"), hostReading, held->NewReading, held->At);
    if (Status st = auditHoldUpdated(s, *held, hostReading, message); !st.ok()) {
      s.addLog("err", "Hold of meter %s not closed: %v", held->Meter, st);
      return writeError(res, 500, Format("hold not closed: %v", st));
    }
    s.addLog("ok", "UPDATED %s (%s): %s", held->Meter, held->Service, message);
  } else {
    // No audit record is written on this path, as nothing was updated; the rows become ready only
    // after the release has succeeded.
    auto released = s.inflight->Release(meterKey);
    if (!released.ok()) {
      s.addLog("err", "Hold of meter %s not closed: %v", held->Meter, released.status());
      return writeError(res, 500, Format("hold not closed: %v", released.status()));
    }
    std::string message =
        Format("Hold closed by %s: not on the host; ready to key", NonEmpty(op, "operator"));
    s.queue.MarkMeterReady(meterKey, message);
    s.addLog("warn", "Meter %s (%s): %s.", held->Meter, held->Service, message);
  }
  // The meter's claim, this station's or a stale one of another, goes with
  // the hold, once a record found on the host has been shared.
  if (s.sync) {
    // For "found" the claim goes only if the sync succeeded, so other stations can learn of the
    // update before the meter is free. A failure here is a warning; the hold is closed and the
    // answer is still 200.
    Status st = outcome == "found" ? s.sync->SyncNow() : Status::OK();
    if (st.ok()) st = s.sync->ReleaseMeter(meterKey, "");
    if (!st.ok()) s.addLog("warn", "Claim of meter %s not released: %v", held->Meter, st);
  }
  writeJSONText(res, 200, s.snapshotText());
}

}  // namespace tarvo
