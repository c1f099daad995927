// TN5250Driver: a 5250 display session straight to the AS/400 over TCP or
// TLS, with a background reader task that applies the host's records.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/status.h"
#include "terminal/driver.h"
#include "terminal/tn5250/connection.h"
#include "terminal/tn5250/data_stream.h"
#include "terminal/tn5250/telnet.h"

namespace tarvo {

struct TN5250Config {
  std::string Host;
  int Port = 0;
  bool UseTLS = false;
  bool InsecureTLS = false;  // skip certificate verification
  std::string DeviceName;    // requested 5250 device name, may be empty
  std::string CAFile;        // PEM certificates trusted besides the system's
};

Json TN5250ConfigToJson(const TN5250Config& c);

// Thread-safe: every operation takes mu. Lock order: the application state's
// mutex before mu; mu is never held during network I/O.
class TN5250Driver final : public TerminalDriver {
 public:
  explicit TN5250Driver(TN5250Config cfg, Clock* clock = &Clock::Real());
  // Closes the session and joins the reader task.
  ~TN5250Driver() override;

  bool CanReadScreen() override { return true; }
  Status Close() override EXCLUDES(mu);
  // Dials, starts the reader and waits up to 4.5 s for the first screen. A
  // session already open is closed first; a Connect while another is under
  // way fails.
  Status Connect(const std::string& session) override EXCLUDES(mu);
  std::string Name() override;
  Status ReadScreen(ScreenSnapshot* out) override EXCLUDES(mu);
  Status SendKeys(const std::string& keys) override EXCLUDES(mu);
  Status SetCursor(int row, int col) override EXCLUDES(mu);
  // A time-out below 1 means 6000 ms.
  Status WaitReady(int timeoutMs) override EXCLUDES(mu);
  // A time-out below 1 means 6000 ms.
  Status WaitUnlocked(int timeoutMs) override EXCLUDES(mu);

  // Test seam: the first-screen wait.
  void SetHandshakeWaitForTesting(std::chrono::milliseconds d) { handshakeWait_ = d; }

 private:
  Status connect(const std::string& session) EXCLUDES(mu);
  void readerLoop(const std::shared_ptr<Tn5250Connection>& c) EXCLUDES(mu);
  Status handleTelnetEvent(const TelnetEvent& e, Tn5250Connection* c) EXCLUDES(mu);
  Status writeRaw(std::string_view bytes) EXCLUDES(mu);
  Status send5250Record(std::string_view payload, uint8_t opcode) EXCLUDES(mu);

  Mutex mu;
  CondVar cond;  // broadcast on every screen, keyboard or connection change
  std::shared_ptr<Tn5250Connection> conn GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  Status closeErr GUARDED_BY(mu);
  // closeErr is what Connect answers as it is: the host refused the session,
  // or hung up during the telnet negotiation.
  bool closeErrWhole GUARDED_BY(mu) = false;
  Tn5250Screen screen GUARDED_BY(mu);
  bool connecting_ GUARDED_BY(mu) = false;  // a Connect is under way

  // Read-only once Connect has started.
  const TN5250Config cfg;
  Clock* const clock_;
  std::chrono::milliseconds handshakeWait_{4500};

  // Touched only by the one Connect under way and by the destructor.
  std::thread reader_;
  // Used only by the reader task.
  TelnetReader telnet_;
  TelnetOptions options_;
  bool gotRecord_ = false;  // the host has sent a record
};

}  // namespace tarvo
