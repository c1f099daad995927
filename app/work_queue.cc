// The work queue's rebuild, the operator's edits, a run's results and the
// marks of holds, each under the queue's own lock.
#include "app/work_queue.h"

#include <algorithm>
#include <map>

#include "automation/row_execution.h"
#include "base/format.h"
#include "base/text.h"

namespace tarvo {
namespace {

// Built on demand from the row's current fields, so an edit of the service, meter or month changes
// which audit entries, holds and sibling rows match it.
std::string meterKeyOf(const WorkRow& row) {
  return makeMeterKey(row.Service, row.Meter, row.Month);
}

// Appends with "; " so that a warning from parsing or from an edit survives a later one.
void addWarning(WorkRow& r, const std::string& text) {
  r.Warning = r.Warning.empty() ? text : r.Warning + "; " + text;
}

// A row the audit trail knows as done: ALREADY_DONE, unselected, saying
// where and when.
void markDone(WorkRow& row, const AuditEntry& done, AuditStore& audit,
              std::string_view sharedFrom) {
  // The status set here also takes the row out of the shared-meter check and the hold marking,
  // which both pass over kAlreadyDone.
  row.Status = RowStatus::kAlreadyDone;
  row.Selected = false;
  std::string message;
  // Tested before the machine name, so an entry that came through the service is worded with its
  // source even if the next branch would match it as well.
  if (audit.FromServiceAsOwn(done)) {
    message = Format("Updated on %s (from the %s) by %s (%s)", done.MachineName, sharedFrom,
                     NonEmpty(done.Operator, "operator"), done.Timestamp);
  } else if (!done.MachineName.empty() && done.MachineName != audit.MachineName()) {
    message = Format("Updated on %s by %s (%s)", done.MachineName,
                     NonEmpty(done.Operator, "operator"), done.Timestamp);
  } else {
    message = Format("Previously updated on %s", done.Timestamp);
  }
  // Only an entry with status kUpdated is compared. If the trail has 120 and the workbook 125, the
  // message gains "; keyed with reading 120; this workbook has 125", so the operator sees that the
  // new value was not keyed.
  if (done.Status == RowStatus::kUpdated && done.NewReading != row.NewReading) {
    message +=
        Format("; keyed with reading %s; this workbook has %s", done.NewReading, row.NewReading);
  }
  if (!row.Message.empty()) message += "; " + row.Message;
  row.Message = std::move(message);
}

}  // namespace

bool WorkQueue::HasWorkbooks() {
  MutexLock lock(mu_);
  return !c_.workbooks.empty();
}

size_t WorkQueue::RowCount() {
  MutexLock lock(mu_);
  return c_.rows ? c_.rows->size() : 0;
}

size_t WorkQueue::SkippedCount() {
  MutexLock lock(mu_);
  return c_.skipped ? c_.skipped->size() : 0;
}

std::set<std::string> WorkQueue::FileNames() {
  MutexLock lock(mu_);
  std::set<std::string> names;
  for (const auto& wb : c_.workbooks) names.insert(wb.FileName);
  return names;
}

// A workbook is identified by its FileName alone: a reload replaces the old one in place and keeps
// its position, and of two incoming with one name the later wins. The rows stay as they were until
// Rebuild parses the workbooks again.
void WorkQueue::Merge(std::vector<XlsxWorkbook> incoming) {
  MutexLock lock(mu_);
  for (XlsxWorkbook& wb : incoming) {
    auto same = std::find_if(c_.workbooks.begin(), c_.workbooks.end(),
                             [&](const XlsxWorkbook& w) { return w.FileName == wb.FileName; });
    if (same != c_.workbooks.end()) {
      *same = std::move(wb);
    } else {
      c_.workbooks.push_back(std::move(wb));
    }
  }
}

// An override with all four of these fields empty removes the sheet's entry instead of storing a
// blank one. Like Merge, it takes effect at the next Rebuild.
void WorkQueue::SetOverride(const SheetOverride& ov) {
  MutexLock lock(mu_);
  std::string key = SheetOverrideKey(ov.FileName, ov.SheetName);
  if (!ov.NewReadingCol.empty() || !ov.ReasonCol.empty() || !ov.InterimMeter.empty() ||
      !ov.InterimService.empty()) {
    c_.overrides[key] = ov;
  } else {
    c_.overrides.erase(key);
  }
}

// Leaves the rows absent rather than empty, which the other methods treat as no queue. The
// operator's remembered edits go too, so they cannot return on workbooks loaded later.
void WorkQueue::Clear() {
  MutexLock lock(mu_);
  c_.workbooks.clear();
  c_.rows.reset();
  c_.skipped.reset();
  c_.sheets.reset();
  c_.overrides.clear();
  rowWork_.Clear();
  rebuiltLocked();
}

// Holds the lock from the first step to the last, so no other method sees the queue half built.
// The order matters: old work is saved, rows are parsed, the work is put back, and only then are
// done, shared and held meters marked. A null audit or inflight skips its own marking.
QueueRebuild WorkQueue::Rebuild(const std::string& month, Clock& clock, AuditStore* audit,
                                InFlightLog* inflight, std::string_view sharedFrom) {
  MutexLock lock(mu_);
  QueueRebuild out;
  // Must run before the reset below, since it reads the old rows.
  rowWork_.BeforeRebuild(c_.rows ? &*c_.rows : nullptr);
  // The old queue goes first: a large workbook's rows are never held twice.
  c_.rows.reset();
  c_.skipped.reset();
  c_.sheets.reset();
  ParsedWorkbooks parsed = ParseWorkbooks(c_.workbooks, c_.overrides, month, clock);
  out.month = parsed.Month;
  out.fallbacks = std::move(parsed.Fallbacks);
  // Comes before the audit lookup, which has to use the service and meter as the operator left
  // them.
  out.notes = rowWork_.AfterRebuild(parsed.Rows);
  for (WorkRow& row : parsed.Rows) {
    if (!audit) break;
    if (auto done = audit->IsDone(row.Key, meterKeyOf(row))) {
      markDone(row, *done, *audit, sharedFrom);
    }
  }
  c_.rows = std::move(parsed.Rows);
  // Needs c_.rows in place, because the unticked positions index into it. It follows the audit
  // marking so that a done row does not count as a rival for its meter.
  flagSharedMetersLocked(out.notes.unticked);
  if (inflight) markHeldRowsLocked(*inflight);
  c_.skipped = std::move(parsed.Skipped);
  c_.sheets = std::move(parsed.Profiles);
  // Comes last because it sizes the stamps to the new rows. Until then they still have the old
  // queue's length, which is why rowChangedLocked checks its position while held rows are being
  // marked.
  rebuiltLocked();
  return out;
}

// Call it before Rebuild, as it compares the incoming month with the rows still queued. Only the
// first incoming workbook is asked for its month. An empty result means no single month was found:
// nothing incoming, none detected, or two months in the queue, and only the last case writes
// twoMonths, which must not be null.
std::string WorkQueue::MonthForLoad(const std::vector<XlsxWorkbook>& incoming,
                                    const std::string& settingsMonth, std::string* twoMonths) {
  if (incoming.empty()) return "";
  std::string month = detectWorkbookMonth(incoming.front());
  MutexLock lock(mu_);
  if (month.empty() || !c_.rows) return month;
  for (const WorkRow& r : *c_.rows) {
    if (r.Month == month) continue;
    // Rows of a file that is being reloaded will go, so their old month is no conflict. With
    // a.xlsx queued for May, loading a June a.xlsx returns June, while loading a June b.xlsx
    // reports two months.
    bool replaced = std::any_of(incoming.begin(), incoming.end(),
                                [&](const XlsxWorkbook& w) { return w.FileName == r.FileName; });
    if (replaced) continue;
    *twoMonths = Format(
        "The queue now holds two months: %s and %s (%s); the settings month stays %s, and each "
        "row is keyed under its own workbook's month",
        r.Month, month, incoming.front().FileName, settingsMonth);
    return "";
  }
  return month;
}

void WorkQueue::SetMonth(const std::string& month) {
  MutexLock lock(mu_);
  if (!c_.rows) return;
  for (WorkRow& r : *c_.rows) {
    r.Month = month;
    // The row key includes the month, so it has to be made again here. The ID stays, and with it
    // the handle that EditRow looks up.
    r.Key = MakeRowKey(r.FileName, r.SheetName, r.ExcelRow, r.Service, r.Meter, r.Month);
  }
  allRowsChangedLocked();
}

// Finds the row by ID and applies only the fields the edit carries. Selecting a held row refuses
// the whole edit, so other fields sent with it are dropped too; unselecting one is allowed. On
// refusal, out has the unchanged row. The held test runs under mu_, so it must not call back into
// the queue's locking methods.
WorkQueue::EditOutcome WorkQueue::EditRow(const RowEdit& u, const HeldTest& held, WorkRow* out) {
  MutexLock lock(mu_);
  WorkRow* row = nullptr;
  if (c_.rows) {
    for (size_t i = 0; i < c_.rows->size(); ++i) {
      if ((*c_.rows)[i].ID == u.id) {
        row = &(*c_.rows)[i];
        rowChangedLocked(i);
        break;
      }
    }
  }
  if (!row) return EditOutcome::kNotFound;
  *out = *row;
  // A held meter is taken back only by closing its hold.
  if (u.selected && *u.selected && held && held(*row)) return EditOutcome::kHeld;
  // The edits outlast a rebuild of the queue.
  if (u.service) rowWork_.NoteEdit(*row, EditedField::kService, *u.service);
  // Every NoteEdit runs before the first assignment below, so rowWork_ is handed the row with its
  // values from before this edit.
  if (u.meter) rowWork_.NoteEdit(*row, EditedField::kMeter, *u.meter);
  if (u.newReading) rowWork_.NoteEdit(*row, EditedField::kNewReading, *u.newReading);
  if (u.reason) {
    rowWork_.NoteEdit(*row, EditedField::kReason, u.reason->reason, u.reason->message);
  }
  if (u.selected) row->Selected = *u.selected;
  if (u.service) row->Service = *u.service;
  if (u.meter) row->Meter = *u.meter;
  if (u.newReading) row->NewReading = *u.newReading;
  if (u.reason) {
    // Reason, BlankReason and Warning change together: BlankReason is what a later fill of blank
    // reasons goes by, and an empty reason gets the fixed warning in place of the cleaner's
    // message.
    const CleanedReason& c = *u.reason;
    row->Reason = c.reason;
    row->BlankReason = c.reason.empty();
    row->Warning = c.reason.empty() ? "Blank reason in workbook" : c.message;
  }
  if (u.resetStatus) {
    row->Status = RowStatus::kPending;
    row->Message.clear();
  }
  *out = *row;
  return EditOutcome::kDone;
}

void WorkQueue::Select(RowSelection how, const std::optional<CleanedReason>& fill,
                       const HeldTest& held) {
  MutexLock lock(mu_);
  // An empty held function means that no row counts as held.
  auto isHeld = [&held](const WorkRow& r) { return held && held(r); };
  if (c_.rows) {
    for (WorkRow& r : *c_.rows) {
      switch (how) {
        case RowSelection::kAll:
          // Ignores the status, so done rows are ticked as well; only held ones are left out.
          r.Selected = !isHeld(r);
          break;
        case RowSelection::kNone:
          r.Selected = false;
          break;
        case RowSelection::kPending:
          // Also unticks rows in other states, such as kVerified or kUpdated, because the result
          // is assigned and not just added.
          r.Selected = (r.Status == RowStatus::kPending || r.Status == RowStatus::kError ||
                        r.Status == RowStatus::kSkipped) &&
                       !isHeld(r);
          break;
        case RowSelection::kFillBlankReason:
          // Touches only rows still marked blank and leaves the selection alone. The edit is noted
          // before the row changes, as in EditRow.
          if (fill && r.BlankReason) {
            rowWork_.NoteEdit(r, EditedField::kReason, fill->reason, fill->message);
            r.Reason = fill->reason;
            r.Warning = fill->message;
            r.BlankReason = fill->reason.empty();
          }
          break;
      }
    }
  }
  allRowsChangedLocked();
}

// Returns a copy, so the caller can use the row after the lock is released.
std::optional<WorkRow> WorkQueue::RowAt(size_t pos) {
  MutexLock lock(mu_);
  if (!c_.rows || pos >= c_.rows->size()) return std::nullopt;
  return (*c_.rows)[pos];
}

void WorkQueue::Record(size_t pos, const RowResult& result) {
  MutexLock lock(mu_);
  // A position past the end, for example after Clear, is dropped without an error.
  if (!c_.rows || pos >= c_.rows->size()) return;
  WorkRow& r = (*c_.rows)[pos];
  r.Status = result.Status;
  r.Message = result.Message;
  // A result can untick a row but does not tick one.
  if (result.unselect) r.Selected = false;
  rowChangedLocked(pos);
}

// Returns positions, not rows. They refer to the queue as it stands now, and a Rebuild may put
// other rows there.
std::vector<size_t> WorkQueue::ChooseForRun(RunMode mode, const std::string& rowId,
                                            bool skipAlreadyDone, const HeldTest& held) {
  MutexLock lock(mu_);
  if (!c_.rows) return {};
  return ChooseRunRows(*c_.rows, mode, rowId, skipAlreadyDone, held);
}

std::set<std::string> WorkQueue::MonthsOf(const std::vector<size_t>& positions,
                                          const RowSettings& settings) {
  MutexLock lock(mu_);
  std::set<std::string> months;
  if (!c_.rows) return months;
  for (size_t pos : positions) {
    // Takes the month from DeriveRowLimits with the given settings, not straight from the row.
    if (pos < c_.rows->size()) months.insert(DeriveRowLimits((*c_.rows)[pos], settings).month);
  }
  return months;
}

void WorkQueue::ForgetDryRunMarks(const std::vector<size_t>& positions) {
  MutexLock lock(mu_);
  if (!c_.rows) return;
  for (size_t pos : positions) {
    if (pos >= c_.rows->size()) continue;
    WorkRow& r = (*c_.rows)[pos];
    // Only kVerified goes back to pending, so results such as kUpdated or kError keep their status
    // and message.
    if (r.Status == RowStatus::kVerified) {
      r.Status = RowStatus::kPending;
      r.Message.clear();
      rowChangedLocked(pos);
    }
  }
}

// An empty key means that no row has this ID.
std::string WorkQueue::MeterKeyOfRow(const std::string& rowId) {
  MutexLock lock(mu_);
  std::string key;
  if (!c_.rows) return key;
  for (const WorkRow& r : *c_.rows) {
    if (r.ID == rowId) key = meterKeyOf(r);
  }
  return key;
}

// Marks every row that names the meter, not just the one that was run, so a duplicate in another
// sheet is unticked too.
void WorkQueue::MarkMeterUpdated(const std::string& meterKey, const std::string& message) {
  MutexLock lock(mu_);
  if (!c_.rows) return;
  for (size_t i = 0; i < c_.rows->size(); ++i) {
    WorkRow& row = (*c_.rows)[i];
    if (meterKeyOf(row) != meterKey) continue;
    row.Status = RowStatus::kUpdated;
    row.Message = message;
    row.Selected = false;
    rowChangedLocked(i);
  }
}

void WorkQueue::MarkMeterReady(const std::string& meterKey, const std::string& message) {
  MutexLock lock(mu_);
  if (!c_.rows) return;
  for (size_t i = 0; i < c_.rows->size(); ++i) {
    WorkRow& row = (*c_.rows)[i];
    if (meterKeyOf(row) != meterKey) continue;
    // A finished row keeps its result; reopening it would tick a meter that is already done.
    if (row.Status == RowStatus::kUpdated || row.Status == RowStatus::kAlreadyDone) continue;
    row.Status = RowStatus::kPending;
    row.Message = message;
    row.Selected = true;
    rowChangedLocked(i);
  }
}

void WorkQueue::MarkHeldRows(InFlightLog& inflight) {
  MutexLock lock(mu_);
  markHeldRowsLocked(inflight);
}

void WorkQueue::AllRowsChanged() {
  MutexLock lock(mu_);
  allRowsChangedLocked();
}

void WorkQueue::markHeldRowsLocked(InFlightLog& inflight) {
  if (!c_.rows) return;
  for (size_t i = 0; i < c_.rows->size(); ++i) {
    WorkRow& row = (*c_.rows)[i];
    // The trail's record of a finished meter outranks a hold on it.
    if (row.Status == RowStatus::kAlreadyDone) continue;
    auto r = inflight.HeldFor(meterKeyOf(row));
    if (!r) continue;
    // Only a hold of kind kHoldAwaitingEnter shows as ready to confirm; other kinds show as
    // errors.
    row.Status = r->Kind == kHoldAwaitingEnter ? RowStatus::kReadyConfirm : RowStatus::kError;
    row.Message = InDoubtRowMessage(*r);
    row.Selected = false;
    rowChangedLocked(i);
  }
}

// Rows are grouped by meter key, done ones left out. Groups with different readings may lose their
// selection, while groups with equal readings only get a warning. The stored row pointers stay
// valid because c_.rows is not resized here.
void WorkQueue::flagSharedMetersLocked(const std::vector<size_t>& unticked) {
  std::set<const WorkRow*> operatorUnticked;
  for (size_t pos : unticked) operatorUnticked.insert(&(*c_.rows)[pos]);
  std::map<std::string, std::vector<WorkRow*>> byMeter;
  for (WorkRow& r : *c_.rows) {
    if (r.Status == RowStatus::kAlreadyDone) continue;
    byMeter[meterKeyOf(r)].push_back(&r);
  }
  for (auto& [key, group] : byMeter) {
    if (group.size() < 2) continue;
    bool differ = false;
    std::string readings;
    for (WorkRow* r : group) {
      differ = differ || r->NewReading != group[0]->NewReading;
      readings += Format("%s%s: %s", readings.empty() ? "" : ", ", r->ID, r->NewReading);
    }
    if (differ) {
      size_t left = 0;
      // Counts the rows the operator has not unticked. Of three rows, two unticked leave 1, so the
      // choice stands and selections are kept; one unticked leaves 2, so all three are unselected.
      // The warning is added either way.
      for (WorkRow* r : group) left += operatorUnticked.count(r) ? 0 : 1;
      for (WorkRow* r : group) {
        if (left != 1) r->Selected = false;
        addWarning(*r, Format("Meter %s is named by %d rows with different readings (%s): "
                              "none is keyed until only one of them is selected",
                              r->Meter, group.size(), readings));
      }
      continue;
    }
    const WorkRow& first = *group[0];
    // Starts at 1: the first row carries no warning, and the later ones point to it.
    for (size_t i = 1; i < group.size(); ++i) {
      addWarning(*group[i], Format("Same meter and reading as %s (%s, sheet %s, row %d): skipped "
                                   "once that row is updated",
                                   first.ID, first.FileName, first.SheetName, first.ExcelRow));
    }
  }
}

// Gives the row the new sequence number: with changeSeq at 7, a change to row 2 makes both
// changeSeq and its stamp 8. Rows stamped above a remembered changeSeq have changed since. Call
// with mu_ held.
void WorkQueue::rowChangedLocked(size_t pos) {
  ++stamps_.changeSeq;
  if (pos < stamps_.rowStamps.size()) stamps_.rowStamps[pos] = stamps_.changeSeq;
}

void WorkQueue::allRowsChangedLocked() {
  ++stamps_.changeSeq;
  std::fill(stamps_.rowStamps.begin(), stamps_.rowStamps.end(), stamps_.changeSeq);
}

// A new queueGen tells that positions may now mean other rows, which row stamps alone cannot show.
void WorkQueue::rebuiltLocked() {
  ++stamps_.queueGen;
  ++stamps_.changeSeq;
  stamps_.rowStamps.assign(c_.rows ? c_.rows->size() : 0, stamps_.changeSeq);
}

}  // namespace tarvo
