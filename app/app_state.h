// The one central record of the running program, its operator log and the
// state snapshot that nearly every endpoint returns.
//
// Lock order, everywhere: AppState::mu, then the sync manager's lock, then
// the audit store's; AppState::mu before a terminal driver's.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"
#include "automation/qr417k_screen.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "terminal/driver.h"
#include "terminal/screen.h"

namespace httplib {
class Server;
}

namespace tarvo {

class SyncManager;

inline constexpr size_t kMaxLogLines = 300;

struct LogLine {
  std::string Time;
  std::string Level;  // "info", "ok", "warn", "err"
  std::string Message;
};
Json LogLineToJson(const LogLine& l);

struct AppState {
  std::mutex mu;
  // State below is protected by mu.
  RunConfig config;
  std::shared_ptr<SyncManager> sync;  // created with the state once sync exists
  std::string currentOperator;
  std::unique_ptr<TerminalDriver> driver;
  ScreenSnapshot screen;
  QR417KScreen parsed;
  std::vector<LogLine> logs;
  bool running = false;
  bool paused = false;
  std::string activeRowID;
  std::string runMode;
  std::string runStartedAt;
  int progressDone = 0;
  int progressTot = 0;
  std::string zimbraQuery;
  std::string machineName;
  std::string auditPath;

  // Read and set without mu.
  std::atomic<bool> stopFlag{false};
  std::atomic<bool> pauseFlag{false};
  // Written once before serving starts, read-only afterwards.
  std::function<void()> onShutdown;
  Clock* clock = &Clock::Real();

  template <typename... Args>
  void addLog(const std::string& level, std::string_view fmt, const Args&... args) {
    std::lock_guard<std::mutex> lock(mu);
    addLogLocked(level, fmt, args...);
  }
  // REQUIRES: mu held.
  template <typename... Args>
  void addLogLocked(const std::string& level, std::string_view fmt, const Args&... args) {
    appendLogLocked(level, Format(fmt, args...));
  }
  void appendLogLocked(const std::string& level, std::string message);

  // Takes mu itself: callers must not hold it.
  Json snapshotResponse();
};

// Builds the state: settings, audit trail, profiles, first log line.
std::unique_ptr<AppState> NewAppState();

std::string resolveDefaultOperator();
std::string resolveMachineName();
std::string nonEmpty(std::string_view value, std::string_view fallback);

}  // namespace tarvo
