// The one interface over every way of reaching a 5250 session.
#pragma once

#include <string>

#include "base/status.h"
#include "terminal/screen.h"

namespace tarvo {

// Every implementation guards its own state with its own mutex, so two tasks
// may call one driver at once. Lock order: the application state's mutex is
// always taken before a driver's.
class TerminalDriver {
 public:
  virtual ~TerminalDriver() = default;
  // True when ReadScreen returns real screen text.
  virtual bool CanReadScreen() = 0;
  // Ends the session; never fails, and a second call is harmless.
  virtual Status Close() = 0;
  // Called exactly once, right after construction.
  virtual Status Connect(const std::string& session) = 0;
  virtual std::string Name() = 0;
  // Fills *out; on error *out holds what the driver could still tell.
  virtual Status ReadScreen(ScreenSnapshot* out) = 0;
  // Plain characters and key tags, left to right.
  virtual Status SendKeys(const std::string& keys) = 0;
  // 1-based row 1..24 and column 1..80.
  virtual Status SetCursor(int row, int col) = 0;
  // No error once the host accepts input; an error on time-out or a closed session.
  virtual Status WaitReady(int timeoutMs) = 0;
  // No error once the keyboard takes keys: unlocked, or locked by a host
  // error that only Reset clears. An error when it stays locked for
  // timeoutMs (below 1 means 6000) or the session is closed. A driver that
  // cannot see the keyboard returns at once.
  virtual Status WaitUnlocked(int /*timeoutMs*/) { return Status::OK(); }
};

}  // namespace tarvo
