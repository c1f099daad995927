// The operator's work carried across queue rebuilds.
#include "app/row_work.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

WorkRow at(int excelRow, const std::string& meter, const std::string& reading,
           const std::string& file = "a.xlsx") {
  WorkRow r;
  r.ID = "R" + std::to_string(excelRow);
  r.FileName = file;
  r.SheetName = "S1";
  r.ExcelRow = excelRow;
  r.Service = "0100";
  r.Meter = meter;
  r.NewReading = reading;
  r.Reason = "1";
  return r;
}

TEST(RowWorkTest, EditsAndTicksFollowTheRowToItsPlaceOnly) {
  RowWorkBook book;
  std::vector<WorkRow> rows = {at(2, "W-1", "10"), at(3, "W-2", "20"), at(4, "W-3", "30"),
                               at(5, "W-4", "40")};
  book.NoteEdit(rows[0], EditedField::kNewReading, "11");
  rows[0].NewReading = "11";
  book.NoteEdit(rows[1], EditedField::kReason, "", "");
  rows[1].Reason = "";
  book.NoteEdit(rows[2], EditedField::kNewReading, "33");
  rows[2].NewReading = "33";
  book.NoteEdit(rows[2], EditedField::kNewReading, "30");  // back to the workbook's value
  rows[3].Selected = false;
  EXPECT_EQ(book.EditedRows(), 2u);

  book.BeforeRebuild(&rows);
  // Row 2's workbook value changed under the edit; row 5 holds another meter
  // now; row 6 is new.
  std::vector<WorkRow> next = {at(2, "W-1", "12"), at(3, "w-2 ", "20"), at(4, "W-3", "30"),
                               at(5, "W-9", "90"), at(6, "W-5", "50")};
  RebuildNotes n = book.AfterRebuild(next);
  EXPECT_EQ(next[0].NewReading, "11");
  EXPECT_EQ(
      next[0].Message,
      "Workbook value changed under your edit: kept your reading 11; the workbook now has 12");
  EXPECT_EQ(next[1].Reason, "");
  EXPECT_TRUE(next[1].BlankReason);
  EXPECT_EQ(next[1].Warning, "Blank reason in workbook");
  EXPECT_EQ(next[2].NewReading, "30");
  EXPECT_TRUE(next[3].Selected);  // another meter: the untick stays with W-4
  EXPECT_EQ(next[3].NewReading, "90");
  EXPECT_EQ(n.Warnings(),
            (std::vector<std::string>{
                "2 rows kept your edits; 2 new rows; 1 row gone",
                "R2 (a.xlsx / S1 row 2): kept your reading 11; the workbook now has 12"}));

  // The next rebuild has nothing more to say about row 2, and forgets what is gone.
  book.BeforeRebuild(&next);
  std::vector<WorkRow> third = {at(2, "W-1", "12")};
  n = book.AfterRebuild(third);
  EXPECT_EQ(third[0].NewReading, "11");
  EXPECT_EQ(third[0].Message, "");
  EXPECT_EQ(n.Warnings(), (std::vector<std::string>{"1 row kept your edits; 4 rows gone"}));
  EXPECT_EQ(book.EditedRows(), 1u);

  // A first load counts nothing.
  RowWorkBook fresh;
  fresh.BeforeRebuild(nullptr);
  std::vector<WorkRow> first = {at(2, "W-1", "12")};
  EXPECT_TRUE(fresh.AfterRebuild(first).Warnings().empty());
}

}  // namespace
}  // namespace tarvo
