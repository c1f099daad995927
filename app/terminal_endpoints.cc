// Terminal endpoints, screen refresh, sign-on and the start-up macro.
#include "app/terminal_endpoints.h"

#include "app/request_body.h"
#include "app/router.h"
#include "automation/macro.h"
#include "automation/qr417k_screen.h"
#include "base/text.h"

namespace tarvo {
namespace {

constexpr size_t kMaxConnectBody = 1 << 20;

DriverSelection selectionFrom(const RunConfig& c) {
  DriverSelection sel;
  sel.DriverMode = c.DriverMode;
  sel.Session = c.Session;
  sel.TN5250Host = c.TN5250Host;
  sel.TN5250Port = c.TN5250Port;
  sel.TN5250TLS = c.TN5250TLS;
  sel.TN5250InsecureTLS = c.TN5250InsecureTLS;
  sel.TN5250DeviceName = c.TN5250DeviceName;
  return sel;
}

Json screenReply(AppState& s) {
  return Json{{"screen", ScreenSnapshotToJson(s.screen)},
              {"parsedScreen", QR417KScreenToJson(s.parsed)}};
}

void closeDriverLocked(AppState& s) {
  if (!s.driver) return;
  (void)s.driver->Close();
  s.driver.reset();
}

std::string stateLocked(const AppState& s) { return s.parsed.State; }

}  // namespace

Status AppState::ensureConnectedLocked() {
  if (driver) return Status::OK();
  auto d = connectDriver(selectionFrom(config));
  if (!d.ok()) return d.status();
  driver = std::move(*d);
  return Status::OK();
}

Status AppState::refreshScreenLocked() {
  auto fail = [this](const Status& err) {
    screen = ScreenSnapshot{};
    screen.Error = err.message();
    screen.Timestamp = LocalClockTime(clock->Now());
    parsed = ParseQR417KScreen(screen);
    return err;
  };
  if (Status st = ensureConnectedLocked(); !st.ok()) return fail(st);
  ScreenSnapshot snap;
  Status first = driver->ReadScreen(&snap);
  if (!first.ok()) {
    closeDriverLocked(*this);
    if (!ensureConnectedLocked().ok()) return fail(first);
    snap = ScreenSnapshot{};
    if (Status second = driver->ReadScreen(&snap); !second.ok()) return fail(second);
  }
  screen = std::move(snap);
  parsed = ParseQR417KScreen(screen);
  return Status::OK();
}

void AppState::executeMacroStepsLocked(const std::vector<std::string>& steps) {
  for (const std::string& line : steps) {
    MacroStep step = ParseMacroStep(line);
    if (step.kind == MacroStep::kSkip) continue;
    if (step.kind == MacroStep::kPause) {
      clock->SleepFor(std::chrono::milliseconds(step.pauseMs));
      continue;
    }
    (void)driver->SendKeys(step.keys);
    if (containsAIDKey(step.keys)) {
      (void)driver->WaitReady(config.WaitTimeoutMs);
      clock->SleepFor(std::chrono::milliseconds(180));
      (void)refreshScreenLocked();
      if (parsed.State == kStateLookupReady) {
        addLogLocked("ok", "Startup macro reached QR417K Lookup Prompt.");
        return;
      }
    } else {
      clock->SleepFor(std::chrono::milliseconds(80));
    }
  }
  (void)refreshScreenLocked();
  addLogLocked("info", "Startup macro finished (Screen state: %s).", parsed.State);
}

void handleAS400Profiles(AppState& s, const httplib::Request&, httplib::Response& res) {
  std::vector<AS400Profile> found = DiscoverPCOMMProfiles();  // no lock: file work
  Json list = Json::array();
  for (const auto& p : found) list.push_back(AS400ProfileToJson(p));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.profiles = found;
    if (s.profiles->empty()) s.profiles.reset();
  }
  writeJSON(res, 200, Json{{"ok", true}, {"profiles", found.empty() ? Json(nullptr) : list}});
}

void handleAS400Connect(AppState& s, const httplib::Request& req, httplib::Response& res) {
  std::string body = req.body.substr(0, kMaxConnectBody);
  Json extra;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running) {
      return writeError(res, 409, "Stop active run before changing terminal connection");
    }
    RunConfig next = s.config;
    if (!TrimSpace(body).empty()) {
      if (auto j = ParseJson(body)) (void)DecodeRunConfigJson(*j, &next);  // partial is kept
    }
    s.config = sanitizeConfigForDisk(next);
    (void)SaveConfigFile(s.config);
    closeDriverLocked(s);
    if (Status st = s.refreshScreenLocked(); !st.ok()) {
      s.addLogLocked("err", "AS/400 connection failed: %v", st);
      extra = Json{{"ok", false}, {"error", st.message()}};
    } else {
      std::string name = s.driver->Name();
      s.addLogLocked("ok", "Connected via %s (Screen: %s)", name, stateLocked(s));
      extra = withKeys(screenReply(s), Json{{"ok", true}, {"driverName", name}});
    }
  }
  writeJSON(res, 200, withKeys(s.snapshotResponse(), extra));
}

void handleAS400Disconnect(AppState& s, const httplib::Request&, httplib::Response& res) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running) return writeError(res, 409, "Stop active run before disconnecting");
    closeDriverLocked(s);
    s.screen = ScreenSnapshot{};
    s.screen.Timestamp = LocalClockTime(s.clock->Now());
    s.parsed = ParseQR417KScreen(s.screen);
    s.addLogLocked("info", "Disconnected from AS/400 terminal.");
  }
  writeJSON(res, 200, s.snapshotResponse());
}

void handleTerminalInput(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  int row = typedMember<int>(*j, "row", &bad).value_or(0);
  int col = typedMember<int>(*j, "col", &bad).value_or(0);
  std::string keys = typedMember<std::string>(*j, "keys", &bad).value_or("");
  if (!bad.ok()) return writeError(res, 400, bad.message());
  Json extra;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running) {
      return writeError(res, 409, "Stop active run before sending manual terminal input");
    }
    if (Status st = s.ensureConnectedLocked(); !st.ok()) return writeError(res, 400, st.message());
    if (row >= 1 && row <= 24 && col >= 1 && col <= 80) {
      if (Status st = s.driver->SetCursor(row, col); !st.ok()) {
        return writeError(res, 400, st.message());
      }
    }
    bool aid = containsAIDKey(keys);
    if (!keys.empty()) {
      if (Status st = s.driver->SendKeys(keys); !st.ok()) return writeError(res, 400, st.message());
      if (aid) {
        (void)s.driver->WaitReady(s.config.WaitTimeoutMs);
        s.clock->SleepFor(std::chrono::milliseconds(120));
      }
    }
    (void)s.refreshScreenLocked();
    bool inPassword = false;
    for (const ScreenField& f : s.screen.Fields) {
      if (f.NonDisplay && f.Row == s.screen.CursorRow && s.screen.CursorCol >= f.Col &&
          s.screen.CursorCol <= f.Col + f.Len - 1) {
        inPassword = true;
      }
    }
    if (s.parsed.State == kStateSignOn && s.screen.CursorRow == s.parsed.Coords.SignOnPassRow) {
      inPassword = true;
    }
    if (aid) {
      s.addLogLocked("info", "Terminal AID -> %s (state=%s)", MaskKeys(keys), stateLocked(s));
    } else if (inPassword && !keys.empty()) {
      s.addLogLocked("info", "Terminal password input updated (hidden).");
    }
    extra = withKeys(screenReply(s), Json{{"ok", true}});
  }
  writeJSON(res, 200, withKeys(s.snapshotResponse(), extra));
}

void handlePCOMMTest(AppState& s, const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.running) return writeError(res, 409, "Run is currently active");
  closeDriverLocked(s);
  if (Status st = s.refreshScreenLocked(); !st.ok()) {
    s.addLogLocked("err", "Terminal connection failed: %v", st);
    return writeJSON(res, 200,
                     withKeys(screenReply(s), Json{{"ok", false}, {"error", st.message()}}));
  }
  std::string name = s.driver->Name();
  s.addLogLocked("ok", "Connected via %s (Screen state: %s)", name, stateLocked(s));
  writeJSON(res, 200, withKeys(screenReply(s), Json{{"ok", true}, {"driverName", name}}));
}

void handlePCOMMScreen(AppState& s, const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.running) {
    return writeJSON(res, 200, withKeys(screenReply(s), Json{{"ok", s.screen.Connected}}));
  }
  if (Status st = s.refreshScreenLocked(); !st.ok()) {
    return writeJSON(res, 200,
                     withKeys(screenReply(s), Json{{"ok", false}, {"error", st.message()}}));
  }
  writeJSON(res, 200, withKeys(screenReply(s), Json{{"ok", true}}));
}

void handlePCOMMSendKey(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  std::string key = typedMember<std::string>(*j, "key", &bad).value_or("");
  if (!bad.ok()) return writeError(res, 400, bad.message());
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.running) return writeError(res, 409, "Run is active");
  if (Status st = s.ensureConnectedLocked(); !st.ok()) return writeError(res, 400, st.message());
  if (Status st = s.driver->SendKeys(key); !st.ok()) return writeError(res, 400, st.message());
  if (containsAIDKey(key)) {
    (void)s.driver->WaitReady(s.config.WaitTimeoutMs);
    s.clock->SleepFor(std::chrono::milliseconds(150));
  }
  (void)s.refreshScreenLocked();
  s.addLogLocked("info", "Sent manual %s -> screen state: %s", key, stateLocked(s));
  writeJSON(res, 200, withKeys(screenReply(s), Json{{"ok", true}}));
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
  Json extra;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running) return writeError(res, 409, "Stop active run before signing in");
    if (Status st = s.refreshScreenLocked(); !st.ok()) return writeError(res, 400, st.message());
    if (s.parsed.State != kStateSignOn) {
      return writeError(res, 400,
                        Format("AS/400 is on screen %s (expected SIGN_ON screen). Use the "
                               "interactive terminal or disconnect/reconnect.",
                               s.parsed.State));
    }
    s.currentOperator = user;
    const QR417KCoords c = s.parsed.Coords;
    (void)s.driver->SetCursor(c.SignOnUserRow, c.SignOnUserCol);
    (void)s.driver->SendKeys("[eraseeof]" + user);
    (void)s.driver->SetCursor(c.SignOnPassRow, c.SignOnPassCol);
    (void)s.driver->SendKeys("[eraseeof]" + password);
    (void)s.driver->SendKeys("[enter]");
    (void)s.driver->WaitReady(s.config.WaitTimeoutMs);
    s.clock->SleepFor(std::chrono::milliseconds(200));
    (void)s.refreshScreenLocked();
    if (s.parsed.State == kStateSignOn) {
      std::string message = TrimSpaceCopy(s.parsed.StatusMessage);
      if (message.empty()) {
        message = "Sign-On stayed on Sign-On screen (check User ID, Password, or console message)";
      }
      s.addLogLocked("warn", "AS/400 Sign-On (%s): %s", user, message);
      extra = Json{{"ok", false}, {"error", message}};
    } else {
      s.addLogLocked("ok", "Signed into AS/400 as %s -> Screen: %s", user, stateLocked(s));
      const auto& macro = s.config.StartupMacro;
      if (runMacro && macro && !macro->empty() && !s.parsed.IsQR417K) {
        s.addLogLocked("info", "Executing %d startup macro step(s)...", macro->size());
        s.executeMacroStepsLocked(*macro);
        (void)s.refreshScreenLocked();
      }
      extra = withKeys(screenReply(s), Json{{"ok", true}});
    }
  }
  writeJSON(res, 200, withKeys(s.snapshotResponse(), extra));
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
  bool ran = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running) return writeError(res, 409, "Stop active run first");
    if (steps) {
      s.config.StartupMacro = *steps;
      (void)SaveConfigFile(s.config);
    }
    size_t count = s.config.StartupMacro ? s.config.StartupMacro->size() : 0;
    if (saveOnly) {
      s.addLogLocked("info", "Saved startup macro (%d line(s)).", count);
    } else {
      if (Status st = s.ensureConnectedLocked(); !st.ok()) {
        return writeError(res, 400, st.message());
      }
      s.addLogLocked("info", "Running startup macro (%d step(s))...", count);
      s.executeMacroStepsLocked(s.config.StartupMacro.value_or(std::vector<std::string>{}));
      ran = true;
    }
  }
  Json snap = s.snapshotResponse();
  writeJSON(res, 200, ran ? withKeys(snap, Json{{"ok", true}}) : snap);
}

}  // namespace tarvo
