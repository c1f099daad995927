// The operator's work on the queue's rows (edited values and unticked
// rows), kept across every rebuild of the queue for the rows found again at
// their place: the same file, sheet and Excel row, with the same service and
// meter in the workbook.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/work_row.h"

namespace tarvo {

enum class EditedField { kService, kMeter, kNewReading, kReason };

struct EditedValue {
  std::string workbook;  // the workbook's value when the operator first edited it
  std::string value;     // the operator's
  std::string warning;   // a reason's cleaning note
};

// One row's work, under its place.
struct RowWork {
  std::string service, meter;  // the workbook's, which the row is found again by
  std::map<EditedField, EditedValue> edits;
};

// What one rebuild kept, found new and lost.
struct RebuildNotes {
  bool hadRows = false;  // there was a queue before
  int keptEdits = 0;     // rows found again that carry an edit
  int newRows = 0;
  int goneRows = 0;
  std::vector<std::string> changed;  // an edit kept over a changed workbook value
  std::vector<size_t> unticked;      // positions of the rows the operator had unticked
  // The texts for a reply's warnings: the counts in one line when there was
  // a queue before, then each changed value.
  std::vector<std::string> Warnings() const;
};

// Not thread-safe: its owner's lock guards it.
class RowWorkBook {
 public:
  // Records the operator's value for a field of row (as the queue holds it
  // now); a value equal to the workbook's drops the edit.
  void NoteEdit(const WorkRow& row, EditedField field, const std::string& value,
                const std::string& warning = "");
  void Clear();

  // Remembers the queue about to be rebuilt: its places and its unticked rows.
  void BeforeRebuild(const std::vector<WorkRow>* rows);
  // Puts the kept work into the rebuilt rows (before their done check) and
  // forgets the work of rows not found again.
  RebuildNotes AfterRebuild(std::vector<WorkRow>& rows);

  size_t EditedRows() const { return work_.size(); }

 private:
  std::unordered_map<std::string, RowWork> work_;  // by place
  // Of the queue before the rebuild: each row's place and identity, and
  // those unticked.
  std::unordered_set<std::string> before_;
  std::unordered_set<std::string> untickedBefore_;
  bool hadRows_ = false;
};

}  // namespace tarvo
