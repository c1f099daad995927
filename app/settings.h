// The settings in force, behind a lock of their own, and what one change of
// them did.
#pragma once

#include <functional>
#include <string>

#include "app/config.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace tarvo {

// Any thread; the lock is a leaf, held only to copy. Changes go through
// AppState::changeSettings, which saves before it calls Set.
class Settings {
 public:
  // Writes a settings file's bytes: the file beside the executable, whole or
  // not at all.
  using Writer = std::function<Status(const std::string& bytes)>;
  explicit Settings(Writer write = {}) : write_(std::move(write)) {}

  RunConfig Get() const EXCLUDES(mu_);
  // Puts c in force without saving it: the settings just read from the
  // file, or a test's.
  void Set(RunConfig c) EXCLUDES(mu_);
  // Edits the settings in force in memory only: a value the program takes
  // for as long as it runs (a month the workbooks give), or a test's.
  void EditInMemory(const std::function<void(RunConfig&)>& edit) EXCLUDES(mu_);

  // The file's bytes for c: normalised, the sync key protected. A key that
  // cannot be protected is an error ("sync key cannot be protected: …"),
  // never written in the clear nor as an empty key.
  static Result<std::string> Encode(const RunConfig& c);
  // Writes bytes through the writer.
  Status Write(const std::string& bytes) const;

 private:
  const Writer write_;
  mutable Mutex mu_;
  RunConfig config_ GUARDED_BY(mu_);
};

// What a settings change did, or why it was refused.
enum class SettingsRefusal { kNone, kRunActive, kInvalid, kNotSaved };
struct SettingsChange {
  RunConfig before;
  RunConfig after;  // normalised; in force unless refused
  SettingsRefusal refused = SettingsRefusal::kNone;
  std::string error;    // the refusal's message
  std::string warning;  // a save that failed where failing does not refuse
  bool ok() const { return refused == SettingsRefusal::kNone; }
};

// How a change goes.
struct SettingsChangeOptions {
  // Refused with this message while a run is active; empty: allowed.
  std::string refuseWhileRunning;
  // The operator asked for this change: a failed save refuses it and changes
  // nothing. Otherwise (a value the program keeps on its own) the change is
  // put in force all the same and the failure becomes a warning.
  bool asked = true;
  // The caller starts an exchange with the new settings itself: the sync
  // manager is given them without asking for one.
  bool exchangeFollows = false;
};

}  // namespace tarvo
