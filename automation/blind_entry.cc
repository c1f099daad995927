// Blind row execution: keys at fixed pauses into a session that cannot be
// read back.
#include "automation/keyable.h"
#include "automation/row_execution.h"
#include "base/format.h"

namespace tarvo {

// Types one row into a session it cannot read: service, meter and Enter, then the reading, then
// the reason, with fixed pauses in place of looking at the host's answers. Length checks come
// before the first key, because a value cut short on the screen would go unnoticed. A failed send
// ends the row with the driver's message. The beforeCommit hook runs after the values are typed
// and before the commit Enter, so its failure can still back out with F12.
RowOutcome executeBlindSendInput(TerminalDriver& driver, const WorkRow& row, const RowSettings& cfg,
                                 RunMode mode, const std::function<bool()>& aborted,
                                 const RowHooks& hooks) {
  // The pause unit never falls below 250 ms: a setting of 180 gives 250 and 400 stays 400, so the
  // 2 * d waits last 500 or 800 ms.
  const int d = cfg.StepDelayMs > 250 ? cfg.StepDelayMs : 250;
  auto pause = [&hooks](int ms) { hooks.clock->SleepFor(std::chrono::milliseconds(ms)); };
  auto fail = [](const Status& st) {
    return RowOutcome{RowStatus::kError, st.message(), false, false};
  };
  // Without a field list the screen's own field lengths hold.
  const struct {
    const char* field;
    const std::string& value;
    int len;
  } fits[] = {{"Service", row.Service, kServiceFieldLen},
              {"New reading", row.NewReading, kNewReadingFieldLen},
              {"Reason", row.Reason, kReasonFieldLen}};
  for (const auto& f : fits) {
    if (static_cast<int>(f.value.size()) > f.len) {
      return RowOutcome{RowStatus::kError,
                        Format("%s %q does not fit the %s field (%d characters); nothing was sent",
                               f.field, f.value, f.field, f.len),
                        false, false};
    }
  }
  if (hooks.progress) {
    hooks.progress(Format("BLIND SendInput: %s / %s -> NR=%s Rsn=%q", row.Service, row.Meter,
                          row.NewReading, row.Reason));
  }
  if (Status st = driver.SendKeys(row.Service + row.Meter + "[enter]"); !st.ok()) return fail(st);
  pause(2 * d);
  // This is the one place the row asks for an abort, while the record is at most loaded and holds
  // no typed values.
  if (aborted && aborted()) return RowOutcome{RowStatus::kSkipped, "Aborted by ESC", false, false};
  if (Status st = driver.SendKeys(row.NewReading + "[fldext]"); !st.ok()) return fail(st);
  pause(d);
  if (!row.Reason.empty()) {
    if (Status st = driver.SendKeys(row.Reason); !st.ok()) return fail(st);
  }
  // Returning here skips the hook as well as the Enter, so a filled row runs no beforeCommit.
  if (mode == RunMode::kFillPause) {
    return RowOutcome{RowStatus::kReadyConfirm,
                      "Blind SendInput filled NR + Reason and paused before Enter", false, false};
  }
  pause(d);
  if (hooks.beforeCommit) {
    if (Status st = hooks.beforeCommit(); !st.ok()) {
      // The record stays loaded with the typed values until it is left, and
      // the next row's keys would land in it.
      std::string message = Format("In-flight record not written, Enter NOT pressed: %v", st);
      if (Status left = driver.SendKeys("[pf12]"); !left.ok()) {
        message += Format(". Leaving the record with F12=Cancel failed: %v", left);
      } else {
        message += ". Left the record with F12=Cancel.";
        pause(d);
      }
      return RowOutcome{RowStatus::kError, message, false, false};
    }
  }
  if (Status st = driver.SendKeys("[enter]"); !st.ok()) return fail(st);
  pause(2 * d);
  if (Status st = driver.SendKeys("[enter]"); !st.ok()) return fail(st);
  pause(d);
  // Updated means that the keys were sent without an error; whether the host saved them is
  // unknown.
  return RowOutcome{RowStatus::kUpdated, "Sent via Win32 SendInput fallback (unverified)", false,
                    true};
}

}  // namespace tarvo
