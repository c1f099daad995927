// The operator's work on rows, carried from one queue to the next.
#include "app/row_work.h"

#include "base/format.h"
#include "base/text.h"

namespace tarvo {
namespace {

// The key of work_, such as "a.xlsx|S1|2". Edits don't touch these three fields, so it stays the
// same while the operator works.
std::string placeOf(const WorkRow& r) {
  return Format("%s|%s|%d", r.FileName, r.SheetName, r.ExcelRow);
}

// The place and the workbook's service and meter.
std::string identityOf(const std::string& place, const std::string& service,
                       const std::string& meter) {
  // The meter is compared without case or outer spaces: "w-2 " and "W-2" at row 3 both give
  // "a.xlsx|S1|3|0100|W-2". The service must match exactly.
  return place + "|" + service + "|" + AsciiUpper(TrimSpace(meter));
}

// Points into r, so writing through the result changes the row itself.
std::string* fieldOf(WorkRow& r, EditedField f) {
  switch (f) {
    case EditedField::kService:
      return &r.Service;
    case EditedField::kMeter:
      return &r.Meter;
    case EditedField::kNewReading:
      return &r.NewReading;
    case EditedField::kReason:
      return &r.Reason;
  }
  return &r.Reason;
}

const char* nameOf(EditedField f) {
  switch (f) {
    case EditedField::kService:
      return "service";
    case EditedField::kMeter:
      return "meter";
    case EditedField::kNewReading:
      return "reading";
    case EditedField::kReason:
      return "reason";
  }
  return "";
}

// Takes a copy of the row because fieldOf needs one it may modify.
std::string valueOf(WorkRow r, EditedField f) { return *fieldOf(r, f); }

std::string shown(const std::string& v) { return v.empty() ? "(blank)" : v; }

std::string counted(int n, const char* one, const char* many) {
  return Format("%d %s", n, n == 1 ? one : many);
}

}  // namespace

std::vector<std::string> RebuildNotes::Warnings() const {
  std::vector<std::string> out;
  // Zero counts are left out, so the line reads for example "2 rows kept your edits; 1 row gone",
  // and is dropped when nothing is left to count.
  if (hadRows) {
    std::vector<std::string> parts;
    if (keptEdits > 0)
      parts.push_back(counted(keptEdits, "row kept your edits", "rows kept your edits"));
    if (newRows > 0) parts.push_back(counted(newRows, "new row", "new rows"));
    if (goneRows > 0) parts.push_back(counted(goneRows, "row gone", "rows gone"));
    std::string line;
    for (const std::string& p : parts) line += (line.empty() ? "" : "; ") + p;
    if (!line.empty()) out.push_back(line);
  }
  out.insert(out.end(), changed.begin(), changed.end());
  return out;
}

// Call this before writing value into the row: a first edit takes the workbook's values from the
// row as it stands.
void RowWorkBook::NoteEdit(const WorkRow& row, EditedField field, const std::string& value,
                           const std::string& warning) {
  const std::string place = placeOf(row);
  auto it = work_.find(place);
  if (it == work_.end()) {
    // Not edited before: the row holds the workbook's values.
    it = work_.emplace(place, RowWork{row.Service, row.Meter, {}}).first;
  }
  RowWork& w = it->second;
  auto e = w.edits.find(field);
  // After the first edit the row holds the operator's value, so the workbook's must come from the
  // stored edit. With 30 in the workbook, an edit to 33 and then back to 30 compares 30 with 30
  // and drops the edit.
  std::string workbook = e != w.edits.end() ? e->second.workbook : valueOf(row, field);
  if (value == workbook) {
    if (e != w.edits.end()) w.edits.erase(e);
  } else {
    w.edits[field] = EditedValue{workbook, value, warning};
  }
  // A row without edits leaves the map, so EditedRows counts only rows that still differ from the
  // workbook.
  if (w.edits.empty()) work_.erase(it);
}

void RowWorkBook::Clear() {
  work_.clear();
  before_.clear();
  untickedBefore_.clear();
  hadRows_ = false;
}

void RowWorkBook::BeforeRebuild(const std::vector<WorkRow>* rows) {
  before_.clear();
  untickedBefore_.clear();
  // A null or an empty queue counts as no queue before, which keeps a first load from reporting
  // every row as new.
  hadRows_ = rows && !rows->empty();
  if (!rows) return;
  for (const WorkRow& r : *rows) {
    const std::string place = placeOf(r);
    auto it = work_.find(place);
    // An edited row may show the operator's service or meter, so its identity comes from the
    // workbook values saved at the first edit. Otherwise a row with a corrected meter would not be
    // found again.
    std::string id = it != work_.end() ? identityOf(place, it->second.service, it->second.meter)
                                       : identityOf(place, r.Service, r.Meter);
    if (!r.Selected) untickedBefore_.insert(id);
    before_.insert(std::move(id));
  }
}

// Expects rows fresh from the workbook and a BeforeRebuild call just before; without that call
// before_ is empty, no row is found again and all work is dropped.
RebuildNotes RowWorkBook::AfterRebuild(std::vector<WorkRow>& rows) {
  RebuildNotes notes;
  notes.hadRows = hadRows_;
  std::unordered_map<std::string, RowWork> kept;
  size_t foundAgain = 0;
  for (size_t pos = 0; pos < rows.size(); ++pos) {
    WorkRow& r = rows[pos];
    const std::string place = placeOf(r);
    // Taken before the edits go in, since they may replace the service or meter it is built from.
    const std::string id = identityOf(place, r.Service, r.Meter);
    if (!before_.count(id)) {
      if (hadRows_) ++notes.newRows;
      continue;
    }
    ++foundAgain;
    if (untickedBefore_.count(id)) {
      r.Selected = false;
      notes.unticked.push_back(pos);
    }
    auto it = work_.find(place);
    // Work saved at this place for another service or meter is not applied, and is not carried
    // into kept either.
    if (it == work_.end() || identityOf(place, it->second.service, it->second.meter) != id) {
      continue;
    }
    ++notes.keptEdits;
    std::string changedHere;
    for (auto& [field, e] : it->second.edits) {
      std::string* v = fieldOf(r, field);
      // The workbook's value moved since the edit. With 10 edited to 11 and the workbook now at
      // 12, the row keeps 11 and the note names both.
      if (*v != e.workbook) {
        std::string what = Format("kept your %s %s; the workbook now has %s", nameOf(field),
                                  shown(e.value), shown(*v));
        changedHere += (changedHere.empty() ? "" : "; ") + what;
        notes.changed.push_back(
            Format("%s (%s / %s row %d): %s", r.ID, r.FileName, r.SheetName, r.ExcelRow, what));
        // Remembering the new value makes the next rebuild silent unless the workbook changes
        // again, and lets NoteEdit recognise a return to it.
        e.workbook = *v;
      }
      *v = e.value;
      // The blank flag and the warning belong to the reason's text, so they must follow the
      // operator's value, not the workbook's.
      if (field == EditedField::kReason) {
        r.BlankReason = e.value.empty();
        r.Warning = e.value.empty() ? "Blank reason in workbook" : e.warning;
      }
    }
    if (!changedHere.empty()) {
      r.Message = "Workbook value changed under your edit: " + changedHere;
    }
    kept.emplace(place, std::move(it->second));
  }
  // Remembered rows that no rebuilt row matched: 4 before and 3 found again gives 1 gone.
  notes.goneRows = static_cast<int>(before_.size() - foundAgain);
  // Only work moved into kept survives; the rest goes with the old map.
  work_ = std::move(kept);
  before_.clear();
  untickedBefore_.clear();
  return notes;
}

}  // namespace tarvo
