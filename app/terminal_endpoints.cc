// Terminal endpoints, screen refresh, sign-on and the start-up macro.
#include "app/terminal_endpoints.h"

#include <functional>

#include "app/endpoints.h"
#include "app/request_body.h"
#include "app/router.h"
#include "automation/macro.h"
#include "automation/qr417k_screen.h"
#include "base/text.h"
#include "records/key_tags.h"

namespace tarvo {
namespace {

// Serves the HTTP requests that work the terminal session. Apart from the profile listing, the
// handlers do their terminal work in a lambda passed to s.session->Run, and results and refusals
// come back through captured locals. After Run the order of tests sets the status: 409 for a busy
// session or an active run, then 400 or 500, then the reply. Settings, the running flag and the
// operator are shared under s.mu, which is let go before any terminal call so that other requests
// are not held up by the host.
Json screenReply(const SessionView& v) {
  return Json{{"screen", ScreenSnapshotToJson(v.screen)},
              {"parsedScreen", QR417KScreenToJson(v.parsed)}};
}

bool runActive(AppState& s) {
  MutexLock lock(s.mu);
  return s.runner->Running();
}

// An operator action waits this long for a session another request holds.
LeaseOptions actionLease() {
  LeaseOptions o;
  o.busyWait = kSessionActionBusyWait;
  return o;
}

int configuredWaitMs(AppState& s) { return s.settings.Get().WaitTimeoutMs; }

// Runs fn on the connected session for an operator action. False when a run
// or another request holds the session; a failed connect goes to *failed and
// fn is not called.
bool withConnectedSession(AppState& s, Status* failed,
                          const std::function<void(SessionLease&)>& fn) {
  // Run reports a lease that was not granted, while an active run is only seen inside the lambda.
  // busy carries that second case out, and the return value joins the two.
  bool busy = false;
  bool ran = s.session->Run(actionLease(), [&](SessionLease& l) {
    if (runActive(s)) {
      busy = true;
      return;
    }
    if (Status st = l.EnsureConnected(); !st.ok()) {
      *failed = st;
      return;
    }
    fn(l);
  });
  // This is true even when the connect failed or fn recorded an error of its own. Callers must
  // test the result first, for 409, and then *failed, for 400.
  return ran && !busy;
}

// The connect line; before the host's first screen there is no screen to
// name, and a screen shown with the keyboard locked may not be the last.
void logConnected(AppState& s, const std::string& driverName, const SessionView& v,
                  const char* screenLabel) {
  if (v.screen.WaitingForHost) {
    s.addLog("ok", "Connected via %s; waiting for the host's first screen", driverName);
    return;
  }
  const bool busy = v.screen.KeyboardLocked && !v.screen.InError;
  s.addLog("ok", "Connected via %s (%s: %s%s)", driverName, screenLabel,
           ScreenStateText(v.parsed.State),
           busy ? "; the host has not unlocked the keyboard yet" : "");
}

}  // namespace

void handleAS400Profiles(AppState& s, const httplib::Request&, httplib::Response& res) {
  std::vector<AS400Profile> found = DiscoverPCOMMProfiles();  // no lock: file work
  Json list = Json::array();
  for (const auto& p : found) list.push_back(AS400ProfileToJson(p));
  {
    MutexLock lock(s.mu);
    s.profiles = found;
    // Finding nothing is stored as no value instead of an empty list, and the reply likewise gives
    // null for profiles, not [].
    if (s.profiles->empty()) s.profiles.reset();
  }
  writeJSON(res, 200, Json{{"ok", true}, {"profiles", found.empty() ? Json(nullptr) : list}});
}

void handleAS400Connect(AppState& s, const httplib::Request& req, httplib::Response& res) {
  std::optional<Json> body;
  if (!TrimSpace(req.body).empty()) {
    auto j = decodeBody(req.body);
    if (!j.ok()) return writeError(res, 400, j.message());
    if (Status st = checkSettingsBody(*j); !st.ok()) return writeError(res, 400, st.message());
    body = std::move(*j);
  }
  SettingsChange change;
  Json extra;
  bool ran = s.session->Run(actionLease(), [&](SessionLease& l) {
    // As with the settings endpoint: what cannot be saved is not applied,
    // and the session is left as it is.
    SettingsChangeOptions o;
    o.refuseWhileRunning = "Stop active run before changing terminal connection";
    change = s.changeSettings(
        [&body](RunConfig* next) { return body ? DecodeRunConfigJson(*body, next) : Status::OK(); },
        o);
    if (!change.ok()) return;
    l.Disconnect();
    if (Status st = l.RefreshScreen(); !st.ok()) {
      s.addLog("err", "AS/400 connection failed: %v", st);
      extra = Json{{"ok", false}, {"error", st.message()}};
      return;
    }
    SessionView v = l.View();
    std::string name = l.DriverName();
    logConnected(s, name, v, "Screen");
    extra = withKeys(screenReply(v), Json{{"ok", true}, {"driverName", name}});
  });
  if (!ran) return writeError(res, 409, "Stop active run before changing terminal connection");
  if (!change.ok()) return writeSettingsRefusal(res, change);
  writeJSONText(res, 200, s.snapshotText(extra));
}

void handleAS400Disconnect(AppState& s, const httplib::Request&, httplib::Response& res) {
  bool busy = false;
  bool ran = s.session->Run(actionLease(), [&](SessionLease& l) {
    if (runActive(s)) {
      busy = true;
      return;
    }
    l.Disconnect();
    // A blank view replaces the stored one, so that later readers of LastView see the disconnected
    // state and not the last host screen.
    SessionView v;
    v.screen.Timestamp = LocalClockTime(s.clock->Now());
    v.parsed = ParseQR417KScreen(v.screen);
    l.SetView(std::move(v));
    s.addLog("info", "Disconnected from AS/400 terminal.");
  });
  if (!ran || busy) return writeError(res, 409, "Stop active run before disconnecting");
  writeJSONText(res, 200, s.snapshotText());
}

namespace {

// True when the cursor sits in a password position: inside a non-display
// field, or on the sign-on screen's password row.
bool cursorInPassword(const SessionView& v) {
  for (const ScreenField& f : v.screen.Fields) {
    if (f.NonDisplay && f.Row == v.screen.CursorRow && v.screen.CursorCol >= f.Col &&
        v.screen.CursorCol <= f.Col + f.Len - 1) {
      return true;
    }
  }
  return v.parsed.State == ScreenState::kSignOn &&
         v.screen.CursorRow == v.parsed.Coords.SignOnPassRow;
}

}  // namespace

void handleTerminalInput(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  int row = typedMember<int>(*j, "row", &bad).value_or(0);
  int col = typedMember<int>(*j, "col", &bad).value_or(0);
  std::string keys = typedMember<std::string>(*j, "keys", &bad).value_or("");
  if (!bad.ok()) return writeError(res, 400, bad.message());
  if (row < 0 || row > 24) return writeError(res, 400, "row: must be from 0 to 24");
  if (col < 0 || col > 80) return writeError(res, 400, "col: must be from 0 to 80");
  const int waitMs = configuredWaitMs(s);
  Status failed;
  Json extra;
  bool ran = withConnectedSession(s, &failed, [&](SessionLease& l) {
    if (row >= 1 && row <= 24 && col >= 1 && col <= 80) {
      if (Status st = l.SetCursor(row, col); !st.ok()) {
        failed = st;
        return;
      }
    }
    bool aid = ContainsAttentionKey(keys);
    if (!keys.empty()) {
      if (Status st = l.SendKeys(keys); !st.ok()) {
        failed = st;
        return;
      }
      if (aid) {
        (void)l.WaitReady(waitMs);
        (void)l.Pause(std::chrono::milliseconds(120));
      }
    }
    (void)l.RefreshScreen();
    SessionView v = l.View();
    if (aid) {
      s.addLog("info", "Terminal AID -> %s (state=%s)", MaskKeys(keys),
               ScreenStateText(v.parsed.State));
    } else if (!keys.empty() && cursorInPassword(v)) {
      s.addLog("info", "Terminal password input updated (hidden).");
    }
    extra = withKeys(screenReply(v), Json{{"ok", true}});
  });
  if (!ran) return writeError(res, 409, "Stop active run before sending manual terminal input");
  if (!failed.ok()) return writeError(res, 400, failed.message());
  writeJSONText(res, 200, s.snapshotText(extra));
}

void handlePCOMMTest(AppState& s, const httplib::Request&, httplib::Response& res) {
  bool busy = false;
  Json reply;
  bool ran = s.session->Run(actionLease(), [&](SessionLease& l) {
    if (runActive(s)) {
      busy = true;
      return;
    }
    l.Disconnect();
    Status st = l.RefreshScreen();
    SessionView v = l.View();
    if (!st.ok()) {
      s.addLog("err", "Terminal connection failed: %v", st);
      reply = withKeys(screenReply(v), Json{{"ok", false}, {"error", st.message()}});
      return;
    }
    std::string name = l.DriverName();
    logConnected(s, name, v, "Screen state");
    reply = withKeys(screenReply(v), Json{{"ok", true}, {"driverName", name}});
  });
  if (!ran || busy) return writeError(res, 409, "Run is currently active");
  writeJSON(res, 200, reply);
}

void handlePCOMMScreen(AppState& s, const httplib::Request&, httplib::Response& res) {
  // Answers without a lease, and ok is then the stored Connected flag, not the outcome of a
  // refresh.
  auto stored = [&] {
    SessionView v = s.session->LastView();
    writeJSON(res, 200, withKeys(screenReply(v), Json{{"ok", v.screen.Connected}}));
  };
  if (runActive(s)) return stored();
  // A poll never waits: while the session is busy it answers what is stored.
  bool busy = false;
  Json reply;
  bool ran = s.session->Run(LeaseOptions{}, [&](SessionLease& l) {
    // Asked a second time because a run may have started between the first test and the grant of
    // the lease.
    if (runActive(s)) {
      busy = true;
      return;
    }
    Status st = l.RefreshScreen();
    SessionView v = l.View();
    reply = st.ok() ? withKeys(screenReply(v), Json{{"ok", true}})
                    : withKeys(screenReply(v), Json{{"ok", false}, {"error", st.message()}});
  });
  if (!ran || busy) return stored();
  writeJSON(res, 200, reply);
}

void handlePCOMMSendKey(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  std::string key = typedMember<std::string>(*j, "key", &bad).value_or("");
  if (!bad.ok()) return writeError(res, 400, bad.message());
  const int waitMs = configuredWaitMs(s);
  Status failed;
  Json reply;
  bool ran = withConnectedSession(s, &failed, [&](SessionLease& l) {
    // The last screen shows where the keys go; the refreshed one where the
    // cursor went while they were typed.
    bool hidden = cursorInPassword(l.View());
    if (Status st = l.SendKeys(key); !st.ok()) {
      failed = st;
      return;
    }
    if (ContainsAttentionKey(key)) {
      (void)l.WaitReady(waitMs);
      (void)l.Pause(std::chrono::milliseconds(150));
    }
    (void)l.RefreshScreen();
    SessionView v = l.View();
    hidden = hidden || cursorInPassword(v);
    s.addLog("info", "Sent manual %s -> screen state: %s", hidden ? MaskKeys(key) : key,
             ScreenStateText(v.parsed.State));
    reply = withKeys(screenReply(v), Json{{"ok", true}});
  });
  if (!ran) return writeError(res, 409, "Run is active");
  if (!failed.ok()) return writeError(res, 400, failed.message());
  writeJSON(res, 200, reply);
}

void handleAS400SignOn(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  std::string username = typedMember<std::string>(*j, "username", &bad).value_or("");
  std::string password = typedMember<std::string>(*j, "password", &bad).value_or("");
  bool runMacro = typedMember<bool>(*j, "runMacro", &bad).value_or(false);
  if (!bad.ok()) return writeError(res, 400, bad.message());
  std::string user = TrimSpaceCopy(username);
  if (user.empty() || password.empty()) {
    return writeError(res, 400, "AS/400 User ID and Password are required");
  }
  bool busy = false;
  Status failed;
  Json extra;
  bool ran = s.session->Run(actionLease(), [&](SessionLease& l) {
    int waitMs = 0;
    std::vector<std::string> macro;
    {
      MutexLock lock(s.mu);
      if (s.runner->Running()) {
        busy = true;
        return;
      }
    }
    const RunConfig config = s.settings.Get();
    waitMs = config.WaitTimeoutMs;
    macro = config.StartupMacro.value_or(std::vector<std::string>{});
    auto setOperator = [&] {
      MutexLock lock(s.mu);
      s.as400User = user;
      s.currentOperator = user;
    };
    SessionLease::SignOnOutcome out = l.SignOn(user, password, waitMs, setOperator);
    switch (out.kind) {
      case SessionLease::SignOnOutcome::kRefreshFailed:
        failed = Error(out.message);
        return;
      case SessionLease::SignOnOutcome::kNotOnSignOn:
        failed = Errorf(
            "AS/400 is on screen %s (expected SIGN_ON screen). Use the interactive terminal or "
            "disconnect/reconnect.",
            out.message);
        return;
      case SessionLease::SignOnOutcome::kStayed:
        s.addLog("warn", "AS/400 Sign-On (%s): %s", user, out.message);
        extra = Json{{"ok", false}, {"error", out.message}};
        return;
      case SessionLease::SignOnOutcome::kSignedOn:
        break;
    }
    SessionView v = l.View();
    s.addLog("ok", "Signed into AS/400 as %s -> Screen: %s", user, ScreenStateText(v.parsed.State));
    Status macroErr;
    if (runMacro && !macro.empty() && !v.parsed.IsQR417K) {
      s.addLog("info", "Executing %d startup macro step(s)...", macro.size());
      macroErr = l.RunMacro(macro, waitMs);
      if (macroErr.ok()) (void)l.RefreshScreen();
    }
    if (!macroErr.ok()) {
      s.addLog("warn", "Startup macro stopped: %v", macroErr);
      extra = withKeys(screenReply(l.View()), Json{{"ok", false}, {"error", macroErr.message()}});
      return;
    }
    extra = withKeys(screenReply(l.View()), Json{{"ok", true}});
  });
  if (!ran || busy) return writeError(res, 409, "Stop active run before signing in");
  if (!failed.ok()) return writeError(res, 400, failed.message());
  writeJSONText(res, 200, s.snapshotText(extra));
}

void handleAS400Macro(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  std::optional<std::vector<std::string>> steps;
  Status bad;
  bool saveOnly = typedMember<bool>(*j, "saveOnly", &bad).value_or(false);
  if (!bad.ok()) return writeError(res, 400, bad.message());
  if (auto it = j->find("steps"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return writeError(res, 400, "json: steps must be a list of strings");
    steps.emplace();
    for (const auto& e : *it) {
      if (!e.is_string()) return writeError(res, 400, "json: steps must be a list of strings");
      steps->push_back(e.get<std::string>());
    }
  }
  // Saves the steps when given, then puts them in force; refused while a
  // run is active and when they cannot be saved.
  auto store = [&](std::vector<std::string>* macro, int* waitMs) {
    SettingsChangeOptions o;
    o.refuseWhileRunning = "Stop active run first";
    SettingsChange c = s.changeSettings(
        [&steps](RunConfig* next) {
          if (steps) next->StartupMacro = *steps;
          return Status::OK();
        },
        o);
    if (!c.ok()) return c;
    *macro = c.after.StartupMacro.value_or(std::vector<std::string>{});
    *waitMs = c.after.WaitTimeoutMs;
    if (saveOnly) s.addLog("info", "Saved startup macro (%d line(s)).", macro->size());
    return c;
  };
  std::vector<std::string> macro;
  int waitMs = 0;
  if (saveOnly) {  // saving needs no session
    SettingsChange c = store(&macro, &waitMs);
    if (!c.ok()) return writeSettingsRefusal(res, c);
    return writeJSONText(res, 200, s.snapshotText());
  }
  SettingsChange stored;
  Status failed;
  Json extra;
  bool ran = s.session->Run(actionLease(), [&](SessionLease& l) {
    stored = store(&macro, &waitMs);
    if (!stored.ok()) return;
    if (Status st = l.EnsureConnected(); !st.ok()) {
      failed = st;
      return;
    }
    s.addLog("info", "Running startup macro (%d step(s))...", macro.size());
    Status st = l.RunMacro(macro, waitMs);
    if (!st.ok()) {
      s.addLog("warn", "Startup macro stopped: %v", st);
      extra = Json{{"ok", false}, {"error", st.message()}};
      return;
    }
    extra = Json{{"ok", true}};
  });
  if (!ran) return writeError(res, 409, "Stop active run first");
  if (!stored.ok()) return writeSettingsRefusal(res, stored);
  if (!failed.ok()) return writeError(res, 400, failed.message());
  writeJSONText(res, 200, s.snapshotText(extra));
}

}  // namespace tarvo
