// The terminal session: the driver's owner, its reconnect, sign-on and the
// start-up macro.
#include "automation/terminal_session.h"

#include "automation/macro.h"
#include "base/format.h"
#include "base/text.h"
#include "records/key_tags.h"

namespace tarvo {
namespace {

// Owns the one terminal driver and lends it out through leases. TerminalSession::Run admits one
// caller at a time and passes it a SessionLease, whose methods connect, send keys, wait and
// refresh the stored view. GuardedDriver puts the same operations behind the driver interface, for
// code that expects a plain driver. The driver pointer, its name and the last view are shared
// under mu_, while leaseMu_ keeps leases apart. Shutdown and Disconnect take no lease, so the
// driver can vanish in the middle of an operation and each step fetches it anew.
constexpr char kNotConnected[] = "Terminal driver is not connected";

// A value below 1 means the 6000 ms default, so a lease without a configured key wait, which holds
// 0, waits 6000 ms; large values are cut to the maximum.
int effectiveWaitMs(int timeoutMs) {
  if (timeoutMs < 1) return 6000;
  return timeoutMs > kMaxWaitTimeoutMs ? kMaxWaitTimeoutMs : timeoutMs;
}

}  // namespace

// What SessionLease::Driver hands out: the lease's operations behind the
// driver interface.
class SessionLease::GuardedDriver final : public TerminalDriver {
 public:
  explicit GuardedDriver(SessionLease& l) : l_(l) {}
  bool CanReadScreen() override {
    // Fetched for each call, since a reconnect may have replaced the driver. The shared pointer
    // keeps it alive until the call returns.
    auto d = l_.current();
    return d && d->CanReadScreen();
  }
  Status Close() override {
    l_.Disconnect();
    return Status::OK();
  }
  // The argument is ignored: what to connect to comes from the session's options.
  Status Connect(const std::string&) override { return l_.EnsureConnected(); }
  std::string Name() override { return l_.DriverName(); }
  Status ReadScreen(ScreenSnapshot* out) override {
    auto d = l_.current();
    if (!d) return Error(kNotConnected);
    Status st = d->ReadScreen(out);
    // Only successful reads are passed on, and the session's last view is not changed by them.
    if (st.ok() && l_.s_.opts_.onDriverRead) l_.s_.opts_.onDriverRead(*out);
    return st;
  }
  Status SendKeys(const std::string& keys) override { return l_.SendKeys(keys); }
  Status SetCursor(int row, int col) override { return l_.SetCursor(row, col); }
  Status WaitReady(int timeoutMs) override { return l_.WaitReady(timeoutMs); }
  Status WaitUnlocked(int timeoutMs) override { return l_.WaitUnlocked(timeoutMs); }

 private:
  SessionLease& l_;
};

TerminalSession::TerminalSession(Options o) : opts_(std::move(o)) {}

TerminalSession::~TerminalSession() { Disconnect(); }

// False means that fn did not run: the session is shut down, or the lease stayed busy for all of
// busyWait. True says nothing about how fn fared.
bool TerminalSession::Run(const LeaseOptions& opts, const std::function<void(SessionLease&)>& fn) {
  if (shutdown_.load()) return false;
  if (!leaseMu_.try_lock_until(std::chrono::steady_clock::now() + opts.busyWait)) return false;
  // Asked again because a shutdown may have come while this caller was waiting for the lease.
  if (shutdown_.load()) {
    leaseMu_.unlock();
    return false;
  }
  {
    // The inner block destroys the lease before the mutex is released, so two leases never exist
    // at once.
    SessionLease lease(*this, opts);
    fn(lease);
  }
  leaseMu_.unlock();
  return true;
}

void TerminalSession::Shutdown() {
  // The flag must be set before disconnecting. A connect in progress then either sees it in
  // setDriver() and closes its driver, or has stored the driver in time for Disconnect() to take
  // it.
  shutdown_.store(true);
  Disconnect();
}

void TerminalSession::Disconnect() {
  std::shared_ptr<TerminalDriver> d;
  {
    MutexLock lock(mu_);
    // Taken out under the lock but closed outside it, so a slow close does not block others that
    // need mu_.
    d = std::move(driver_);
    driver_.reset();
    driverName_.clear();
  }
  if (d) (void)d->Close();
}

SessionView TerminalSession::LastView() {
  MutexLock lock(mu_);
  return view_;
}

void TerminalSession::SetLastView(SessionView view) {
  std::optional<SessionView> told;
  // Copied before the view is moved away; the callback runs after the lock is released, so it may
  // call LastView() itself.
  if (opts_.onView) told = view;
  {
    MutexLock lock(mu_);
    view_ = std::move(view);
  }
  if (told) opts_.onView(*told);
}

std::string TerminalSession::DriverName() {
  MutexLock lock(mu_);
  return driverName_;
}

std::shared_ptr<TerminalDriver> TerminalSession::driver() {
  MutexLock lock(mu_);
  return driver_;
}

void TerminalSession::setDriver(std::shared_ptr<TerminalDriver> d, std::string name) {
  {
    MutexLock lock(mu_);
    // Tested under mu_, the lock Disconnect() also takes, so no driver can be stored after a
    // shutdown has cleared it.
    if (!shutdown_.load()) {
      driver_ = std::move(d);
      driverName_ = std::move(name);
      return;
    }
  }
  if (d) (void)d->Close();  // shut down while connecting
}

void TerminalSession::log(const std::string& level, const std::string& message) {
  if (opts_.log) opts_.log(level, message);
}

// The deadline runs from here, so time spent waiting for the lease does not count. The key wait is
// read once and holds for the whole lease.
SessionLease::SessionLease(TerminalSession& s, const LeaseOptions& o)
    : s_(s),
      opts_(o),
      deadline_(s.opts_.clock->Steady() + o.deadline),
      keyWaitMs_(s.opts_.waitTimeoutMs ? s.opts_.waitTimeoutMs() : 0) {}

SessionLease::~SessionLease() = default;

std::shared_ptr<TerminalDriver> SessionLease::current() { return s_.driver(); }

// The first cause found is reported, in the order shutdown, stop request, Escape, deadline. The
// long waits and pauses poll this, so it must stay quick.
Status SessionLease::Cancelled() {
  if (s_.shutdown_.load()) return Error("terminal session closed: shutting down");
  if (opts_.stopRequested && opts_.stopRequested()) {
    return Error("terminal session: stop requested");
  }
  bool esc = s_.opts_.escDown ? s_.opts_.escDown() : escKeyDown();
  if (esc) return Error("terminal session: Escape pressed");
  if (s_.opts_.clock->Steady() >= deadline_) return Error("terminal session: deadline passed");
  return Status::OK();
}

Status SessionLease::EnsureConnected() {
  // An existing driver is enough, even on a cancelled lease; only a new connection is refused
  // then.
  if (current()) return Status::OK();
  TARVO_RETURN_IF_ERROR(Cancelled());
  DriverSelection sel = s_.opts_.selection ? s_.opts_.selection() : DriverSelection{};
  auto d = s_.opts_.connect ? s_.opts_.connect(sel) : ConnectDriverWithConfig(sel);
  if (!d.ok()) return d.status();
  std::shared_ptr<TerminalDriver> driver = std::move(*d);
  std::string name = driver->Name();
  s_.setDriver(std::move(driver), std::move(name));
  // setDriver() closes the driver instead of storing it after a shutdown, which shows here as no
  // driver.
  if (!current()) return Error("terminal session closed: shutting down");
  return Status::OK();
}

// Publishes a view that carries only the error and the time, so that no one takes the old screen
// for the current one, and hands the error back.
Status SessionLease::failRefresh(const Status& err) {
  SessionView v;
  v.screen.Error = err.message();
  v.screen.Timestamp = LocalClockTime(s_.opts_.clock->Now());
  v.parsed = ParseQR417KScreen(v.screen);
  s_.SetLastView(std::move(v));
  return err;
}

Status SessionLease::RefreshScreen() {
  if (Status st = EnsureConnected(); !st.ok()) return failRefresh(st);
  ScreenSnapshot snap;
  std::shared_ptr<TerminalDriver> d = current();
  Status first = d ? d->ReadScreen(&snap) : Error(kNotConnected);
  // One failed read is answered with one reconnect and one more read. If the reconnect fails, the
  // first read's error is reported, as it is the original cause.
  if (!first.ok()) {
    Disconnect();
    if (!EnsureConnected().ok()) return failRefresh(first);
    snap = ScreenSnapshot{};
    d = current();
    Status second = d ? d->ReadScreen(&snap) : Error(kNotConnected);
    if (!second.ok()) return failRefresh(second);
  }
  SessionView v;
  // Parsed before the snapshot is moved into the view.
  v.parsed = ParseQR417KScreen(snap);
  v.screen = std::move(snap);
  s_.SetLastView(std::move(v));
  return Status::OK();
}

SessionView SessionLease::View() { return s_.LastView(); }

bool SessionLease::Connected() { return current() != nullptr; }

std::string SessionLease::DriverName() { return s_.DriverName(); }

void SessionLease::Disconnect() { s_.Disconnect(); }

void SessionLease::SetView(SessionView view) { s_.SetLastView(std::move(view)); }

Status SessionLease::SetCursor(int row, int col) {
  auto d = current();
  if (!d) return Error(kNotConnected);
  return d->SetCursor(row, col);
}

Status SessionLease::SendKeys(const std::string& keys) {
  if (!current()) return Error(kNotConnected);
  if (s_.opts_.onKeys) s_.opts_.onKeys(keys);
  // Each piece waits for the keyboard to unlock, so that what follows an attention key is not
  // typed while the host is still working.
  for (const std::string& piece : SplitAfterAttentionKeys(keys)) {
    // A driver error here (a closed session) is left to the keys to report.
    bool stuck = false;
    if (Status st = waitUnlocked(keyWaitMs_, &stuck); !st.ok() && stuck) return st;
    auto d = current();
    if (!d) return Error(kNotConnected);
    TARVO_RETURN_IF_ERROR(d->SendKeys(piece));
  }
  return Status::OK();
}

// Cuts a long wait into slices so that a cancel is noticed between them. A total of 500 with a
// slice of 200 would run as 200, 200 and 100.
Status SessionLease::waitSliced(int total, const std::function<Status(TerminalDriver&, int)>& op,
                                const std::string& timedOut, bool* stuck) {
  const int slice = static_cast<int>(kSessionPollSlice.count());
  bool ignored = false;
  if (stuck == nullptr) stuck = &ignored;
  *stuck = true;  // until the driver reports otherwise
  for (int left = total; left > 0;) {
    // Returns with stuck still true, so SendKeys() and RunMacro() stop on a cancel just as they do
    // on a locked keyboard.
    TARVO_RETURN_IF_ERROR(Cancelled());
    auto d = current();
    if (!d) {
      *stuck = false;
      return Error(kNotConnected);
    }
    const int step = left < slice ? left : slice;
    const auto start = std::chrono::steady_clock::now();
    Status last = op(*d, step);
    if (last.ok()) return last;
    // An error well before the slice ran out is not a time-out (a closed
    // session): report it as it is.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The limit is nine tenths of the slice: of 200 ms, an error after 179 ms is reported as it
    // is, while one after 180 ms counts as a time-out and the wait goes on.
    if (spent.count() * 10 < step * 9) {
      *stuck = false;
      return last;
    }
    left -= step;
  }
  // A cancel during the last slice is reported as such and not as a time-out.
  TARVO_RETURN_IF_ERROR(Cancelled());
  return Error(timedOut);
}

Status SessionLease::WaitReady(int timeoutMs) {
  const int total = effectiveWaitMs(timeoutMs);
  return waitSliced(
      total, [](TerminalDriver& d, int step) { return d.WaitReady(step); },
      Format("host input ready timeout (%dms)", total));
}

Status SessionLease::WaitUnlocked(int timeoutMs) { return waitUnlocked(timeoutMs, nullptr); }

Status SessionLease::waitUnlocked(int timeoutMs, bool* stuck) {
  const int total = effectiveWaitMs(timeoutMs);
  return waitSliced(
      total, [](TerminalDriver& d, int step) { return d.WaitUnlocked(step); },
      Format("keyboard locked: the host did not unlock it within %dms", total), stuck);
}

Status SessionLease::Pause(std::chrono::milliseconds d) {
  bool full = s_.opts_.clock->SleepUnless(d, [this] { return !Cancelled().ok(); });
  if (full) return Status::OK();
  // The cause may be gone by now, such as Escape released again; the pause was still short, so a
  // general error is returned.
  Status st = Cancelled();
  return st.ok() ? Error("terminal session: pause cut short") : st;
}

// Made on first use and owned by the lease; the pointer must not be used after the lease ends.
TerminalDriver* SessionLease::Driver() {
  if (!guarded_) guarded_ = std::make_unique<GuardedDriver>(*this);
  return guarded_.get();
}

// Plays the steps until the lookup prompt appears or they run out. Running out is also OK, so the
// caller must look at the view to learn where the session stands.
Status SessionLease::RunMacro(const std::vector<std::string>& steps, int waitTimeoutMs) {
  TARVO_RETURN_IF_ERROR(EnsureConnected());
  for (const std::string& line : steps) {
    TARVO_RETURN_IF_ERROR(Cancelled());
    MacroStep step = ParseMacroStep(line);
    if (step.kind == MacroStep::kSkip) continue;
    if (step.kind == MacroStep::kPause) {
      TARVO_RETURN_IF_ERROR(Pause(std::chrono::milliseconds(step.pauseMs)));
      continue;
    }
    // A keyboard that stays locked ends the macro; other key errors do not.
    bool stuck = false;
    if (Status st = waitUnlocked(waitTimeoutMs, &stuck); !st.ok() && stuck) return st;
    (void)SendKeys(step.keys);
    // Plain typing brings no new screen, so a short pause is enough and the refresh is left out.
    if (!ContainsAttentionKey(step.keys)) {
      TARVO_RETURN_IF_ERROR(Pause(std::chrono::milliseconds(80)));
      continue;
    }
    (void)WaitReady(waitTimeoutMs);
    TARVO_RETURN_IF_ERROR(Cancelled());
    TARVO_RETURN_IF_ERROR(Pause(std::chrono::milliseconds(180)));
    Status refreshed = RefreshScreen();
    // A failed refresh ends the macro only when the connection is gone as well.
    if (!refreshed.ok() && !Connected()) return refreshed;
    // The goal is reached, so the remaining steps are dropped; their keys would be typed into the
    // prompt.
    if (View().parsed.State == ScreenState::kLookupReady) {
      s_.log("ok", "Startup macro reached QR417K Lookup Prompt.");
      return Status::OK();
    }
  }
  Status refreshed = RefreshScreen();
  if (!refreshed.ok() && !Connected()) return refreshed;
  s_.log("info", Format("Startup macro finished (Screen state: %s).",
                        ScreenStateText(View().parsed.State)));
  return Status::OK();
}

SessionLease::SignOnOutcome SessionLease::SignOn(const std::string& user,
                                                 const std::string& password, int waitTimeoutMs,
                                                 const std::function<void()>& beforeTyping) {
  SignOnOutcome out;
  if (Status st = RefreshScreen(); !st.ok()) {
    out.message = st.message();
    return out;
  }
  SessionView v = View();
  // A host still busy (no screen yet, or an interim one with the keyboard
  // locked) is waited for before its screen is judged.
  if (v.screen.KeyboardLocked && !v.screen.InError) {
    Status st = WaitUnlocked(waitTimeoutMs);
    if (st.ok()) st = RefreshScreen();
    if (!st.ok()) {
      out.message = st.message();
      return out;
    }
    v = View();
  }
  // Nothing is typed on any other screen, so the credentials cannot land in a foreign field.
  if (v.parsed.State != ScreenState::kSignOn) {
    out.kind = SignOnOutcome::kNotOnSignOn;
    out.message = std::string(ScreenStateText(v.parsed.State));
    return out;
  }
  // Called only once the sign-on screen is certain, just before the first key.
  if (beforeTyping) beforeTyping();
  const QR417KCoords c = v.parsed.Coords;
  // Keys that could not be typed end the sign-on with their error. A
  // driver's error may quote the keys, so the password's is not passed on.
  (void)SetCursor(c.SignOnUserRow, c.SignOnUserCol);
  Status typed = SendKeys("[eraseeof]" + user);
  (void)SetCursor(c.SignOnPassRow, c.SignOnPassCol);
  bool stuck = false;
  // If the user ID failed, typed keeps that error and neither the password nor Enter is sent.
  if (typed.ok()) {
    if (Status st = waitUnlocked(waitTimeoutMs, &stuck); !st.ok() && stuck) typed = st;
  }
  if (typed.ok() && !SendKeys("[eraseeof]" + password).ok()) {
    typed = Error("Sign-On: the password could not be typed");
  }
  if (typed.ok()) typed = SendKeys("[enter]");
  if (!typed.ok()) {
    out.kind = SignOnOutcome::kRefreshFailed;
    out.message = typed.message();
    return out;
  }
  (void)WaitReady(waitTimeoutMs);
  (void)Pause(std::chrono::milliseconds(200));
  (void)RefreshScreen();
  v = View();
  // The screen decides the result: still on sign-on means refused, with the host's message when it
  // shows one.
  if (v.parsed.State == ScreenState::kSignOn) {
    out.kind = SignOnOutcome::kStayed;
    out.message = TrimSpaceCopy(v.parsed.StatusMessage);
    if (out.message.empty()) {
      out.message =
          "Sign-On stayed on Sign-On screen (check User ID, Password, or console message)";
    }
    return out;
  }
  out.kind = SignOnOutcome::kSignedOn;
  return out;
}

}  // namespace tarvo
