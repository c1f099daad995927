// Entering one work row into the QR417K readings screen, with a read-back
// before every step that could put a wrong value into the billing system.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "records/modes.h"
#include "records/row_status.h"
#include "records/work_row.h"
#include "terminal/driver.h"

namespace tarvo {

// The settings a row uses, copied from the run's settings at its start.
struct RowSettings {
  std::string Month;
  int StepDelayMs = 0;
  int WaitTimeoutMs = 0;
  std::string FieldExitKey;
  bool ClearBlankReason = false;
};

// What the caller lends a row. Every member may be left empty.
struct RowHooks {
  // True when the operator asked the run to stop.
  std::function<bool()> stopRequested;
  // One progress line (already formatted).
  std::function<void(const std::string&)> progress;
  // Runs once before the commit Enter, in a live row during the pause after
  // the lookup's answer (so its disk work takes none of the row's time);
  // an error ends the row "ERROR" at its commit with nothing committed. A row
  // that ends before its commit may have run it: RowOutcome::CommitSent tells.
  // The runner writes its durable in-flight record here.
  std::function<Status()> beforeCommit;
  // True while Escape is held; escKeyDown when empty.
  std::function<bool()> escDown;
  Clock* clock = &Clock::Real();
  // When set, the pause after the continue Enter of an update is not slept:
  // its end (on clock's steady time) is stored here instead. The caller may
  // write its records meanwhile but must not touch the session before then.
  std::optional<std::chrono::steady_clock::time_point>* settleUntil = nullptr;
};

struct RowOutcome {
  RowStatus Status = RowStatus::kError;
  std::string Message;
  // The commit Enter went out and the host answered neither with its
  // confirmation nor with a message: it may have saved the reading.
  bool InDoubt = false;
  // The commit Enter was (or may have been) sent.
  bool CommitSent = false;
};

// Sleeps through clock until the end of a pause left by RowHooks::settleUntil.
void SettleAfterRow(const std::optional<std::chrono::steady_clock::time_point>& until,
                    Clock& clock);

// Derived once per row.
struct RowLimits {
  std::string fieldExitKey;  // "[fldext]" when the setting is empty
  int waitMs = 0;            // 6000 when the setting is below 1000
  int stepPauseMs = 0;       // at least 30
  std::string month;         // the row's month, else the settings month
};
RowLimits DeriveRowLimits(const WorkRow& row, const RowSettings& cfg);

// Enters one row (only Service, Meter, NewReading, Reason and Month of it are
// used). Never fails otherwise: every driver error becomes an "ERROR" whose
// message names the step. driver may be null. Called without any application
// lock; keeps no state between rows and leaves the session on the lookup
// prompt after an update. A reason or reading that cannot be keyed, or a
// value longer than its field, ends the row "ERROR" before it is typed; a
// row that stops once its record is loaded leaves the record with the key
// the screen labels Cancel (else Exit), never with Enter.
RowOutcome ExecuteQR417KRow(TerminalDriver* driver, const WorkRow& row, const RowSettings& cfg,
                            RunMode mode, const RowHooks& hooks);

// Blind entry for a driver that cannot read the screen: fixed pauses through
// hooks.clock, no read-back; its "UPDATED" only says that the keys were sent.
// aborted is the row execution's abort test.
RowOutcome executeBlindSendInput(TerminalDriver& driver, const WorkRow& row, const RowSettings& cfg,
                                 RunMode mode, const std::function<bool()>& aborted,
                                 const RowHooks& hooks);

// True when the screen's new reading, blanks removed, is the row's value or
// that value preceded only by zeros (the zero fill of a right-adjusted field).
bool NewReadingMatches(std::string_view screenValue, std::string_view rowValue);

}  // namespace tarvo
