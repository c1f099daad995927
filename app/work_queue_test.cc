// The work queue's operations: what each changes, and which rows it marks
// as changed for the state poll.
#include "app/work_queue.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Runs a table of WorkQueue operations, each against a fresh queue of three unselected rows, and
// checks which rows count as changed, whether the queue counts as rebuilt, and every row's
// selection and status afterwards. Rows R1 and R3 share meter A, so an operation by meter can
// reach positions 0 and 2, while R3 starts as already done and shows which operations spare
// finished rows. The stamps are copied before the operation, and a row counts as changed when its
// stamp afterwards is above the old changeSeq.
WorkRow row(const std::string& id, const std::string& meter, RowStatus status) {
  WorkRow r;
  r.ID = id;
  r.Service = "0100";
  r.Meter = meter;
  r.Month = "202403";
  r.NewReading = "5";
  r.Status = status;
  r.Selected = false;
  return r;
}

// Takes the same service and month that row() fills in; if the two drift apart, the cases that go
// by meter key find no row.
std::string meterKey(const std::string& meter) { return makeMeterKey("0100", meter, "202403"); }

TEST(WorkQueueTest, EachOperationMarksTheRowsItChanges) {
  // Holds R1 and R3, so selecting all leaves just R2 ticked. That case still expects all three
  // rows marked, the held ones included.
  auto heldA = [](const WorkRow& r) { return r.Meter == "A"; };
  struct Case {
    const char* name;
    std::function<void(WorkQueue&)> op;
    std::vector<size_t> marked;  // rows marked as changed
    bool rebuilt;                // the queue counted as rebuilt
    // Empty for the cleared case, which leaves no rows to compare.
    std::vector<bool> selected;  // each row's selection afterwards
    std::vector<RowStatus> status;
  } cases[] = {
      {"an edit",
       [](WorkQueue& q) {
         RowEdit e;
         e.id = "R2";
         e.newReading = "7";
         WorkRow after;
         // The empty HeldTest stands for no holds at all, so the queue has to check it before
         // calling: an empty std::function throws when called.
         EXPECT_EQ(q.EditRow(e, {}, &after), WorkQueue::EditOutcome::kDone);
         EXPECT_EQ(after.NewReading, "7");
       },
       {1},
       false,
       {false, false, false},
       {RowStatus::kPending, RowStatus::kPending, RowStatus::kAlreadyDone}},
      {"an edit of no row",
       [](WorkQueue& q) {
         RowEdit e;
         e.id = "R9";
         WorkRow after;
         EXPECT_EQ(q.EditRow(e, {}, &after), WorkQueue::EditOutcome::kNotFound);
       },
       {},
       false,
       {false, false, false},
       {RowStatus::kPending, RowStatus::kPending, RowStatus::kAlreadyDone}},
      {"a held row is not selected again",
       [&heldA](WorkQueue& q) {
         RowEdit e;
         e.id = "R1";
         e.selected = true;
         // Sent along with the refused selection to show that a held row's edit is dropped as a
         // whole: the reading stays 5. The row is nevertheless expected among the changed ones.
         e.newReading = "8";
         WorkRow after;
         EXPECT_EQ(q.EditRow(e, heldA, &after), WorkQueue::EditOutcome::kHeld);
         EXPECT_EQ(after.NewReading, "5");
       },
       {0},
       false,
       {false, false, false},
       {RowStatus::kPending, RowStatus::kPending, RowStatus::kAlreadyDone}},
      {"select all but held",
       [&heldA](WorkQueue& q) { q.Select(RowSelection::kAll, std::nullopt, heldA); },
       {0, 1, 2},
       false,
       {false, true, false},
       {RowStatus::kPending, RowStatus::kPending, RowStatus::kAlreadyDone}},
      {"select pending",
       [](WorkQueue& q) { q.Select(RowSelection::kPending, std::nullopt, {}); },
       {0, 1, 2},
       false,
       {true, true, false},
       {RowStatus::kPending, RowStatus::kPending, RowStatus::kAlreadyDone}},
      {"a run's result",
       [](WorkQueue& q) {
         q.Record(1, RowResult{RowStatus::kUpdated, "done", true});
       },
       {1},
       false,
       {false, false, false},
       {RowStatus::kPending, RowStatus::kUpdated, RowStatus::kAlreadyDone}},
      {"a result past the end",
       [](WorkQueue& q) {
         // Position 7 lies past the three rows and must be ignored without a mark. The queue's
         // lock is not held between choosing positions and recording results, so a position can
         // outlive its row.
         q.Record(7, RowResult{RowStatus::kUpdated, "done", true});
       },
       {},
       false,
       {false, false, false},
       {RowStatus::kPending, RowStatus::kPending, RowStatus::kAlreadyDone}},
      {"a hold found on the host",
       [](WorkQueue& q) { q.MarkMeterUpdated(meterKey("A"), "found"); },
       {0, 2},
       false,
       {false, false, false},
       {RowStatus::kUpdated, RowStatus::kPending, RowStatus::kUpdated}},
      {"a hold not on the host leaves done rows",
       [](WorkQueue& q) { q.MarkMeterReady(meterKey("A"), "ready"); },
       {0},
       false,
       {true, false, false},
       {RowStatus::kPending, RowStatus::kPending, RowStatus::kAlreadyDone}},
      {"dry-run marks forgotten",
       [](WorkQueue& q) {
         q.Record(0, RowResult{RowStatus::kVerified, "ok", false});
         q.Record(1, RowResult{RowStatus::kVerified, "ok", false});
         // Names position 0 alone, so R2 stays VERIFIED; its mark in the expected list comes from
         // the Record call above.
         q.ForgetDryRunMarks({0});
       },
       {0, 1},
       false,
       {false, false, false},
       {RowStatus::kPending, RowStatus::kVerified, RowStatus::kAlreadyDone}},
      {"a month set",
       [](WorkQueue& q) { q.SetMonth("202404"); },
       {0, 1, 2},
       false,
       {false, false, false},
       {RowStatus::kPending, RowStatus::kPending, RowStatus::kAlreadyDone}},
      {"cleared", [](WorkQueue& q) { q.Clear(); }, {}, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkQueue q;
    // Replace stamps the rows it puts in, which Edit would not do; the loop over rowStamps below
    // relies on one stamp for each row.
    q.Replace([](QueueContents& contents) {
      contents.rows = std::vector<WorkRow>{row("R1", "A", RowStatus::kPending),
                                           row("R2", "B", RowStatus::kPending),
                                           row("R3", "A", RowStatus::kAlreadyDone)};
    });
    // Returns the stamps by value, so they keep the state before the operation while the queue's
    // own move on.
    QueueStamps before = q.Read([](const QueueContents&, const QueueStamps& st) { return st; });
    c.op(q);
    // Read, not ReadStamped: the latter may itself stamp the queue as rebuilt and so hide what the
    // operation did.
    q.Read([&](const QueueContents& contents, const QueueStamps& st) {
      EXPECT_EQ(st.queueGen != before.queueGen, c.rebuilt);
      std::vector<size_t> marked;
      std::vector<bool> selected;
      std::vector<RowStatus> status;
      // Row marks are not compared after a rebuild, where queueGen tells the poll that everything
      // changed; the list then stays empty.
      for (size_t i = 0; i < st.rowStamps.size() && !c.rebuilt; ++i) {
        // With changeSeq at 4 before the operation, a stamp of 4 or less is from the setup and a
        // stamp of 5 is from the operation.
        if (st.rowStamps[i] > before.changeSeq) marked.push_back(i);
      }
      // An absent list and an empty one both pass as no rows.
      if (contents.rows) {
        for (const WorkRow& r : *contents.rows) {
          selected.push_back(r.Selected);
          status.push_back(r.Status);
        }
      }
      EXPECT_EQ(marked, c.marked);
      EXPECT_EQ(selected, c.selected);
      EXPECT_EQ(status, c.status);
    });
  }
}

}  // namespace
}  // namespace tarvo
