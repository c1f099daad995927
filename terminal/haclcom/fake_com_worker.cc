// A stand-in for the PowerShell COM worker: the same line protocol, with the
// PCOMM session played by a TN5250 connection to the billing-host simulator.
//
//   --host H:P            the simulator the sessions dial
//   --sessions LETTERS    the started sessions (default A)
//   --no-pcomm            the COM class is not registered
//   --die-after N         exit after answering N requests
//   --hang-on OP          never answer that operation
//   --garbage-on OP       answer that operation with a line that is not JSON
//   --fields-fail-after N the field list fails after N fields
//   --not-ready           the session never accepts input
//   --log PATH            append every request line received
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "terminal/tn5250/tn5250_driver.h"

namespace {

// For the two counters -1 means off, since 0 is a usable value: it exits on the first request, or
// returns an empty field list.
struct Flags {
  std::string host;
  std::string sessions = "A";
  bool noPCOMM = false;
  bool notReady = false;
  int dieAfter = -1;
  std::string hangOn, garbageOn, log;
  int fieldsFailAfter = -1;
};

// The flush matters because output to a pipe is buffered and the parent would otherwise wait for a
// reply that never leaves.
void reply(const tarvo::Json& j) { std::cout << tarvo::DumpJson(j) << "\n" << std::flush; }

tarvo::Json failure(const std::string& message) { return {{"ok", false}, {"err", message}}; }

// The session lives in *term between requests. Connect replaces it only after the new one is
// ready, so a failed connect leaves an earlier session in place.
tarvo::Json handle(const Flags& f, const tarvo::Json& req,
                   std::unique_ptr<tarvo::TN5250Driver>* term) {
  std::string op = req.value("op", "");
  if (op == "connect") {
    if (f.noPCOMM) {
      return failure(
          "Retrieving the COM class factory for component with CLSID "
          "{00000000-0000-0000-0000-000000000000} failed due to the following error: 80040154 "
          "Class not registered (Exception from HRESULT: 0x80040154 (REGDB_E_CLASSNOTREG)).");
    }
    std::string letter = req.value("session", "");
    std::string notReady = "Session " + letter + " is not started or ready in IBM PCOMM";
    // The length test comes first because find would also accept a run of several started letters.
    if (letter.size() != 1 || f.sessions.find(letter) == std::string::npos)
      return failure(notReady);
    size_t colon = f.host.rfind(':');
    if (colon == std::string::npos) return failure(notReady);
    tarvo::TN5250Config cfg;
    cfg.Host = f.host.substr(0, colon);
    cfg.Port = std::atoi(f.host.c_str() + colon + 1);
    auto t = std::make_unique<tarvo::TN5250Driver>(cfg);
    if (!t->Connect("").ok() || !t->WaitReady(3000).ok()) return failure(notReady);
    *term = std::move(t);
    return {{"ok", true}};
  }
  // Only acknowledged here; the process itself ends when its input closes.
  if (op == "quit") return {{"ok", true}};
  if (op != "read" && op != "setcursor" && op != "sendkeys" && op != "waitready") {
    return failure("unknown op");
  }
  if (!*term) return failure("You cannot call a method on a null-valued expression.");
  tarvo::TN5250Driver& t = **term;
  if (op == "read") {
    tarvo::ScreenSnapshot s;
    if (tarvo::Status st = t.ReadScreen(&s); !st.ok()) return failure(st.message());
    tarvo::Json fields = tarvo::Json::array();
    for (const auto& fl : s.Fields) {
      // The list is cut short without an error: the reply is still ok and carries the fields
      // gathered so far.
      if (f.fieldsFailAfter >= 0 && static_cast<int>(fields.size()) >= f.fieldsFailAfter) break;
      fields.push_back({{"row", fl.Row}, {"col", fl.Col}, {"len", fl.Len}, {"text", fl.Text}});
    }
    std::string raw = s.Raw;
    raw.resize(1920, ' ');
    return {
        {"ok", true}, {"raw", raw}, {"row", s.CursorRow}, {"col", s.CursorCol}, {"fields", fields}};
  }
  if (op == "setcursor") {
    // The types are checked before get<int>, so a missing or non-integer value produces an error
    // reply.
    if (!req.contains("row") || !req["row"].is_number_integer() || !req.contains("col") ||
        !req["col"].is_number_integer()) {
      return failure("Cannot convert argument \"row\".");
    }
    if (tarvo::Status st = t.SetCursor(req["row"].get<int>(), req["col"].get<int>()); !st.ok()) {
      return failure(st.message());
    }
    return {{"ok", true}};
  }
  if (op == "sendkeys") {
    if (tarvo::Status st = t.SendKeys(req.value("keys", "")); !st.ok()) {
      return failure(st.message());
    }
    return {{"ok", true}};
  }
  int wait = req.value("timeoutMs", 0);
  // A missing, zero or negative time-out becomes 5000 ms.
  if (wait <= 0) wait = 5000;
  if (f.notReady) {
    // The pause is capped at 50 ms, so a request for 3000 ms is answered after 50, while one for
    // 20 ms takes 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 50)));
    return {{"ok", true}, {"ready", false}};
  }
  // Running out of time is not a failure: the reply is ok with ready set to false.
  return {{"ok", true}, {"ready", t.WaitReady(wait).ok()}};
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-pcomm" || a == "--not-ready") {
      (a == "--no-pcomm" ? f.noPCOMM : f.notReady) = true;
      continue;
    }
    // The remaining options take a value, so one that comes last without it ends the parsing.
    if (i + 1 >= argc) break;
    std::string v = argv[++i];
    if (a == "--host")
      f.host = v;
    else if (a == "--sessions")
      f.sessions = v;
    else if (a == "--die-after")
      f.dieAfter = std::atoi(v.c_str());
    else if (a == "--hang-on")
      f.hangOn = v;
    else if (a == "--garbage-on")
      f.garbageOn = v;
    else if (a == "--fields-fail-after")
      f.fieldsFailAfter = std::atoi(v.c_str());
    else if (a == "--log")
      f.log = v;
  }
  std::unique_ptr<tarvo::TN5250Driver> term;
  int answered = 0;
  for (std::string line; std::getline(std::cin, line);) {
    // Written before anything else, so requests that then hang or end the process are logged too.
    if (!f.log.empty()) std::ofstream(f.log, std::ios::app) << line << "\n";
    std::string trimmed(tarvo::TrimSpace(line));
    if (trimmed.empty()) continue;
    // With a limit of 2, two requests are answered and the third ends the process without a reply.
    // _exit skips destructors, so the session is not closed in an orderly way.
    if (f.dieAfter >= 0 && answered >= f.dieAfter) _exit(3);
    auto req = tarvo::ParseJson(trimmed);
    if (!req || !req->is_object()) {
      reply(failure("Invalid JSON primitive: " + trimmed.substr(0, 20) + "."));
      // A malformed request counts as answered; blank lines do not.
      ++answered;
      continue;
    }
    std::string op = req->value("op", "");
    if (op == f.hangOn) {
      // The process stays alive but reads nothing more, so only the caller's own time-out can end
      // the exchange.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (op == f.garbageOn) {
      // The operation itself is not carried out, yet it still counts towards the answered
      // requests.
      std::cout << "WARNING: this is not a reply\n" << std::flush;
    } else {
      reply(handle(f, *req, &term));
    }
    ++answered;
  }
  return 0;
}
