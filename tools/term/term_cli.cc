// Argument parsing and the session loop of tarvo-term.
#include "tools/term/term_cli.h"

#include <istream>
#include <ostream>

#include "automation/qr417k_screen.h"
#include "base/format.h"
#include "base/json.h"
#include "records/key_tags.h"
#include "terminal/select.h"

namespace tarvo {
namespace {

// Turns the command line into a TermArgs, then drives one TN5250 session from it. Parsing stops at
// the first bad argument and returns its error. RunTerm connects, waits for a first screen, then
// puts each key string through one step that sends, waits if needed and prints; the --send strings
// go first, standard input after them. The first failed step ends the session, but its screen line
// is still printed.
Result<int> parsePort(const std::string& text) {
  // Five digits at most keep the sum below 100000, so it cannot overflow an int; 70000 gets past
  // this and is refused by the range check below.
  if (text.empty() || text.size() > 5) return Errorf("invalid port %q", text);
  int p = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Errorf("invalid port %q", text);
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return Errorf("invalid port %q", text);
  return p;
}

// Fills Host and, when a port is given, Port. A Port left at 0 makes RunTerm pick the default, so
// an explicit host:0 is an error.
Status parseHostPort(const std::string& arg, TermArgs* a) {
  std::string port;
  if (!arg.empty() && arg[0] == '[') {
    size_t close = arg.find(']');
    if (close == std::string::npos) return Errorf("invalid host %q", arg);
    a->Host = arg.substr(1, close - 1);
    // For [::1]:2323 the bracket closes at index 4, so Host is ::1 and rest is :2323.
    std::string rest = arg.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Errorf("invalid host %q", arg);
      port = rest.substr(1);
      if (port.empty()) return Errorf("invalid port %q", port);
    }
  } else if (std::count(arg.begin(), arg.end(), ':') == 1) {
    // Exactly one colon means HOST:PORT. An address such as ::1 has more and is taken whole by the
    // branch below.
    size_t colon = arg.find(':');
    a->Host = arg.substr(0, colon);
    port = arg.substr(colon + 1);
    if (port.empty()) return Errorf("invalid port %q", port);
  } else {
    a->Host = arg;  // a name, an IPv4 address or a bare IPv6 address
  }
  if (a->Host.empty()) return Errorf("invalid host %q", arg);
  if (!port.empty()) {
    Result<int> p = parsePort(port);
    if (!p.ok()) return p.status();
    a->Port = *p;
  }
  return Status::OK();
}

void printScreen(TerminalDriver* d, const Status& waitErr, bool parse, std::ostream& out) {
  ScreenSnapshot s;
  Status st = d->ReadScreen(&s);
  // Puts the failed send or wait into the JSON itself, so a reader of standard output sees it
  // along with the screen.
  if (st.ok() && !waitErr.ok()) s.Error = waitErr.message();
  Json line = Json::object();
  line["screen"] = ScreenSnapshotToJson(s);
  if (parse) line["parsedScreen"] = QR417KScreenToJson(ParseQR417KScreen(s));
  out << DumpJson(line) << "\n";
  // Flushed per line so that a program feeding keys through a pipe can read each screen before it
  // sends the next string.
  out.flush();
}

}  // namespace

std::string TermUsage() {
  return "usage: tarvo-term HOST[:PORT] [--tls] [--insecure-tls] [--device NAME] [--send KEYS]... "
         "[--keys-from-stdin] [--parse]\n"
         "Connects to the AS/400 with the built-in TN5250 client and prints one JSON line\n"
         "{\"screen\": ...} after connecting and after each key string, then closes.\n"
         "  HOST[:PORT]        host name or address; [IPv6]:PORT; port 23 (992 with --tls)\n"
         "  --tls              TLS with certificate and host-name verification\n"
         "  --insecure-tls     TLS without certificate verification\n"
         "  --device NAME      requested 5250 device name\n"
         "  --send KEYS        key string: text and tags such as [enter], [tab], [pf3]\n"
         "  --keys-from-stdin  after the --send strings, one key string per input line\n"
         "  --parse            also print \"parsedScreen\", the recognised billing screen\n"
         "Exits 1 with the error on standard error when the session fails, also when\n"
         "the host sends no first screen.\n";
}

Result<TermArgs> ParseTermArgs(const std::vector<std::string>& args) {
  TermArgs a;
  bool haveHost = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i past the value so the loop does not read it again. The value may itself start with a
    // dash.
    auto value = [&](const char* flag) -> Result<std::string> {
      if (i + 1 >= args.size()) return Errorf("%s needs a value", flag);
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      a.Help = true;
    } else if (arg == "--tls") {
      a.TLS = true;
    } else if (arg == "--insecure-tls") {
      a.TLS = true;
      a.InsecureTLS = true;
    } else if (arg == "--device") {
      auto v = value("--device");
      if (!v.ok()) return v.status();
      a.Device = *v;
    } else if (arg == "--send") {
      auto v = value("--send");
      if (!v.ok()) return v.status();
      a.Sends.push_back(*v);
    } else if (arg == "--keys-from-stdin") {
      a.KeysFromStdin = true;
    } else if (arg == "--parse") {
      a.Parse = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Errorf("unknown option %q", arg);
    } else if (haveHost) {
      return Errorf("unexpected argument %q", arg);
    } else {
      TARVO_RETURN_IF_ERROR(parseHostPort(arg, &a));
      haveHost = true;
    }
  }
  // Checked after the loop because --help may stand anywhere; it waives HOST, but a bad argument
  // is still an error.
  if (!haveHost && !a.Help) return Error("HOST is required");
  return a;
}

int RunTerm(const TermArgs& args, std::istream& keys, std::ostream& out, std::ostream& err,
            int waitMs) {
  DriverSelection sel;
  sel.DriverMode = "tn5250";
  sel.TN5250Host = args.Host;
  // The default is chosen here, not while parsing, because --tls may follow HOST: "host --tls"
  // gives 992, "host:2323 --tls" keeps 2323.
  sel.TN5250Port = args.Port > 0 ? args.Port : (args.TLS ? 992 : 23);
  sel.TN5250TLS = args.TLS;
  sel.TN5250InsecureTLS = args.InsecureTLS;
  sel.TN5250DeviceName = args.Device;
  auto connected = ConnectDriverWithConfig(sel);
  if (!connected.ok()) {
    err << "tarvo-term: " << connected.message() << "\n";
    return 1;
  }
  std::shared_ptr<TerminalDriver> d = *connected;
  int status = 0;
  Status wait = d->WaitReady(waitMs);
  printScreen(d.get(), wait, args.Parse, out);
  if (!wait.ok()) {
    // No screen came: the link is not usable, whatever the socket did.
    err << "tarvo-term: no screen from the host: " << wait.message() << "\n";
    (void)d->Close();
    return 1;
  }
  // Text and tabs only edit the screen locally, so the wait for the host follows only an attention
  // key. A failed send skips the wait, and either failure sets the exit status and stops the
  // caller's loop.
  auto step = [&](const std::string& k) {
    Status st = d->SendKeys(k);
    if (st.ok() && ContainsAttentionKey(k)) st = d->WaitReady(waitMs);
    printScreen(d.get(), st, args.Parse, out);
    if (!st.ok()) {
      err << "tarvo-term: " << st.message() << "\n";
      status = 1;
    }
    return st.ok();
  };
  bool going = true;
  for (const std::string& k : args.Sends) {
    if (!(going = step(k))) break;
  }
  if (going && args.KeysFromStdin) {
    std::string line;
    while (std::getline(keys, line)) {
      // Lets input with CRLF line ends work. An empty line is still a step and prints a screen.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!step(line)) break;
    }
  }
  (void)d->Close();
  return status;
}

}  // namespace tarvo
