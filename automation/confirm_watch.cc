// The watch over a filled row until the operator's Enter or until the
// record is left.
#include "automation/confirm_watch.h"

#include "automation/row_execution.h"
#include "base/format.h"
#include "base/text.h"

namespace tarvo {
namespace {

// Decides whether the operator's Enter saved exactly the values held for a filled row. Arm stores
// the record, OnKeys clears onHeldScreen_ when keys other than Enter or Reset go out, and OnScreen
// compares each screen with the record, then either keeps watching or hands the record back in one
// event. A save counts as confirmed only while onHeldScreen_ is still true, so keys and screens
// must be reported in the order they happened.
bool sameMeter(const QR417KScreen& s, const InFlightRecord& r) {
  return EqualsIgnoreCase(TrimSpace(s.DisplayedMeter), TrimSpace(r.Meter)) &&
         (s.DisplayedService.empty() || EqualsIgnoreCase(s.DisplayedService, r.Service)) &&
         (s.DisplayedMonth.empty() || TrimSpace(s.DisplayedMonth) == TrimSpace(r.Month));
}

// Keys that leave the fields as they are: Enter and Reset tags only.
bool onlyEnterOrReset(std::string_view keys) {
  while (!keys.empty()) {
    bool matched = false;
    for (std::string_view tag : {std::string_view("[enter]"), std::string_view("[reset]")}) {
      // Tags are stripped from the front: "[reset][enter]" shrinks to nothing and passes, while
      // "9999[enter]" matches no tag at its first character and fails.
      if (keys.size() >= tag.size() && EqualsIgnoreCase(keys.substr(0, tag.size()), tag)) {
        keys.remove_prefix(tag.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace

bool ShowsHeldValues(const QR417KScreen& s, const InFlightRecord& r) {
  if (!s.IsQR417K || !s.IsEditMode || s.HasDataUpdated || !sameMeter(s, r)) return false;
  if (!NewReadingMatches(s.DisplayedNewRead, r.NewReading)) return false;
  // A row without a reason leaves the field to the host, so whatever it shows is accepted.
  return r.Reason.empty() || TrimSpace(s.DisplayedReason) == TrimSpace(r.Reason);
}

void ConfirmWatch::Arm(InFlightRecord record) {
  MutexLock lock(mu_);
  held_ = std::move(record);
  onHeldScreen_ = true;
}

void ConfirmWatch::OnKeys(std::string_view keys) {
  MutexLock lock(mu_);
  if (held_ && !onlyEnterOrReset(keys)) onHeldScreen_ = false;
}

std::optional<ConfirmEvent> ConfirmWatch::OnScreen(const QR417KScreen& parsed,
                                                   bool keyboardLocked) {
  MutexLock lock(mu_);
  if (!held_) return std::nullopt;
  // A screen the host has not finished (an interim one) decides nothing.
  if (keyboardLocked && !parsed.IsQR417K) return std::nullopt;
  if (ShowsHeldValues(parsed, *held_)) {
    onHeldScreen_ = true;
    return std::nullopt;
  }
  if (parsed.IsQR417K && parsed.IsEditMode && !parsed.HasDataUpdated && sameMeter(parsed, *held_)) {
    onHeldScreen_ = false;  // the values were changed; changed back, they count again
    return std::nullopt;
  }
  ConfirmEvent ev;
  ev.record = std::move(*held_);
  // Moving the record out does not empty the optional; without this reset the watch would go on
  // with a moved-from record and could give a second verdict.
  held_.reset();
  if (parsed.IsQR417K && parsed.HasDataUpdated) {
    // A confirmation that shows no meter is accepted on the strength of the flag alone; one that
    // shows a meter must match the record.
    if (onHeldScreen_ && (parsed.DisplayedMeter.empty() || sameMeter(parsed, ev.record))) {
      ev.kind = ConfirmEvent::Kind::kConfirmed;
      return ev;
    }
    ev.why = "the host saved after other keys or another screen";
  } else if (parsed.IsQR417K && parsed.IsLookupReady) {
    ev.why = "the record was left without a save";
  } else if (parsed.IsQR417K && parsed.IsEditMode) {
    ev.why = "another meter was looked up";
  } else {
    ev.why = Format("the session left the readings screen (%s)", ScreenStateText(parsed.State));
  }
  return ev;
}

void ConfirmWatch::Forget() {
  MutexLock lock(mu_);
  held_.reset();
}

std::optional<InFlightRecord> ConfirmWatch::Watched() const {
  MutexLock lock(mu_);
  return held_;
}

}  // namespace tarvo
