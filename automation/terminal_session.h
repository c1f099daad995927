// The terminal session: the one owner of the connected driver, its
// reconnect, sign-on and the start-up macro. Callers borrow it for one
// function at a time; every wait and pause in there has a deadline and ends
// early on shutdown, a stop request or the Escape key.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/qr417k_screen.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "terminal/driver.h"
#include "terminal/screen.h"
#include "terminal/select.h"

namespace tarvo {

// Upper bound of one host wait; the settings' waitTimeoutMs is clamped to it.
inline constexpr int kMaxWaitTimeoutMs = 60000;
// How often a wait asks whether it was cancelled.
inline constexpr std::chrono::milliseconds kSessionPollSlice{50};

// The last screen read and its recognised state.
struct SessionView {
  ScreenSnapshot screen;
  QR417KScreen parsed;
};

// How one caller borrows the session.
struct LeaseOptions {
  // How long to wait while another caller holds the session; zero does not
  // wait at all.
  std::chrono::milliseconds busyWait{0};
  // Time the whole function may take, from the moment it starts; waits and
  // pauses end there with "terminal session: deadline passed".
  std::chrono::milliseconds deadline{std::chrono::minutes(5)};
  // Polled by every wait and pause; true ends them with
  // "terminal session: stop requested" (the run's stop flag).
  std::function<bool()> stopRequested;
};

class TerminalSession;

// Exclusive use of the session, handed to the function given to
// TerminalSession::Run and valid only inside it, on that one thread. No
// operation takes an application lock; none holds the session's own small
// lock across driver work.
class SessionLease {
 public:
  // Non-OK once this lease is cancelled: "terminal session closed: shutting
  // down", "... stop requested", "... Escape pressed", "... deadline passed".
  Status Cancelled();

  // Connects from the current selection when no driver is connected. Never
  // retries; refuses with the cancel error once cancelled.
  Status EnsureConnected();
  // EnsureConnected, then reads the screen; after a failed read closes the
  // driver, connects once more and reads again. Stores the result (or an
  // error snapshot carrying the message and the time) as the session's view.
  Status RefreshScreen();
  // The view after the latest refresh of this session.
  SessionView View();
  // True while a driver is connected.
  bool Connected();
  // The connected driver's name, or empty.
  std::string DriverName();
  // Closes and forgets the driver.
  void Disconnect();
  // Replaces the stored view (the screen shown after a disconnect).
  void SetView(SessionView view);

  // Driver operations; "Terminal driver is not connected" without a driver.
  Status SetCursor(int row, int col);
  // Never types into a locked keyboard: before the keys, and again after
  // each attention key in them, waits for the keyboard (WaitUnlocked with
  // the session's wait limit). A lock that outlasts it ends the call with
  // that error and the rest of the keys unsent.
  Status SendKeys(const std::string& keys);
  // Waits for the host to accept input: timeoutMs below 1 means 6000 and is
  // capped at kMaxWaitTimeoutMs; ends early with the cancel error.
  Status WaitReady(int timeoutMs);
  // Waits until the keyboard takes keys (unlocked, or locked by a host error
  // that Reset clears); the same limits as WaitReady. A lock that outlasts
  // them is "keyboard locked: the host did not unlock it within %dms".
  Status WaitUnlocked(int timeoutMs);
  // Sleeps through the session's clock; ends early with the cancel error.
  Status Pause(std::chrono::milliseconds d);

  // A driver for code that drives the session itself (row entry): its
  // WaitReady is the lease's, its Close is Disconnect; valid during the
  // lease only. Never null; without a driver its calls fail as above.
  TerminalDriver* Driver();

  // Runs start-up macro steps, connecting first when needed. Errors of single keys and waits are
  // not examined; the macro ends early at the lookup prompt (logged "ok"), on a cancel, or when a
  // refresh leaves no driver (the refresh error). Returns that error, or OK.
  Status RunMacro(const std::vector<std::string>& steps, int waitTimeoutMs);

  struct SignOnOutcome {
    enum Kind {
      kRefreshFailed,  // message: the refresh error, or the wait or keys that failed
      kNotOnSignOn,    // message: the recognised state
      kStayed,         // message: the host's line or the fixed text
      kSignedOn,       // message: empty
    } kind = kRefreshFailed;
    std::string message;
  };
  // Signs on from the sign-on screen: refresh (after the keyboard unlocks,
  // when the host is still busy with an interim screen or has sent none),
  // user ID, password, Enter, wait, refresh. beforeTyping runs once the
  // sign-on screen is confirmed.
  // The password goes to the driver and nowhere else.
  SignOnOutcome SignOn(const std::string& user, const std::string& password, int waitTimeoutMs,
                       const std::function<void()>& beforeTyping);

 private:
  friend class TerminalSession;
  class GuardedDriver;
  SessionLease(TerminalSession& s, const LeaseOptions& o);
  ~SessionLease();
  std::shared_ptr<TerminalDriver> current();
  Status failRefresh(const Status& err);
  // Runs op in slices of kSessionPollSlice until it succeeds, fails at once,
  // the lease is cancelled, or total ms have passed (then timedOut, and
  // *stuck set when given).
  Status waitSliced(int total, const std::function<Status(TerminalDriver&, int)>& op,
                    const std::string& timedOut, bool* stuck = nullptr);
  // WaitUnlocked; *stuck tells a lock that outlasted the limit (or a
  // cancel) from a driver error such as a closed session.
  Status waitUnlocked(int timeoutMs, bool* stuck);

  TerminalSession& s_;
  const LeaseOptions& opts_;
  std::chrono::steady_clock::time_point deadline_;
  const int keyWaitMs_;  // the session's wait limit, read when the lease began
  std::unique_ptr<GuardedDriver> guarded_;
};

class TerminalSession {
 public:
  using Connector =
      std::function<Result<std::shared_ptr<TerminalDriver>>(const DriverSelection& sel)>;
  struct Options {
    Clock* clock = &Clock::Real();
    // Builds and connects a driver (ConnectDriverWithConfig by default).
    Connector connect;
    // The settings a connect uses, read at every connect.
    std::function<DriverSelection()> selection;
    // The host wait limit in ms (the settings' waitTimeoutMs), read when a
    // lease begins; the keyboard wait before keys uses it. 6000 when absent.
    std::function<int()> waitTimeoutMs;
    // One operator-log line; called without the session's small lock.
    std::function<void(const std::string& level, const std::string& message)> log;
    // True while Escape is held (escKeyDown by default).
    std::function<bool()> escDown;
    // Told of every view stored (a refresh, SetView, SetLastView) and of
    // every key string a lease is about to send, on the caller's thread and
    // without the session's small lock. Callers of SetLastView must hold no
    // application lock when these are set.
    std::function<void(const SessionView&)> onView;
    std::function<void(const std::string& keys)> onKeys;
    // Told of every screen read through a lease's Driver() (row entry reads
    // the session itself), on the lease's thread; the same rules.
    std::function<void(const ScreenSnapshot&)> onDriverRead;
  };
  explicit TerminalSession(Options o);
  // Closes the driver.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Runs fn with the session to itself. Returns false without calling fn
  // when another caller keeps it beyond opts.busyWait (busy), or once the
  // session is shut down. The caller must hold no application lock.
  [[nodiscard]] bool Run(const LeaseOptions& opts, const std::function<void(SessionLease&)>& fn)
      EXCLUDES(leaseMu_, mu_);

  // Any thread, no lease needed: ends every wait and pause at once, closes
  // the driver and refuses later leases.
  void Shutdown() EXCLUDES(mu_);
  // Any thread, no lease needed: closes and forgets the driver (a changed
  // driver setting). A lease in progress sees no driver from then on.
  void Disconnect() EXCLUDES(mu_);
  // Any thread: the view and the driver name as the last refresh left them.
  SessionView LastView() EXCLUDES(mu_);
  void SetLastView(SessionView view) EXCLUDES(mu_);
  std::string DriverName() EXCLUDES(mu_);
  bool IsShutDown() const { return shutdown_.load(); }

 private:
  friend class SessionLease;
  std::shared_ptr<TerminalDriver> driver() EXCLUDES(mu_);
  void setDriver(std::shared_ptr<TerminalDriver> d, std::string name) EXCLUDES(mu_);
  void log(const std::string& level, const std::string& message);

  const Options opts_;
  std::atomic<bool> shutdown_{false};

  // Held for the whole of one lease; taken before mu_.
  TimedMutex leaseMu_ ACQUIRED_BEFORE(mu_);
  // A leaf lock: held only to copy the fields below, never across driver work.
  Mutex mu_;
  std::shared_ptr<TerminalDriver> driver_ GUARDED_BY(mu_);
  std::string driverName_ GUARDED_BY(mu_);
  SessionView view_ GUARDED_BY(mu_);
};

}  // namespace tarvo
