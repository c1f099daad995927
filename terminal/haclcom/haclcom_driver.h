// HACLCOMDriver: a PCOMM session reached through the emulator's HACL COM
// objects, driven by a 32-bit PowerShell worker over a line protocol (one
// JSON object per line each way).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/status.h"
#include "platform/child_process.h"
#include "terminal/driver.h"

namespace tarvo {

// The worker script, compiled in.
extern const char kCOMWorkerScript[];

// A decoded reply line; keys the reply leaves out stay zero.
struct comResp {
  bool OK = false;
  std::string Err;
  std::string Raw;
  int Row = 0;
  int Col = 0;
  bool Ready = false;
  std::vector<ScreenField> Fields;
};

// Decodes one reply line; a line that is not a JSON object of the reply's
// shape fails with the decoder's message.
Result<comResp> decodeComResp(std::string_view line);

// The 32-bit PowerShell: SysWOW64's when it exists (64-bit Windows), else
// System32's, under SystemRoot (C:\Windows when unset).
std::string findPowerShell32();
// PowerShell's arguments that run the worker script hidden, in a
// single-threaded apartment.
std::vector<std::string> powerShellWorkerArgs();

struct HACLCOMOptions {
  // The worker program and its arguments; empty: findPowerShell32() with
  // powerShellWorkerArgs().
  std::string program;
  std::vector<std::string> args;
  // How long the worker has to answer "connect" (PowerShell start-up and
  // the COM server's) and any other request (beyond a wait's own length).
  // A worker that misses it is killed.
  std::chrono::milliseconds connectDeadline{60000};
  std::chrono::milliseconds replyDeadline{15000};
  Clock* clock = &Clock::Real();
};

// Thread-safe: every exchange with the worker happens under mu, which keeps
// requests and replies paired. Lock order: the application state's mutex
// before mu. Close from another task cuts short a reply being waited for.
class HACLCOMDriver final : public TerminalDriver {
 public:
  explicit HACLCOMDriver(HACLCOMOptions options = {});
  ~HACLCOMDriver() override;

  bool CanReadScreen() override { return true; }
  Status Close() override;
  Status Connect(const std::string& session) override;
  std::string Name() override { return "IBM PCOMM HACL COM (32-bit)"; }
  Status ReadScreen(ScreenSnapshot* out) override;
  Status SendKeys(const std::string& keys) override;
  Status SetCursor(int row, int col) override;
  // The worker waits (timeoutMs, or 5000 when it is 0 or less) with mu held.
  Status WaitReady(int timeoutMs) override;

 private:
  // Sends one request and reads its reply within wait.
  Result<comResp> rpcLocked(const Json& request, std::chrono::milliseconds wait) REQUIRES(mu);
  void closeLocked() REQUIRES(mu);

  const HACLCOMOptions options_;
  std::atomic<bool> closing_{false};

  Mutex mu;
  // Owns the worker's stdin and the line reader.
  std::unique_ptr<platform::ChildProcess> cmd GUARDED_BY(mu);
  std::string session GUARDED_BY(mu);
};

}  // namespace tarvo
