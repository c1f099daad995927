// tarvo-hostsim: serves the billing host's TN5250 screens on a loopback port.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/files.h"
#include "tools/hostsim/data_set.h"
#include "tools/hostsim/host_state.h"
#include "tools/hostsim/replay.h"
#include "tools/hostsim/server.h"

namespace {

// The text is printed as it stands and nothing ties it to the parser, so a change to an option, a
// range or a fault name must be made here as well. It must not contain a closing parenthesis
// followed directly by a double quote, which would end the raw string.
constexpr char kHelp[] = R"(Usage: tarvo-hostsim [options]

A TN5250 host that plays the billing AS/400 for tests, demos and training:
sign-on, main menu and the QR417K readings program, on 127.0.0.1.

Options:
  --port N            listen on 127.0.0.1:N (default 0: a free port; the port
                      is printed on the first line of standard output)
  --tls               TLS with a self-signed certificate generated at start
                      (CN localhost; clients must skip verification or trust it)
  --cert FILE --key FILE
                      with --tls: the certificate (PEM, may be a chain) and key
                      to serve instead
  --data FILE         users and meters from FILE instead of the built-in set
  --journal FILE      append every committed update to FILE (JSON lines)
  --delay-ms N        wait N ms after each screen before unlocking the keyboard
  --interim-ms N      before each screen, an interim one with the keyboard locked,
                      shown N ms
  --layout 2          the second screen layout (QR417K lines moved elsewhere)
  --query             send a 5250 query and wait for its reply before sign-on
  --fault NAME        fault switch, repeatable:
                        drop:STEP        close the connection at STEP: negotiation,
                                         signon, menu, lookup, edit, save (before
                                         the commit), updated (after the commit),
                                         continue (the key on "Data updated")
                        wrong-meter      load a different meter than asked
                        mtype-change[:MS] change the meter type MS ms (default
                                         1000) after edit mode shows
                        refuse-save      refuse every save with a message
                        malformed        send malformed records before screens
  --replay TRACE      play the host side of a recorded session (JSON lines
                      {"dir":"rx"|"tx","hex":...}) to every client
  --help              this text

Built-in data (training data): user DEMO, password DEMO5250; user TRAIN01,
password TRAIN5250 (with program messages); a few dozen meters of services
0100, 0200, 0300, 0450 and 0999 for this month and the previous one.

Data file: {"users": [{"user", "password", "messages": [...]}],
            "meters": [{"service": "0100", "meter", "month": "YYYYMM" or
                        "current" or "previous", "meterType", "reading",
                        "processed": false, "fault": NAME}]}
  A meter's "fault" is played once, on its first lookup: drop:edit,
  drop:save, drop:updated, drop:continue, wrong-meter, mtype-change[:MS], refuse-save,
  stall:edit:MS, stall:updated:MS (late keyboard unlock), sticky-updated
  (the first Enter on "Data updated" shows it again), slow:MS (edit mode and
  "Data updated" each after an interim screen of MS ms, unlocked MS ms late).

Journal: one JSON object per committed update, in commit order:
  {"time": "YYYY-MM-DD HH:MM:SS" (local), "unixMs": N, "session": N,
   "user", "device", "service", "meter", "month", "meterType",
   "oldReading", "newReading", "reason"}
A line is written when the host accepts a save, before it shows
"Data updated".

Log lines go to standard error; passwords are never logged.
)";

// Returns the exit status so that main can report and leave in one statement. Status 2 covers bad
// options as well as data and trace files that cannot be read or parsed, and 1 is left for a
// server that does not start.
int usage(const std::string& message) {
  std::cerr << "tarvo-hostsim: " << message << "\n(see --help)\n";
  return 2;
}

// The length limit keeps std::stoi from overflowing and still admits the largest bound used,
// 600000. Signs and blanks are refused. A number outside lo to hi is stored in out before false is
// returned, as with 70000 for a port, so a caller must not go on with out after a failure.
bool parseInt(const std::string& s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stoi(s);
  return out >= lo && out <= hi;
}

}  // namespace

// Runs in a fixed order: options, data set, trace, signal mask, shared state, server, then a wait
// for a signal. Files are read only after the whole command line is accepted, so the order of the
// options does not matter, except that a repeated value replaces the earlier one.
int main(int argc, char** argv) {
  using namespace tarvo;
  using namespace tarvo::hostsim;
  ServerOptions opts;
  std::string dataPath, journalPath, replayPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument as the value and moves i past it, so the loop does not read it
    // as an option. The value is taken even if it starts with dashes; false means the command line
    // has ended.
    auto next = [&](std::string& dest) {
      if (i + 1 >= argc) return false;
      dest = argv[++i];
      return true;
    };
    std::string v;
    // Ends the program at once, so later arguments are not looked at, but a mistake in an earlier
    // one is reported first.
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--port") {
      if (!next(v) || !parseInt(v, 0, 65535, opts.port)) return usage("--port needs 0 to 65535");
    } else if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--cert") {
      if (!next(opts.certFile)) return usage("--cert needs a file");
    } else if (a == "--key") {
      if (!next(opts.keyFile)) return usage("--key needs a file");
    } else if (a == "--data") {
      if (!next(dataPath)) return usage("--data needs a file");
    } else if (a == "--journal") {
      if (!next(journalPath)) return usage("--journal needs a file");
    } else if (a == "--delay-ms") {
      if (!next(v) || !parseInt(v, 0, 600000, opts.session.delayMs)) {
        return usage("--delay-ms needs a number of milliseconds");
      }
    } else if (a == "--interim-ms") {
      if (!next(v) || !parseInt(v, 0, 600000, opts.session.interimMs)) {
        return usage("--interim-ms needs a number of milliseconds");
      }
    } else if (a == "--layout") {
      if (!next(v) || !parseInt(v, 1, 2, opts.session.layout)) return usage("--layout is 1 or 2");
    } else if (a == "--query") {
      opts.session.query = true;
    } else if (a == "--fault") {
      if (!next(v)) return usage("--fault needs a name");
      // Every --fault is applied to the same faults object, which is how several switches can be
      // combined in one run.
      Status st = ApplyFault(v, opts.session.faults);
      if (!st.ok()) return usage(st.message());
    } else if (a == "--replay") {
      if (!next(replayPath)) return usage("--replay needs a file");
    } else {
      return usage(Format("unknown option %q", a));
    }
  }

  Clock& clock = Clock::Real();
  std::string dataText(DefaultDataSetText());
  // A data file replaces the built-in set completely; the two are not merged.
  if (!dataPath.empty()) {
    Result<std::string> text = platform::ReadFileBytes(dataPath);
    if (!text.ok()) return usage(Format("--data %s: %s", dataPath, text.message()));
    dataText = *text;
  }
  // The built-in text passes through the same checks as a file. The month is read once here, so
  // "current" and "previous" keep meaning the months at the start even if the program runs past
  // the end of a month.
  Result<DataSet> data = ParseDataSet(dataText, LocalMonth(clock.Now()));
  if (!data.ok()) return usage(data.message());
  // The data set is loaded and checked even for a replay, so a bad --data file stops the program
  // in this mode as well.
  if (!replayPath.empty()) {
    Result<std::string> text = platform::ReadFileBytes(replayPath);
    if (!text.ok()) return usage(Format("--replay %s: %s", replayPath, text.message()));
    Result<std::vector<ReplayStep>> steps = ParseTrace(*text);
    if (!steps.ok()) return usage(Format("--replay %s: %s", replayPath, steps.message()));
    // An empty opts.replay stands for no replay, as the start line below shows, so a trace without
    // steps has to be refused here instead of being passed on.
    if (steps->empty()) return usage(Format("--replay %s: no steps", replayPath));
    opts.replay = *steps;
  }

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // New threads inherit this mask. A thread started earlier would have the signals unblocked, and
  // their default action would end the process before Stop could run.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The state, logMu and log are declared before the server because locals are destroyed in
  // reverse order, so they outlive it. The data set is moved from here and must not be read
  // afterwards.
  HostState state(std::move(*data), journalPath, clock);
  std::mutex logMu;
  // The lock keeps the time, text and line end of one entry together when several threads log. It
  // captures logMu and clock by reference, so it must not be used after main returns.
  auto log = [&logMu, &clock](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMu);
    std::cerr << LocalDateTime(clock.Now()) << " " << line << "\n";
  };
  Result<std::unique_ptr<Server>> server = Server::Start(opts, state, clock, log);
  if (!server.ok()) {
    std::cerr << "tarvo-hostsim: " << server.message() << "\n";
    return 1;
  }
  // port() gives the port really in use, which the caller cannot know in advance with --port 0.
  // std::endl flushes, so a program reading this line through a pipe gets it at once rather than
  // when the buffer fills.
  std::cout << "tarvo-hostsim listening on 127.0.0.1:" << (*server)->port()
            << (opts.tls ? " (TLS)" : "") << (opts.replay.empty() ? "" : " (replay)") << std::endl;
  int sig = 0;
  // Holds the main thread until SIGINT or SIGTERM arrives, and takes the signal without a handler,
  // so the code after it is ordinary code that may lock and log. Both signals stay blocked
  // afterwards, so a second Ctrl-C does not cut the stop short.
  sigwait(&sigs, &sig);
  log(Format("signal %d: stopping", sig));
  (*server)->Stop();
  // Being stopped by a signal is the normal end, so it counts as success.
  return 0;
}
