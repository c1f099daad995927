// Row execution on the readings screen: lookup, proof of the loaded record,
// typing, proof before the save, commit and proof of the host's answer.
#include "automation/row_execution.h"

#include "automation/keyable.h"
#include "automation/qr417k_screen.h"
#include "base/format.h"
#include "base/text.h"
#include "terminal/select.h"

namespace tarvo {
namespace {

// Takes one work row through the readings screen and turns whatever happens into a RowOutcome.
// ExecuteQR417KRow first refuses rows that need no terminal, then hands live and fill-pause rows
// to a RowRun, or to the blind entry when the driver cannot read the screen. RowRun goes through
// its steps in a fixed order, each returning nothing to continue or an outcome to stop. The steps
// share the latest snapshot and its parse, which read() replaces, and the screen and coordinates
// kept when the record loaded. Until commit() sends its Enter a stop saves nothing; after it, an
// outcome must say whether the host may have saved.
constexpr char kInDoubtAdvice[] =
    " — the host may have saved the reading: check meter %s on the host before running this row "
    "again.";

// Both flags start false, so an outcome claims nothing about the commit Enter unless commit() or
// inDoubt() sets them afterwards.
RowOutcome end(RowStatus status, std::string message) {
  return RowOutcome{status, std::move(message), false, false};
}

// The text of a screen line from a 1-based column over n columns, trimmed.
std::string lineSlice(const std::string& line, int col, size_t n) {
  // Column 5 starts at index 4; a column of 0 or less is read as column 1, so the cast never wraps
  // to a huge index.
  size_t start = col - 1 < 0 ? 0 : static_cast<size_t>(col - 1);
  // A start past the end of a short line gives an empty text; substr would throw there.
  if (start >= line.size()) return "";
  return TrimSpaceCopy(std::string_view(line).substr(start, n));
}

// message followed by a further sentence.
std::string withSentence(std::string message, std::string_view sentence) {
  // "Aborted right before commit Enter" gets its full stop here before the next sentence; a
  // message already ending in "." or "!" keeps its own ending.
  if (!message.empty() && message.back() != '.' && message.back() != '!') message += '.';
  return message + " " + std::string(sentence);
}

// An "ERROR" when value does not fit the input field at (row, col): its room
// in the snapshot's field list, else known (when given).
std::optional<RowOutcome> checkFits(const ScreenSnapshot& snap, int row, int col,
                                    const std::string& value, const char* field,
                                    std::optional<int> known, const char* after) {
  // The room in the snapshot wins over the known length. When neither exists the value passes
  // unchecked. With a room of 4, "0100" passes and "01000" ends the row.
  std::optional<int> room = FieldRoomAt(snap, row, col);
  if (!room) room = known;
  if (!room || static_cast<int>(value.size()) <= *room) return std::nullopt;
  return end(RowStatus::kError, Format("%s %q does not fit the %s field (%d characters); %s", field,
                                       value, field, *room, after));
}

// Drops every space, inner ones too, so "00 4" becomes "004"; other characters, tabs included,
// stay.
std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// One row's conversation with the driver; each method is one stretch of
// the algorithm and ends the row by returning an outcome.
class RowRun {
 public:
  // Driver, row, settings and hooks are held by reference, so they must outlive the run; the
  // limits are worked out once here and stay fixed for the row.
  RowRun(TerminalDriver& d, const WorkRow& row, const RowSettings& cfg, RunMode mode,
         const RowHooks& hooks)
      : d_(d), row_(row), mode_(mode), hooks_(hooks), lim_(DeriveRowLimits(row, cfg)), cfg_(cfg) {}

  RowOutcome Run();

 private:
  bool aborted() const {
    // A caller's escDown replaces the keyboard test entirely. stopRequested is asked only when
    // Escape is not down.
    bool esc = hooks_.escDown ? hooks_.escDown() : escKeyDown();
    return esc || (hooks_.stopRequested && hooks_.stopRequested());
  }
  void log(const std::string& line) const {
    if (hooks_.progress) hooks_.progress(line);
  }
  // Sleeps its full length on the hooks' clock; neither Escape nor a stop request cuts it short.
  void pause(int ms) const { hooks_.clock->SleepFor(std::chrono::milliseconds(ms)); }
  // ReadScreen and classify.
  Status read() {
    // Starting from an empty snapshot keeps fields of the previous screen out of this one. When
    // the read fails, scr_ still holds the older parse, so test the status before relying on it.
    snap_ = ScreenSnapshot{};
    Status st = d_.ReadScreen(&snap_);
    if (st.ok()) scr_ = ParseQR417KScreen(snap_);
    return st;
  }
  // SetCursor, then "[eraseeof]" and the value.
  std::optional<RowOutcome> typeAt(int row, int col, const std::string& value, const char* what) {
    // The cursor goes first because the keys land wherever it stands. The erase removes the old
    // tail: "123" typed over "45678" would otherwise leave "12378".
    if (Status st = d_.SetCursor(row, col); !st.ok()) {
      return end(RowStatus::kError, Format("SetCursor(%s): %v", what, st));
    }
    if (Status st = d_.SendKeys("[eraseeof]" + value); !st.ok()) {
      return end(RowStatus::kError, Format("SendKeys(%s): %v", what, st));
    }
    return std::nullopt;
  }
  std::optional<RowOutcome> prepareLookup();
  std::optional<RowOutcome> lookup();
  std::optional<RowOutcome> verifyLoaded();
  std::optional<RowOutcome> checkEditFits();
  RowOutcome leaveRecord(RowOutcome o);
  std::optional<RowOutcome> typeValues();
  std::optional<RowOutcome> verifyBeforeSave();
  RowOutcome commit();
  // For failures at or after the commit Enter, when the host has given no answer. It sets both
  // flags and adds the advice naming the meter, so that the row is not simply run again.
  RowOutcome inDoubt(std::string message) const {
    RowOutcome o = end(RowStatus::kError, std::move(message) + Format(kInDoubtAdvice, row_.Meter));
    o.InDoubt = true;
    o.CommitSent = true;
    return o;
  }

  TerminalDriver& d_;
  const WorkRow& row_;
  const RunMode mode_;
  const RowHooks& hooks_;
  const RowLimits lim_;
  const RowSettings& cfg_;
  ScreenSnapshot snap_;
  QR417KScreen scr_;
  // Baseline for verifyBeforeSave(), which stops the row if typing has altered the meter type.
  std::string meterTypeAtLoad_;
  // Kept apart from scr_, which each read() replaces, so that the fit checks and the typing use
  // the positions of the record as it loaded.
  QR417KCoords editCoords_;
  ScreenSnapshot editScreen_;  // the record as the lookup loaded it
  // Set when lookup() has already run the hook, so that commit() does not run it a second time.
  bool wroteBeforeCommit_ = false;
  Status committable_;  // hooks.beforeCommit's result
};

// Brings the session to an empty lookup prompt or ends the row. The screen is identified before
// the first key, so a session standing elsewhere receives no keys.
std::optional<RowOutcome> RowRun::prepareLookup() {
  if (Status st = read(); !st.ok())
    return end(RowStatus::kError, Format("ReadScreen failed: %v", st));
  if (!scr_.IsQR417K) {
    return end(RowStatus::kError,
               "Session is NOT on QR417K (Correct Unprocessed Readings). Open QR417K first.");
  }
  // A confirmation still showing must be acknowledged before the prompt accepts input. The wait's
  // result is dropped because the read that follows decides whether to go on.
  if (scr_.HasDataUpdated) {
    log("Clearing leftover 'Data updated' confirmation banner...");
    if (Status st = d_.SendKeys("[enter]"); !st.ok()) {
      return end(RowStatus::kError, Format("Failed clearing banner: %v", st));
    }
    (void)d_.WaitReady(lim_.waitMs);
    pause(lim_.stepPauseMs);
    if (Status st = read(); !st.ok()) {
      return end(RowStatus::kError, Format("ReadScreen after banner clear failed: %v", st));
    }
  }
  // Tested after the banner is gone, on the newest parse; a record still open in edit mode ends
  // the row here, before anything is typed over it.
  if (!scr_.IsLookupReady) {
    return end(RowStatus::kError,
               Format("Expected Lookup Prompt (Row 22 Service/Meter/Month), found state=%s "
                      "(status=%q). Return to QR417K lookup prompt first.",
                      ScreenStateText(scr_.State), scr_.StatusMessage));
  }
  // An old message is reset before typing. The screen is not read again here, so lookup() works
  // with the positions parsed before the reset.
  if (!scr_.StatusMessage.empty()) {
    (void)d_.SendKeys("[reset]");
    pause(50);
  }
  return std::nullopt;
}

// Types the key values, reads service and month back, presses Enter and accepts only a screen in
// edit mode. The meter is proved later, by verifyLoaded(), against the record that came up.
std::optional<RowOutcome> RowRun::lookup() {
  if (aborted()) return end(RowStatus::kSkipped, "Aborted before lookup");
  const QR417KCoords& c = scr_.Coords;
  log(Format("Lookup %s | %s | %s (coords svc=%d,%d mtr=%d,%d mth=%d,%d fields=%d)", row_.Service,
             row_.Meter, lim_.month, c.LookupSvcRow, c.LookupSvcCol, c.LookupMeterRow,
             c.LookupMeterCol, c.LookupMonthRow, c.LookupMonthCol, snap_.Fields.size()));
  const QR417KCoords coords = c;
  const std::string shownMonth = scr_.DisplayedMonth;
  // A month already on the screen is not typed again, and an empty one leaves the screen's month
  // alone.
  const bool typeMonth = !lim_.month.empty() && lim_.month != shownMonth;
  constexpr char kNothingSent[] = "nothing was sent";
  // The fit checks all come before the first typeAt(), so an overlong meter or month cannot leave
  // a half-filled prompt behind.
  if (auto o = checkFits(snap_, coords.LookupSvcRow, coords.LookupSvcCol, row_.Service, "Service",
                         kServiceFieldLen, kNothingSent)) {
    return o;
  }
  // The meter has no known length to fall back on: without a room from the snapshot its size is
  // not checked.
  if (auto o = checkFits(snap_, coords.LookupMeterRow, coords.LookupMeterCol, row_.Meter,
                         "Meter number", std::nullopt, kNothingSent)) {
    return o;
  }
  if (typeMonth) {
    if (auto o = checkFits(snap_, coords.LookupMonthRow, coords.LookupMonthCol, lim_.month, "Month",
                           kMonthFieldLen, kNothingSent)) {
      return o;
    }
  }
  if (auto o = typeAt(coords.LookupSvcRow, coords.LookupSvcCol, row_.Service, "Service")) return o;
  if (auto o = typeAt(coords.LookupMeterRow, coords.LookupMeterCol, row_.Meter, "Meter")) return o;
  if (typeMonth) {
    if (auto o = typeAt(coords.LookupMonthRow, coords.LookupMonthCol, lim_.month, "Month")) {
      return o;
    }
  }
  // Read back what was typed before the host sees it.
  if (read().ok() && scr_.Coords.LookupSvcRow >= 1 && scr_.Coords.LookupSvcRow <= kScreenRows) {
    // Screen rows count from 1, so row 22 is Lines[21]; the range test above keeps the index
    // within the screen.
    const std::string& line = snap_.Lines[static_cast<size_t>(scr_.Coords.LookupSvcRow - 1)];
    std::string whole = TrimSpaceCopy(line);
    // Exact comparison after trimming: "0100" must read "0100". A value that landed in the wrong
    // column is caught while Enter is still unsent.
    std::string svc = lineSlice(line, scr_.Coords.LookupSvcCol, 4);
    if (svc != row_.Service) {
      return end(RowStatus::kError,
                 Format("SAFETY HALT BEFORE LOOKUP: Service field read %q instead of "
                        "%q (Row 22=%q). Did NOT press Enter.",
                        svc, row_.Service, whole));
    }
    // Compared even when the month was not typed, since the lookup uses whatever month the field
    // holds.
    if (!lim_.month.empty()) {
      std::string month = lineSlice(line, scr_.Coords.LookupMonthCol, 6);
      if (month != lim_.month) {
        return end(RowStatus::kError,
                   Format("SAFETY HALT BEFORE LOOKUP: Month field read %q instead of "
                          "%q (Row 22=%q). Did NOT press Enter.",
                          month, lim_.month, whole));
      }
    }
  }
  if (Status st = d_.SendKeys("[enter]"); !st.ok()) {
    return end(RowStatus::kError, Format("SendKeys(Lookup Enter): %v", st));
  }
  // A time-out ends the row here without leaveRecord(), because it is not known whether a record
  // has loaded.
  if (Status st = d_.WaitReady(lim_.waitMs); !st.ok()) {
    return end(RowStatus::kError, Format("Host timeout after lookup: %v", st));
  }
  // The caller's durable record of the coming commit is written while the
  // host settles; the pause still lasts its full length.
  const auto settled = hooks_.clock->Steady() + std::chrono::milliseconds(lim_.stepPauseMs);
  // A fill-pause row never reaches commit(), so it writes no record of a coming commit. An error
  // is only stored here; commit() acts on it, once the loaded record can be left properly.
  if (hooks_.beforeCommit && mode_ != RunMode::kFillPause) {
    committable_ = hooks_.beforeCommit();
    wroteBeforeCommit_ = true;
  }
  // The end of the pause was fixed before the hook ran, so the hook's time counts towards it: with
  // a 400 ms pause and a hook taking 150 ms, about 250 ms are slept.
  SettleAfterRow(settled, *hooks_.clock);
  if (Status st = read(); !st.ok()) {
    return end(RowStatus::kError, Format("ReadScreen after lookup failed: %v", st));
  }
  if (!scr_.IsQR417K) return end(RowStatus::kError, "Left QR417K unexpectedly after lookup");
  // No edit mode means that no record opened, so the row is skipped with the host's own message,
  // or the fallback text when there is none.
  if (!scr_.IsEditMode) {
    return end(RowStatus::kSkipped, "AS/400 lookup declined: " +
                                        NonEmpty(scr_.StatusMessage,
                                                 "Record did not load into Edit mode (meter may "
                                                 "not exist or already processed)"));
  }
  return std::nullopt;
}

// Proves that the record on the screen is the row's own, then keeps what the later steps compare
// with.
std::optional<RowOutcome> RowRun::verifyLoaded() {
  // Stored before the checks because leaveRecord() looks for its key on this screen, also when a
  // check below fails.
  editScreen_ = snap_;
  // Blanks around the value and letter case do not count: "w-1 " matches "W-1". An empty meter on
  // the screen does not match, as the row's meter is never empty here.
  if (!EqualsIgnoreCase(TrimSpace(scr_.DisplayedMeter), TrimSpace(row_.Meter))) {
    return end(RowStatus::kError, Format("SAFETY HALT: Loaded meter %q does NOT match target %q!",
                                         scr_.DisplayedMeter, row_.Meter));
  }
  // The service is compared only when the screen shows one; the meter test above has no such
  // exception.
  if (!scr_.DisplayedService.empty() && !EqualsIgnoreCase(scr_.DisplayedService, row_.Service)) {
    return end(RowStatus::kError, Format("SAFETY HALT: Loaded service %q does NOT match target %q!",
                                         scr_.DisplayedService, row_.Service));
  }
  meterTypeAtLoad_ = scr_.DisplayedMeterType;
  editCoords_ = scr_.Coords;
  const QR417KCoords& c = editCoords_;
  log(
      Format("Verified record loaded: Service=%s Meter=%s (Orig MeterType=%s, NR coords=%d,%d Rsn "
             "coords=%d,%d)",
             scr_.DisplayedService, scr_.DisplayedMeter, meterTypeAtLoad_, c.EditNRRow, c.EditNRCol,
             c.EditReasonRow, c.EditReasonCol));
  if (aborted()) return end(RowStatus::kSkipped, "Aborted before editing fields");
  return std::nullopt;
}

// Both values are checked before either is typed.
std::optional<RowOutcome> RowRun::checkEditFits() {
  constexpr char kNothingTyped[] = "nothing was typed into the record";
  const QR417KCoords& c = editCoords_;
  if (auto o = checkFits(editScreen_, c.EditNRRow, c.EditNRCol, row_.NewReading, "New reading",
                         kNewReadingFieldLen, kNothingTyped)) {
    return o;
  }
  // An empty reason types no value, so there is no length to check.
  if (row_.Reason.empty()) return std::nullopt;
  // The order of preference is the snapshot's room, then a positive length from the parsed
  // coordinates, then the fixed length.
  return checkFits(editScreen_, c.EditReasonRow, c.EditReasonCol, row_.Reason, "Reason",
                   c.EditReasonLen > 0 ? c.EditReasonLen : kReasonFieldLen, kNothingTyped);
}

// Leaves the loaded record without saving it: with the key the screen
// labels Cancel, else the one labelled Exit; never Enter.
RowOutcome RowRun::leaveRecord(RowOutcome o) {
  // The label is looked up on the screen as loaded, so the key sent is the one this screen offers.
  // The outcome keeps its status and flags; only its message grows.
  std::optional<LabelledKey> key = FindLabelledKey(editScreen_, "Cancel");
  if (!key) key = FindLabelledKey(editScreen_, "Exit");
  if (!key) {
    o.Message = withSentence(std::move(o.Message),
                             "No cancel or exit key is labelled on the screen: the record was "
                             "left as it is.");
    return o;
  }
  // A failing key is added to the message and does not replace the reason why the row stopped.
  if (Status st = d_.SendKeys(key->tag); !st.ok()) {
    o.Message = withSentence(std::move(o.Message),
                             Format("Leaving the record with %s failed: %v", key->label, st));
    return o;
  }
  (void)d_.WaitReady(lim_.waitMs);
  pause(lim_.stepPauseMs);
  o.Message = withSentence(std::move(o.Message), Format("Left the record with %s.", key->label));
  return o;
}

// Fills the new reading, then the reason, at the positions taken when the record loaded. Nothing
// here presses Enter, so the values stay unsaved.
std::optional<RowOutcome> RowRun::typeValues() {
  const QR417KCoords& c = editCoords_;
  if (auto o = typeAt(c.EditNRRow, c.EditNRCol, row_.NewReading, "NewReading")) return o;
  ScreenSnapshot at;
  // Field exit is sent only while the cursor is still in the reading's row, left of the reason.
  // With the reading at column 20 and the reason at 40, "1234" leaves the cursor at 24 and needs
  // the key; a full field may already have moved it to 40, where the key would act on the reason.
  if (d_.ReadScreen(&at).ok() && at.CursorRow == c.EditNRRow && at.CursorCol < c.EditReasonCol) {
    if (Status st = d_.SendKeys(lim_.fieldExitKey); !st.ok()) {
      return end(RowStatus::kError, Format("SendKeys(FieldExit): %v", st));
    }
  }
  if (!row_.Reason.empty()) {
    if (auto o = typeAt(c.EditReasonRow, c.EditReasonCol, row_.Reason, "Reason")) return o;
    // A reason that fills its field gets no field exit, as the cursor may have moved on. A length
    // of 0 sends none either.
    if (static_cast<int>(row_.Reason.size()) < c.EditReasonLen) {
      ScreenSnapshot after;
      if (d_.ReadScreen(&after).ok() && after.CursorRow == c.EditReasonRow &&
          after.CursorCol >= c.EditReasonCol) {
        (void)d_.SendKeys(lim_.fieldExitKey);
      }
    }
  } else if (cfg_.ClearBlankReason) {
    // With an empty reason the field is cleared only when the setting asks for it; otherwise the
    // reason that came with the record stays.
    if (Status st = d_.SetCursor(c.EditReasonRow, c.EditReasonCol); !st.ok()) {
      return end(RowStatus::kError, Format("SetCursor(ClearReason): %v", st));
    }
    if (Status st = d_.SendKeys("[eraseeof]"); !st.ok()) {
      return end(RowStatus::kError, Format("SendKeys(ClearReason): %v", st));
    }
  }
  return std::nullopt;
}

// The last look at the screen before Enter. It reads afresh, since typeValues() keeps its own
// snapshots and leaves scr_ as it was at load.
std::optional<RowOutcome> RowRun::verifyBeforeSave() {
  if (Status st = read(); !st.ok()) {
    return end(RowStatus::kError, Format("Pre-commit ReadScreen failed: %v", st));
  }
  // A blank type at load gives no baseline, so the comparison is left out then.
  if (!meterTypeAtLoad_.empty() && meterTypeAtLoad_ != scr_.DisplayedMeterType) {
    return end(RowStatus::kError,
               Format("SAFETY HALT BEFORE SAVE: Meter type changed from %q to %q! Did "
                      "NOT press Enter.",
                      meterTypeAtLoad_, scr_.DisplayedMeterType));
  }
  // The field may come back filled: "001234" on the screen is accepted for "1234", while "91234"
  // is not.
  if (!NewReadingMatches(scr_.DisplayedNewRead, row_.NewReading)) {
    return end(RowStatus::kError,
               Format("SAFETY HALT BEFORE SAVE: Screen New reading %q does not contain "
                      "%q! Did NOT press Enter.",
                      scr_.DisplayedNewRead, row_.NewReading));
  }
  return std::nullopt;
}

// Presses the saving Enter and sorts the answer into confirmed, refused or in doubt. The order
// matters: durable record, unlocked keyboard, Enter, wait, read.
RowOutcome RowRun::commit() {
  if (hooks_.beforeCommit && !wroteBeforeCommit_) committable_ = hooks_.beforeCommit();
  // Without the caller's record a crash after Enter would leave no trace of the row, so the record
  // is left unsaved instead.
  if (!committable_.ok()) {
    return leaveRecord(
        end(RowStatus::kError,
            Format("In-flight record not written, Enter NOT pressed: %v", committable_)));
  }
  // A keyboard still locked here sends nothing, so the row is no doubt.
  if (Status st = d_.WaitUnlocked(lim_.waitMs); !st.ok()) {
    return end(RowStatus::kError, Format("Enter NOT pressed: %v", st));
  }
  // Even an error from this call counts as in doubt, because the key may have gone out before the
  // driver failed. The same holds for the failing wait and read below.
  if (Status st = d_.SendKeys("[enter]"); !st.ok()) {
    return inDoubt(Format("SendKeys(Commit Enter): %v", st));
  }
  if (Status st = d_.WaitReady(lim_.waitMs); !st.ok()) {
    return inDoubt(Format("Host timeout after commit Enter: %v", st));
  }
  pause(lim_.stepPauseMs);
  if (Status st = read(); !st.ok()) {
    return inDoubt(Format("ReadScreen after commit failed: %v", st));
  }
  // A message without the confirmation is an answer from the host: the row is an error with
  // CommitSent set but not InDoubt. Silence is in doubt.
  if (!scr_.HasDataUpdated) {
    if (scr_.StatusMessage.empty()) {
      return inDoubt(
          "AS/400 did not confirm update: Did not see 'Data updated' confirmation "
          "after pressing Enter");
    }
    RowOutcome o = end(RowStatus::kError, "AS/400 did not confirm update: " + scr_.StatusMessage);
    o.CommitSent = true;
    return o;
  }
  std::string confirmed = Format("Verified Data updated (NR=%s, Reason=%q, MeterType=%s untouched)",
                                 row_.NewReading, row_.Reason, meterTypeAtLoad_);
  RowOutcome done = end(RowStatus::kUpdated, confirmed);
  done.CommitSent = true;
  // The host has confirmed: a failing continue Enter does not undo that.
  Status cont = d_.SendKeys("[enter]");
  // A failing continue Enter or wait only adds to the message; the status stays updated. A banner
  // left behind is cleared by the next row's prepareLookup().
  if (!cont.ok()) {
    done.Message += Format("; SendKeys(Continue Enter): %v", cont);
  } else if (Status st = d_.WaitReady(lim_.waitMs); !st.ok()) {
    done.Message += Format("; Host timeout after continue Enter: %v", st);
  } else if (hooks_.settleUntil) {
    *hooks_.settleUntil = hooks_.clock->Steady() + std::chrono::milliseconds(lim_.stepPauseMs);
  } else {
    // Without settleUntil the pause is slept here. With it the caller gets the end time and must
    // let it pass, through SettleAfterRow(), before using the session.
    pause(lim_.stepPauseMs);
  }
  log(Format("CONFIRMED UPDATED: %s / %s -> NR=%s Rsn=%q", row_.Service, row_.Meter,
             row_.NewReading, row_.Reason));
  return done;
}

// Outcomes of the first two steps are returned as they are, since no record is known to be open.
// The later checks pass theirs through leaveRecord().
RowOutcome RowRun::Run() {
  if (auto o = prepareLookup()) return *o;
  if (auto o = lookup()) return *o;
  // The record is loaded: a row that stops from here leaves it.
  if (auto o = verifyLoaded()) return leaveRecord(*o);
  if (auto o = checkEditFits()) return leaveRecord(*o);
  if (auto o = typeValues()) return leaveRecord(*o);
  if (auto o = verifyBeforeSave()) return leaveRecord(*o);
  // The filled record stays on the screen on purpose: the operator presses Enter, so this outcome
  // does not go through leaveRecord().
  if (mode_ == RunMode::kFillPause) {
    return end(RowStatus::kReadyConfirm,
               Format("Filled NR=%s Reason=%q (MeterType=%s intact). Paused BEFORE Enter — check "
                      "PCOMM screen and press Enter manually if happy!",
                      row_.NewReading, row_.Reason, scr_.DisplayedMeterType));
  }
  // The row's last abort test; commit() has none, so Escape cannot split the Enter from reading
  // its answer.
  if (aborted()) return leaveRecord(end(RowStatus::kSkipped, "Aborted right before commit Enter"));
  return commit();
}

}  // namespace

void SettleAfterRow(const std::optional<std::chrono::steady_clock::time_point>& until,
                    Clock& clock) {
  if (!until) return;
  auto left = *until - clock.Steady();
  // Time the caller has already spent counts, so a pause that has run out costs nothing.
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  // Rounded up so that the sleep never ends early: 1.2 ms left becomes 2 ms.
  clock.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(left));
}

RowLimits DeriveRowLimits(const WorkRow& row, const RowSettings& cfg) {
  RowLimits l;
  l.fieldExitKey = cfg.FieldExitKey.empty() ? "[fldext]" : cfg.FieldExitKey;
  // A setting that is too small is replaced, not raised to the limit: 999 gives 6000, while 1000
  // stays 1000.
  l.waitMs = cfg.WaitTimeoutMs < 1000 ? 6000 : cfg.WaitTimeoutMs;
  l.stepPauseMs = cfg.StepDelayMs < 30 ? 30 : cfg.StepDelayMs;
  l.month = row.Month.empty() ? cfg.Month : row.Month;
  return l;
}

// Compares from the right: the row's value must end the shown text, and what stands before it may
// only be zeros.
bool NewReadingMatches(std::string_view screenValue, std::string_view rowValue) {
  std::string shown = withoutBlanks(screenValue);
  // An empty row value would match anything made of zeros, so it never matches. A shorter screen
  // value fails too, which also keeps the subtraction below from wrapping.
  if (rowValue.empty() || shown.size() < rowValue.size()) return false;
  // For "001234" and "1234" lead is 2 and both leading characters are zeros. For "1004" and "4"
  // lead is 3 and the "1" fails.
  size_t lead = shown.size() - rowValue.size();
  if (std::string_view(shown).substr(lead) != rowValue) return false;
  for (size_t i = 0; i < lead; ++i) {
    if (shown[i] != '0') return false;
  }
  return true;
}

// The checks run from cheapest to most involved: abort, missing fields, keyability, dry run,
// driver. Each can end the row before a key is sent.
RowOutcome ExecuteQR417KRow(TerminalDriver* driver, const WorkRow& row, const RowSettings& cfg,
                            RunMode mode, const RowHooks& hooks) {
  auto aborted = [&hooks] {
    bool esc = hooks.escDown ? hooks.escDown() : escKeyDown();
    return esc || (hooks.stopRequested && hooks.stopRequested());
  };
  if (aborted()) return end(RowStatus::kSkipped, "Aborted by operator (ESC/Stop)");
  if (row.Service.empty() || row.Meter.empty() || row.NewReading.empty()) {
    return end(RowStatus::kError, "Missing required field (Service, Meter, or New Reading)");
  }
  // A value that cannot be keyed as it is ends the row before any key.
  if (Status st = CheckReasonKeyable(row.Reason); !st.ok()) {
    return end(RowStatus::kError, Format("Reason %s; nothing was sent", st.message()));
  }
  if (Status st = CheckReadingKeyable(row.NewReading); !st.ok()) {
    return end(RowStatus::kError, Format("New reading %s; nothing was sent", st.message()));
  }
  RowLimits lim = DeriveRowLimits(row, cfg);
  // Comes before the null test, so a dry run works without a driver. With a readable one it adds
  // the screen state to the message, but that state does not change the result.
  if (mode == RunMode::kDryRun) {
    std::string msg = Format("DRY RUN OK: would lookup %s / %s (%s) -> NewReading=%s, Reason=%q",
                             row.Service, row.Meter, lim.month, row.NewReading, row.Reason);
    ScreenSnapshot snap;
    if (driver != nullptr && driver->CanReadScreen() && driver->ReadScreen(&snap).ok()) {
      msg = Format("DRY RUN OK [screen=%s]: %s / %s -> NR=%s Rsn=%q",
                   ScreenStateText(ParseQR417KScreen(snap).State), row.Service, row.Meter,
                   row.NewReading, row.Reason);
    }
    return end(RowStatus::kVerified, msg);
  }
  if (driver == nullptr) return end(RowStatus::kError, "Terminal driver is not connected");
  // No read-back is possible here, so none of RowRun's proofs apply.
  if (!driver->CanReadScreen()) {
    return executeBlindSendInput(*driver, row, cfg, mode, aborted, hooks);
  }
  return RowRun(*driver, row, cfg, mode, hooks).Run();
}

}  // namespace tarvo
