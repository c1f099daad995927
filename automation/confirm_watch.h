// Watching for the operator's own Enter on a row left filled on the screen:
// the screens the terminal session reads and the keys it sends, in order,
// decide whether the host saved exactly the values held for that row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "automation/inflight_log.h"
#include "automation/qr417k_screen.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tarvo {

// The end of a watch.
struct ConfirmEvent {
  enum class Kind {
    kConfirmed,  // "Data updated" came right after the held record with its values
    kLeft,       // anything else: the hold stays until the operator closes it
  } kind = Kind::kLeft;
  InFlightRecord record;
  std::string why;  // for kLeft: what was seen instead
};

// Thread-safe; its mutex is a leaf and no call blocks.
class ConfirmWatch {
 public:
  // Watches record, whose values the caller has just seen on the edit
  // screen. A watch already running ends without a verdict: its hold stays.
  void Arm(InFlightRecord record) EXCLUDES(mu_);
  // Keys about to be sent. An Enter or a Reset alone keeps the watch; any
  // other key may change what the host saves.
  void OnKeys(std::string_view keys) EXCLUDES(mu_);
  // A screen read from the session. Ends the watch when the host confirmed
  // a save, or when the screen is no longer the held record.
  std::optional<ConfirmEvent> OnScreen(const QR417KScreen& parsed, bool keyboardLocked)
      EXCLUDES(mu_);
  // Ends the watch without a verdict (its hold was closed by hand).
  void Forget() EXCLUDES(mu_);
  // The record being watched, if any.
  std::optional<InFlightRecord> Watched() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  // State below is protected by mu_.
  std::optional<InFlightRecord> held_ GUARDED_BY(mu_);
  // The last screen seen was the held record showing its values, and since
  // then no key but Enter or Reset went out.
  bool onHeldScreen_ GUARDED_BY(mu_) = false;
};

// True when the screen is the held record in edit mode showing the held
// reading and reason.
bool ShowsHeldValues(const QR417KScreen& s, const InFlightRecord& r);

}  // namespace tarvo
