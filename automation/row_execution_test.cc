// Row execution's pure parts: rows that end before any key, and the
// read-back comparison. Live rows run through every driver in
// driver_suite_test.cc.
#include "automation/row_execution.h"

#include <gtest/gtest.h>

#include "automation/row_testing.h"
#include "base/clock.h"

namespace tarvo {
namespace {

// Checks the parts of row execution that need no terminal: each row runs with a null driver and
// must end with an exact status and message, and the reading comparison is tried on plain strings.
// The month is taken at start-up because row() fills in the current month by default, and the
// dry-run message repeats it.
const std::string kMonth = LocalMonth(Clock::Real().Now());

using testing::row;
using testing::settings;

// Escape held at the start wins over a missing field, in every mode.
TEST(RowExecutionTest, EscapeHeldAtTheStartWinsOverMissingFields) {
  // The empty row alone would give an error, so a skipped status proves that Escape was tested
  // first.
  RowHooks esc;
  esc.escDown = [] { return true; };
  for (RunMode mode : {RunMode::kLive, RunMode::kDryRun}) {
    RowOutcome o = ExecuteQR417KRow(nullptr, row("", "", ""), settings(), mode, esc);
    EXPECT_EQ(o.Status, RowStatus::kSkipped);
    EXPECT_EQ(o.Message, "Aborted by operator (ESC/Stop)");
  }
}

TEST(RowExecutionTest, WithoutHost) {
  RowHooks h;
  // Fixed to false so that a key held on the test machine cannot end a row.
  h.escDown = [] { return false; };
  struct Case {
    WorkRow r;
    RunMode mode;
    RowStatus status;
    std::string message;
  } cases[] = {
      {row("0100", "", "5"), RunMode::kDryRun, RowStatus::kError,
       "Missing required field (Service, Meter, or New Reading)"},
      {row("0100", "W-1", ""), RunMode::kLive, RowStatus::kError,
       "Missing required field (Service, Meter, or New Reading)"},
      {row("0100", "W-1", "5", "1"), RunMode::kDryRun, RowStatus::kVerified,
       "DRY RUN OK: would lookup 0100 / W-1 (" + kMonth + ") -> NewReading=5, Reason=\"1\""},
      {row("0100", "W-1", "5"), RunMode::kLive, RowStatus::kError,
       "Terminal driver is not connected"},
  };
  // The dry run succeeds with the same null driver that makes the live row fail.
  for (const Case& c : cases) {
    RowOutcome o = ExecuteQR417KRow(nullptr, c.r, settings(), c.mode, h);
    EXPECT_EQ(o.Status, c.status) << c.message;
    EXPECT_EQ(o.Message, c.message);
  }
}

// Accepted pairs differ only by blanks or leading zeros on the screen. Zeros in the row's value
// count: "012345" does not match "12345".
TEST(RowExecutionTest, NewReadingReadBack) {
  struct Case {
    const char* screen;
    const char* row;
    bool ok;
  } cases[] = {
      {"12 345", "12345", true}, {"12345", "012345", false}, {"1234", "234", false},
      {"001234", "1234", true},  {"   1234", "1234", true},  {"1234", "1234", true},
      {"", "1", false},          {"0", "0", true},           {"1004", "4", false},
      {"00 4", "4", true},       {"12345", "1234", false},   {"x1234", "1234", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewReadingMatches(c.screen, c.row), c.ok) << c.screen << " / " << c.row;
  }
}

}  // namespace
}  // namespace tarvo
