// Process entry and lifecycle.
#include "app/lifecycle.h"

#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <new>
#include <thread>

#include "app/app_state.h"
#include "app/config.h"
#include "app/endpoints.h"
#include "app/http_server.h"
#include "app/router.h"
#include "app/run_endpoints.h"
#include "app/version.h"
#include "base/clock.h"
#include "base/delayed_call.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "sync/sync_manager.h"

namespace tarvo {
namespace {

constexpr char kUsage[] =
    "Usage of tarvo:\n"
    "  --no-browser\n"
    "    \tdo not auto-open desktop window on startup\n"
    "  --port int\n"
    "    \tlocal HTTP port (falls back to free port if busy) (default 8787)\n";

constexpr char kRule[] = "============================================================";

// Where a failure to start is kept: beside the settings file, since a
// windowed program's standard error goes nowhere.
std::string startupLogPath() {
  std::string settings = configFilePath();
  size_t slash = settings.find_last_of("/\\");
  if (slash == std::string::npos) return kStartupLogFileName;
  return JoinPath(settings.substr(0, slash), kStartupLogFileName);
}

// A failure the operator must see: appended to the start-up log and shown
// (a message box on Windows).
void reportFailure(const std::string& stamped, const std::string& message) {
  (void)platform::AppendFileSynced(startupLogPath(), stamped + "\n", 0644);
  platform::ShowFatalError("Tarvo could not start: " + message + "\n\nThis is kept in " +
                           startupLogPath() + ".");
}

std::string stampNow() {
  std::string line = LocalDateTime(std::chrono::system_clock::now());
  for (char& c : line) {
    if (c == '-') c = '/';
  }
  return line;
}

int usageError(const std::string& message, int* exitCode) {
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  std::fputs(kUsage, stderr);
  if (!message.empty()) reportFailure(stampNow() + " " + message, message);
  *exitCode = 2;
  return 2;
}

// Only these exact spellings count: "tRUE" or "yes" returns false and leaves *out as it was.
bool parseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

void fatal(const std::string& message) {
  std::string line = stampNow() + " " + message;
  std::fprintf(stderr, "%s\n", line.c_str());
  reportFailure(line, message);
}

// An exception nobody caught (out of memory among them) ends the process
// through here, so that it does not vanish without a word.
[[noreturn]] void onTerminate() {
  std::string what = "unknown error";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      what = "out of memory";
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
  }
  fatal("stopped on an internal error: " + what);
  std::abort();
}

// libcurl treats any count other than the one it passed as a write error, and without a callback
// it would print the body to stdout.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Calls onSignal on the first interrupt or terminate request, from a thread
// of its own that Close (or the destructor) stops and joins.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> onSignal)
      : thread_([this, onSignal = std::move(onSignal)] { watch(onSignal); }) {}
  ~SignalWatch() { Close(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Returns within one slice of the wait.
  void Close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{100};

  void watch(const std::function<void()>& onSignal) {
    while (!stop_.load()) {
      if (platform::WaitForTerminationSignal(std::chrono::steady_clock::now() + kSlice)) {
        onSignal();
        return;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once the flag exists
};

}  // namespace

// nullopt means the process should end with *exitCode: 0 after help, 2 after an error. On success
// *exitCode is not written. One or two dashes are equal, and a repeated flag keeps its last value.
std::optional<Flags> parseFlags(const std::vector<std::string>& args, int* exitCode) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      usageError("bad flag syntax: " + a, exitCode);
      return std::nullopt;
    }
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first '=': "-port=80=1" gives the value "80=1", which the number check then
    // refuses.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      std::fputs(kUsage, stderr);
      *exitCode = 0;
      return std::nullopt;
    }
    if (name == "no-browser") {
      if (!hasValue) {
        // Never takes the next argument: in "-no-browser false" the word "false" ends the flags
        // and noBrowser stays true.
        f.noBrowser = true;
      } else if (!parseBool(value, &f.noBrowser)) {
        usageError(Format("invalid boolean value %q for -no-browser: parse error", value),
                   exitCode);
        return std::nullopt;
      }
    } else if (name == "port") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          usageError("flag needs an argument: -port", exitCode);
          return std::nullopt;
        }
        // Taken even when it starts with a dash, so "-port -1" yields -1; RunTarvo checks the
        // range.
        value = args[++i];
      }
      int port = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole value must be a number: "80x" parses as 80 but stops at the 'x', and an empty or
      // overflowing value sets ec.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        usageError(Format("invalid value %q for flag -port: parse error", value), exitCode);
        return std::nullopt;
      }
      f.port = port;
    } else {
      usageError("flag provided but not defined: -" + name, exitCode);
      return std::nullopt;
    }
  }
  return f;
}

namespace {

enum class PingAnswer { kAlive, kOther, kTimedOut };

PingAnswer pingOnce(int port) {
  CURL* curl = curl_easy_init();
  if (!curl) return PingAnswer::kOther;
  std::string url = Format("http://127.0.0.1:%d/api/ping", port);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 400L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OPERATION_TIMEDOUT) return PingAnswer::kTimedOut;
  return rc == CURLE_OK && status == 200 ? PingAnswer::kAlive : PingAnswer::kOther;
}

}  // namespace

bool isExistingInstanceAlive(int port) {
  // A live instance busy for a moment answers late; a second instance beside
  // it would key from the same audit trail.
  constexpr int kAttempts = 5;
  for (int i = 0; i < kAttempts; ++i) {
    PingAnswer a = pingOnce(port);
    if (a != PingAnswer::kTimedOut) return a == PingAnswer::kAlive;
  }
  return false;
}

// The first candidate that starts wins, and gets the app-window arguments; the default opener is
// the last resort, its result ignored.
void OpenBrowser(const std::string& url) {
  std::vector<std::string> args = {"--app=" + url, "--window-size=1420,880"};
  for (const auto& candidate : platform::BrowserCandidates()) {
    if (platform::StartDetached(candidate, args).ok()) return;
  }
  auto [opener, openerArgs] = platform::DefaultUrlOpener(url);
  (void)platform::StartDetached(opener, openerArgs);
}

int RunTarvo(const std::vector<std::string>& args) {
  int exitCode = 0;
  auto flags = parseFlags(args, &exitCode);
  if (!flags) return exitCode;

  if (Status st = platform::DisableCrashDumps(); !st.ok()) {
    std::fprintf(stderr, "%s\n", Format("crash dumps stay possible: %v", st).c_str());
  }
  std::set_terminate(onTerminate);
  platform::InstallTerminationHandlers();
  platform::ReturnLargeBlocksToSystem();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (isExistingInstanceAlive(flags->port)) {
    std::string running = Format("http://127.0.0.1:%d", flags->port);
    std::printf("Tarvo is already running: %s\n", running.c_str());
    std::fflush(stdout);
    if (!flags->noBrowser) OpenBrowser(running);
    return 0;
  }

  // The state lives until the process ends; it is never torn down under
  // tasks that may still hold it.
  AppState* state = NewAppState().release();

  auto server = std::make_shared<ConsoleServer>();
  int port = flags->port;
  bool bound = port >= 0 && port <= 65535 && server->Bind(port);
  if (!bound) {
    port = server->BindAny();
    if (port < 0) {
      fatal(Format("failed to bind local port: %v", std::strerror(errno)));
      return 1;
    }
  }
  std::string url = Format("http://127.0.0.1:%d", port);

  std::printf("%s\n", kRule);
  std::printf("  Tarvo v%s — City of Velmora · AS/400 Billing Operations\n", kAppVersion);
  std::printf("  Direct TN5250 + IBM PCOMM v6.0 · Engineered by Orlenfield\n");
  std::printf("%s\n", kRule);
  std::printf("  Local UI   : %s\n", url.c_str());
  std::printf("  Audit Log  : %s\n", state->audit->Path().c_str());
  std::printf("  Safety     : Press ESC anytime to immediately abort a run.\n");
  std::printf("%s\n", kRule);
  std::fflush(stdout);

  InstallRoutes(server->Http(), *state, port);

  auto stopping = std::make_shared<std::atomic<bool>>(false);
  // Requests in progress get 2 s once the runner is idle; then the process
  // ends regardless.
  auto exitWatchdog = std::make_shared<DelayedCall>([] {
    std::fflush(stdout);
    std::_Exit(0);
  });
  // Takes no lock: a request holding the state or the terminal session
  // cannot hold up the end of the process. Runs once, however often asked.
  auto shutdown = std::make_shared<DelayedCall>([state, server, stopping, exitWatchdog] {
    // A row before its commit Enter stops at its next abort point; one past
    // it finishes and is audited before the session closes.
    state->runner->RequestStop();
    (void)state->runner->WaitIdle(state->runner->StopBound());
    if (!stopping->exchange(true)) exitWatchdog->RunAfter(std::chrono::seconds(2));
    state->runner->RequestStop();
    if (state->sync) state->sync->Stop();  // no wait: an exchange ends on its own
    state->session->Shutdown();            // ends host waits and pauses, closes the driver
    server->Stop();
  });
  // The console's request is answered before the end begins.
  state->onShutdown = [shutdown] { shutdown->RunAfter(std::chrono::milliseconds(150)); };

  DelayedCall browser([url] { OpenBrowser(url); });
  if (!flags->noBrowser) browser.RunAfter(std::chrono::milliseconds(250));
  SignalWatch signals([shutdown] { shutdown->RunAfter(std::chrono::milliseconds(0)); });

  bool served = server->Listen();
  // Every thread started here is joined before the process ends: the watch
  // and a browser window not yet opened are cancelled, a shutdown in
  // progress is waited for (the watchdog bounds it).
  signals.Close();
  browser.Close();
  shutdown->Close();
  exitWatchdog->Close();
  if (!served && !stopping->load()) {
    fatal(Format("server stopped: %v", std::strerror(errno)));
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace tarvo
