// The terminal endpoints, sign-on and start-up macro: the real executable
// against the billing-host simulator on loopback, and the macro interpreter
// against a scripted driver.
#include "app/terminal_endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <filesystem>
#include <future>

#include "automation/batch_runner_testing.h"
#include "base/json.h"
#include "platform/files.h"
#include "testing/ports.h"
#include "testing/support_programs.h"
#include "testing/tarvo_process.h"

namespace tarvo {
namespace {

using testing::FreePort;
using testing::HostSim;
using testing::TarvoProcess;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = std::make_unique<TarvoProcess>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Status started = p_->Serve();
    ASSERT_TRUE(started.ok()) << started.message();
    port_ = p_->port();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
  }
  Json post(const std::string& path, const Json& body, int wantStatus = 200) {
    std::string text = DumpJson(body);
    auto r = client_->Post(path.c_str(), text, "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return Json();
    EXPECT_EQ(r->status, wantStatus) << path << " " << r->body;
    replies_ += r->body;
    return Json::parse(r->body);
  }
  Json get(const std::string& path) {
    auto r = client_->Get(path.c_str());
    EXPECT_TRUE(r) << path;
    replies_ += r->body;
    return Json::parse(r->body);
  }
  Json connect(int simPort) {
    return post("/api/as400/connect",
                {{"driverMode", "tn5250"}, {"tn5250Host", "127.0.0.1"}, {"tn5250Port", simPort}});
  }
  std::string logText(const Json& state) {
    std::string all;
    for (const auto& l : state["logs"])
      all += l["level"].get<std::string>() + " " + l["message"].get<std::string>() + "\n";
    return all;
  }

  std::unique_ptr<TarvoProcess> p_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string replies_;  // every reply body, to look for secrets
};

TEST_F(TerminalTest, ConnectKeepsHostAndPortInTheSettings) {
  HostSim sim;
  ASSERT_GT(sim.port(), 0);
  Json j = connect(sim.port());
  EXPECT_EQ(j["ok"], true) << j["error"];
  EXPECT_EQ(j["parsedScreen"]["state"], "SIGN_ON");
  EXPECT_EQ(j["driverName"], "TN5250 (127.0.0.1:" + std::to_string(sim.port()) + ")");
  EXPECT_NE(logText(j).find("ok Connected via TN5250"), std::string::npos);
  // Reading the file shows that the settings were written out and not just changed in memory.
  std::string file = platform::ReadFileBytes(p_->dir() + "/tarvo_config.json").value();
  EXPECT_NE(file.find("\"tn5250Host\": \"127.0.0.1\""), std::string::npos);
  EXPECT_NE(file.find("\"tn5250Port\": " + std::to_string(sim.port())), std::string::npos);

  // Names only the driver mode, so host and port can only come from the settings of the first
  // connect.
  j = post("/api/as400/connect", {{"driverMode", "tn5250"}});
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["config"]["tn5250Port"], sim.port());
  EXPECT_EQ(j["config"]["tn5250Host"], "127.0.0.1");

  j = post("/api/as400/disconnect", Json::object());
  EXPECT_EQ(j["screen"]["connected"], false);
  EXPECT_EQ(j["parsedScreen"]["state"], "DISCONNECTED");
  EXPECT_EQ(j["logs"].back()["message"], "Disconnected from AS/400 terminal.");
}

// A connect whose settings cannot be saved is refused with the save's error;
// the settings and the connected session stay as they were.
TEST_F(TerminalTest, ConnectWhoseSettingsCannotBeSavedChangesNothing) {
  // Two hosts with different ports, so the checks can tell a kept setting from one that was
  // wrongly applied.
  HostSim sim, other;
  ASSERT_EQ(connect(sim.port())["ok"], true);
  std::string path = p_->dir() + "/tarvo_config.json";
  std::string file = platform::ReadFileBytes(path).value();
  // A directory with an entry in it cannot be removed like a left-over file, which makes the save
  // fail at its first step.
  std::filesystem::create_directories(path + ".tmp/x");  // the temporary file's name is taken
  Json j = post(
      "/api/as400/connect",
      {{"driverMode", "tn5250"}, {"tn5250Host", "127.0.0.1"}, {"tn5250Port", other.port()}}, 500);
  // The whole body is compared: a refusal carries the error alone, without the state snapshot.
  EXPECT_EQ(j, Json({{"error", "Settings not saved: remove " + path + ".tmp: Is a directory"}}));
  Json now = get("/api/state");
  EXPECT_EQ(now["config"]["tn5250Port"], sim.port());
  EXPECT_EQ(now["screen"]["connected"], true);
  EXPECT_EQ(now["driverName"], "TN5250 (127.0.0.1:" + std::to_string(sim.port()) + ")");
  EXPECT_EQ(now["logs"].back()["level"], "err");
  EXPECT_EQ(now["logs"].back()["message"], j["error"]);
  // The settings file must be the same byte for byte after the refused connect.
  EXPECT_EQ(platform::ReadFileBytes(path).value(), file);
}

TEST_F(TerminalTest, OnlyADriverSettingChangeDropsTheConnection) {
  HostSim sim;
  ASSERT_EQ(connect(sim.port())["ok"], true);
  // A new device name is stored in upper case, and the open connection stays up.
  Json j = post("/api/config", {{"tn5250DeviceName", "qpadev09"}});
  EXPECT_EQ(j["config"]["tn5250DeviceName"], "QPADEV09");
  EXPECT_NE(j["driverName"], "");
  EXPECT_EQ(j["screen"]["connected"], true);
  // Changing session drops the driver. The parsed state is then empty and not DISCONNECTED as
  // after the disconnect endpoint, which stores a parsed blank view.
  j = post("/api/config", {{"session", "B"}});
  EXPECT_EQ(j["driverName"], "");
  EXPECT_EQ(j["screen"]["connected"], false);
  EXPECT_EQ(j["parsedScreen"]["state"], "");
}

TEST_F(TerminalTest, SignOnRunsTheMacroAndNeverShowsThePassword) {
  HostSim sim;
  ASSERT_EQ(connect(sim.port())["ok"], true);

  // A wrong password: the host's message, not an HTTP error.
  Json bad = post("/api/as400/signon",
                  {{"username", "DEMO"}, {"password", "Wr0ngPassw0rd"}, {"runMacro", true}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
  EXPECT_EQ(bad["parsedScreen"]["state"], "SIGN_ON");
  EXPECT_NE(logText(bad).find("warn AS/400 Sign-On (DEMO): "), std::string::npos);

  // The blanks around the user name are trimmed, so the operator and the log line read DEMO.
  Json ok = post("/api/as400/signon",
                 {{"username", " DEMO "}, {"password", "DEMO5250"}, {"runMacro", true}});
  EXPECT_EQ(ok["ok"], true) << ok["error"];
  EXPECT_EQ(ok["operator"], "DEMO");
  EXPECT_EQ(ok["parsedScreen"]["state"], "LOOKUP_READY") << ok["screen"]["lines"];
  std::string log = logText(ok);
  EXPECT_NE(log.find("ok Signed into AS/400 as DEMO -> Screen: "), std::string::npos);
  // No steps were posted in this test, so these two come from the default settings.
  EXPECT_NE(log.find("info Executing 2 startup macro step(s)..."), std::string::npos);
  EXPECT_NE(log.find("ok Startup macro reached QR417K Lookup Prompt."), std::string::npos);
  // Reaching the lookup prompt ends the macro with its own message, so the ordinary closing line
  // must not appear as well.
  EXPECT_EQ(log.find("Startup macro finished"), std::string::npos);

  // Not on the sign-on screen any more: refused with the state's name.
  Json again = post("/api/as400/signon", {{"username", "DEMO"}, {"password", "DEMO5250"}}, 400);
  EXPECT_EQ(again["error"],
            "AS/400 is on screen LOOKUP_READY (expected SIGN_ON screen). Use the interactive "
            "terminal or disconnect/reconnect.");
  // A name of blanks is empty once trimmed and is refused before the session is touched.
  post("/api/as400/signon", {{"username", "   "}, {"password", "x"}}, 400);
  auto getSignOn = client_->Get("/api/as400/signon");
  EXPECT_EQ(getSignOn->status, 405);

  get("/api/state");
  // The state request just before adds the final log to replies_. The search then covers the
  // replies, the settings file and both output streams, for the accepted password and the rejected
  // one.
  for (const std::string secret : {"DEMO5250", "Wr0ngPassw0rd"}) {
    EXPECT_EQ(replies_.find(secret), std::string::npos) << secret;
    EXPECT_EQ(platform::ReadFileBytes(p_->dir() + "/tarvo_config.json")->find(secret),
              std::string::npos);
    EXPECT_EQ(p_->Stdout().find(secret), std::string::npos);
    EXPECT_EQ(p_->Stderr().find(secret), std::string::npos);
  }
}

TEST_F(TerminalTest, ScreenPollReconnectsOnceAfterTheHostDrops) {
  // Declared outside the block because the host must later return on this port, the one the
  // settings name.
  int simPort = 0;
  {
    HostSim sim;
    simPort = sim.port();
    ASSERT_EQ(connect(simPort)["ok"], true);
    ASSERT_EQ(post("/api/as400/signon", {{"username", "DEMO"}, {"password", "DEMO5250"}})["ok"],
              true);
  }  // the host goes away
  // The driver learns of the hang-up when its reader sees the end of the
  // stream; a poll that comes first still shows the last screen.
  Json gone;
  // Up to 200 polls 10 ms apart give the driver about two seconds to notice the hang-up.
  for (int i = 0; i < 200; ++i) {
    gone = get("/api/pcomm/screen");
    if (gone["ok"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(gone["ok"], false);
  EXPECT_FALSE(gone["error"].get<std::string>().empty());
  EXPECT_EQ(gone["screen"]["error"], gone["error"]);

  HostSim restarted({}, simPort);  // the host comes back on the same port
  ASSERT_EQ(restarted.port(), simPort);
  // A single poll has to reconnect by itself. SIGN_ON shows that it is a new host session, since
  // the old one was already signed on.
  Json back = get("/api/pcomm/screen");
  EXPECT_EQ(back["ok"], true) << back["error"];
  EXPECT_EQ(back["parsedScreen"]["state"], "SIGN_ON");
}

TEST_F(TerminalTest, TerminalInputPlacesTheCursorAndMasksTypedKeys) {
  HostSim sim;
  ASSERT_EQ(connect(sim.port())["ok"], true);
  // Empty keys make this a pure cursor move; row 6 holds the user name and row 7 the password.
  Json j = post("/api/terminal/input", {{"row", 6}, {"col", 53}, {"keys", ""}});
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["screen"]["cursorRow"], 6);
  EXPECT_EQ(j["screen"]["cursorCol"], 53);
  // Without row and col the text goes where the last request left the cursor.
  j = post("/api/terminal/input", {{"keys", "DEMO"}});
  j = post("/api/terminal/input", {{"row", 7}, {"col", 53}, {"keys", "DEMO5250"}});
  EXPECT_EQ(j["logs"].back()["message"], "Terminal password input updated (hidden).");
  // The cursor is still in the password row, but the AID line wins over the hidden-input line. The
  // one typed character becomes one star and the key name stays readable.
  j = post("/api/terminal/input", {{"keys", "x[enter]"}});
  EXPECT_EQ(
      j["logs"].back()["message"].get<std::string>().rfind("Terminal AID -> *[enter] (state=", 0),
      0u)
      << j["logs"].back();
  auto getInput = client_->Get("/api/terminal/input");
  EXPECT_EQ(getInput->status, 405);
  post("/api/terminal/input", {{"row", "six"}}, 400);
  EXPECT_EQ(replies_.find("DEMO5250"), std::string::npos);
}

// The host goes away under a connected session: the macro's refresh cannot
// reconnect, so the macro ends there with that error and the process lives.
TEST_F(TerminalTest, MacroAfterTheHostWentAwayAnswersTheFailedRefresh) {
  {
    HostSim sim;
    ASSERT_EQ(connect(sim.port())["ok"], true);
  }  // the host goes away; nothing listens on its port any more
  // The post helper expects 200 here: a macro that breaks off is a result with ok false, not an
  // HTTP error.
  Json j = post("/api/as400/macro", {{"steps", {"[enter]", "CALL QR417K[enter]"}}});
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "TN5250 connection closed");
  EXPECT_EQ(j["screen"]["error"], "TN5250 connection closed");
  // An empty name shows that the broken driver was let go, which is why the next macro has to
  // connect anew.
  EXPECT_EQ(j["driverName"], "");
  EXPECT_EQ(j["logs"].back()["message"], "Startup macro stopped: TN5250 connection closed");
  auto ping = client_->Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  // With no host a later macro is refused before it starts.
  Json again = post("/api/as400/macro", Json::object(), 400);
  EXPECT_EQ(again["error"].get<std::string>().rfind("failed connecting to AS/400 127.0.0.1:", 0),
            0u)
      << again["error"];
}

// Posts the macro on a client of its own; the reply arrives when it ends.
std::future<httplib::Result> postAsync(int port, const std::string& path, const Json& body) {
  // The arguments are captured by value because the thread can outlive the caller's temporaries.
  // std::launch::async makes the request start at once and not at get().
  return std::async(std::launch::async, [port, path, body] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c.Post(path.c_str(), DumpJson(body), "application/json");
  });
}

// Waits until the log's last line is the given one.
bool waitForLastLog(httplib::Client& c, const std::string& message) {
  // Gives up after about five seconds of pauses. The message must be the very last log line, so a
  // later line would hide it.
  for (int i = 0; i < 500; ++i) {
    auto r = c.Get("/api/state");
    if (r && Json::parse(r->body)["logs"].back()["message"] == message) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(TerminalTest, PingAndStateAnswerDuringALongMacroAndTerminateEndsIt) {
  HostSim sim;
  ASSERT_EQ(connect(sim.port())["ok"], true);
  // The three waits add up to 30 seconds, far longer than the checks below need, so the session
  // stays held throughout.
  auto macro =
      postAsync(port_, "/api/as400/macro", {{"steps", {"WAIT 10000", "WAIT 10000", "WAIT 10000"}}});
  ASSERT_TRUE(waitForLastLog(*client_, "Running startup macro (3 step(s))..."));

  // A hundred state requests at once, and a ping among them.
  std::vector<std::future<int>> states;
  for (int i = 0; i < 100; ++i) {
    states.push_back(std::async(std::launch::async, [this] {
      // A client for each task, so the hundred requests are not lined up on one connection.
      httplib::Client c("127.0.0.1", port_);
      // Answered at all is what counts here; a loaded machine may take a while.
      c.set_read_timeout(60, 0);
      auto r = c.Get("/api/state");
      return r ? r->status : -1;
    }));
  }
  auto start = std::chrono::steady_clock::now();
  auto ping = client_->Get("/api/ping");
  auto pingMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  // The ping time is recorded but not checked, as it depends on the load of the machine.
  RecordProperty("pingMs", static_cast<int>(pingMs));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  for (auto& f : states) EXPECT_EQ(f.get(), 200);
  // Other terminal work gets the busy answer instead of queueing behind it.
  Json busy = post("/api/terminal/input", {{"keys", "x"}}, 409);
  EXPECT_EQ(busy["error"], "Stop active run before sending manual terminal input");
  // The session is held, so this is the stored view, and ok comes from its Connected flag.
  Json poll = get("/api/pcomm/screen");
  EXPECT_EQ(poll["ok"], true);
  EXPECT_EQ(poll["parsedScreen"]["state"], "SIGN_ON");
  // A zero wait only looks: a timeout proves that the answers above were given while the macro was
  // still running.
  ASSERT_EQ(macro.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the macro ended early";

  p_->Signal(SIGTERM);
  // The waiting request must still get its reply: the shutdown cuts the macro's wait short and its
  // error is sent before the process ends.
  auto reply = macro.get();
  ASSERT_TRUE(reply);
  Json j = Json::parse(reply->body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "terminal session closed: shutting down");
  EXPECT_EQ(p_->WaitExit(2500), 0);
}

TEST_F(TerminalTest, ExitDuringAHostWaitEndsTheProcess) {
  HostSim sim({"--delay-ms", "30000"});  // the host keeps the keyboard locked
  ASSERT_EQ(connect(sim.port())["ok"], true);
  // The setting is capped at 60000. That is longer than the host's 30000 ms delay, so neither the
  // wait limit nor the host ends the macro early, only the shutdown.
  ASSERT_EQ(post("/api/config", {{"waitTimeoutMs", 3600000}})["config"]["waitTimeoutMs"], 60000);
  auto macro = postAsync(port_, "/api/as400/macro", {{"steps", {"[enter]"}}});
  ASSERT_TRUE(waitForLastLog(*client_, "Running startup macro (1 step(s))..."));
  auto down = client_->Post("/api/shutdown", "", "application/json");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  auto reply = macro.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(reply->body)["error"], "terminal session closed: shutting down");
  EXPECT_EQ(p_->WaitExit(2500), 0);
}

// A driver that shows scripted screens and records what it is asked to do.
class ScriptedDriver : public TerminalDriver {
 public:
  bool CanReadScreen() override { return true; }
  Status Close() override { return Status::OK(); }
  Status Connect(const std::string&) override { return Status::OK(); }
  std::string Name() override { return "scripted"; }
  Status ReadScreen(ScreenSnapshot* out) override {
    *out = screens.empty() ? ScreenSnapshot{} : screens.front();
    // Each read moves on to the next screen, but the last one stays and is shown again for any
    // further read.
    if (screens.size() > 1) screens.pop_front();
    out->Connected = true;
    return Status::OK();
  }
  Status SendKeys(const std::string& keys) override {
    calls.push_back("keys " + keys);
    return Status::OK();
  }
  Status SetCursor(int row, int col) override {
    calls.push_back("cursor " + std::to_string(row) + "," + std::to_string(col));
    return Status::OK();
  }
  Status WaitReady(int) override {
    calls.push_back("wait");
    if (screens.size() > 1) screens.pop_front();  // the host answered
    return Status::OK();
  }
  std::deque<ScreenSnapshot> screens;
  std::vector<std::string> calls;
};

class RecordingClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now();
  }
  void SleepFor(std::chrono::milliseconds d) override {
    sleeps.push_back(static_cast<int>(d.count()));
  }
  // Records the pause like SleepFor, takes no real time and never consults the stop condition.
  bool SleepUnless(std::chrono::milliseconds d, const std::function<bool()>&) override {
    SleepFor(d);
    return true;
  }
  std::vector<int> sleeps;
};

// Lines count from 0, so index 0 is screen row 1 and index 21 is row 22. Both texts are padded or
// cut to 80 columns.
ScreenSnapshot screenWith(const std::string& line1, const std::string& line22) {
  ScreenSnapshot s;
  s.Connected = true;
  for (auto& l : s.Lines) l = std::string(80, ' ');
  s.Lines[0] = (line1 + std::string(80, ' ')).substr(0, 80);
  s.Lines[21] = (line22 + std::string(80, ' ')).substr(0, 80);
  return s;
}

TEST(MacroRun, PausesKeysAndTheEarlyStopAtTheLookupPrompt) {
  AppState s;
  RecordingClock clock;
  s.clock = &clock;
  auto driver = std::make_shared<ScriptedDriver>();
  ScreenSnapshot menu = screenWith("MAIN MENU", "===> ");
  ScreenSnapshot lookup =
      screenWith("QR417K            CORRECT UNPROCESSED READINGS",
                 " Service type....  ____  Meter number....  __________    Month....  ______");
  driver->screens = {menu, menu, lookup};
  s.session = s.newTerminalSession(
      [driver](const DriverSelection&) { return std::shared_ptr<TerminalDriver>(driver); });
  Status st = Error("not run");
  ASSERT_TRUE(s.session->Run({}, [&](SessionLease& l) {
    st = l.RunMacro({"  # comment", "// also", "", "   ", "wait 1500", "WAIT 10", "WAIT soon",
                     "WAIT 60000", "[tab]", "[enter]", "CALL QR417K[enter]", "NEVER SENT[enter]"},
                    1234);
  }));
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(clock.sleeps, (std::vector<int>{1500, 250, 250, 10000, 80, 180, 180}));
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"keys [tab]", "keys [enter]", "wait",
                                                     "keys CALL QR417K[enter]", "wait"}));
  EXPECT_EQ(s.session->LastView().parsed.State, ScreenState::kLookupReady);
  EXPECT_EQ(s.log.Lines().back().Message, "Startup macro reached QR417K Lookup Prompt.");
}

TEST(MacroRun, WithoutAttentionKeysRefreshesOnlyAtTheEnd) {
  AppState s;
  RecordingClock clock;
  s.clock = &clock;
  auto driver = std::make_shared<ScriptedDriver>();
  driver->screens = {screenWith("MAIN MENU", "===> ")};
  s.session = s.newTerminalSession(
      [driver](const DriverSelection&) { return std::shared_ptr<TerminalDriver>(driver); });
  ASSERT_TRUE(s.session->Run({}, [&](SessionLease& l) {
    EXPECT_TRUE(l.RunMacro({"GO BILLING", "[tab]"}, 0).ok());
  }));
  EXPECT_EQ(clock.sleeps, (std::vector<int>{80, 80}));
  EXPECT_EQ(s.log.Lines().back().Message, "Startup macro finished (Screen state: MAIN_MENU).");
}

TEST(TerminalBusy, RefusedWhileARunIsActive) {
  AppState s;
  s.settings.Set(DefaultRunConfig());
  testing::HeldRun run(&s.runner, s.session.get());
  ASSERT_TRUE(run.ok());
  s.settings.EditInMemory([](RunConfig& c) { c.TN5250Host = "keep.me"; });
  struct Case {
    void (*handler)(AppState&, const httplib::Request&, httplib::Response&);
    std::string error;
  } cases[] = {
      {handleAS400Connect, "Stop active run before changing terminal connection"},
      {handleAS400Disconnect, "Stop active run before disconnecting"},
      {handleTerminalInput, "Stop active run before sending manual terminal input"},
      {handlePCOMMTest, "Run is currently active"},
      {handlePCOMMSendKey, "Run is active"},
      {handleAS400SignOn, "Stop active run before signing in"},
      {handleAS400Macro, "Stop active run first"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = "POST";
    req.body = R"({"tn5250Host": "other", "keys": "[enter]", "key": "[enter]",
                   "username": "U", "password": "P", "steps": ["x"]})";
    httplib::Response res;
    c.handler(s, req, res);
    EXPECT_EQ(res.status, 409) << c.error;
    EXPECT_EQ(Json::parse(res.body)["error"], c.error);
  }
  RunConfig kept = s.settings.Get();
  EXPECT_EQ(kept.TN5250Host, "keep.me");
  ASSERT_TRUE(kept.StartupMacro);
  EXPECT_EQ(kept.StartupMacro->size(), 2u);
  // While running, the screen poll answers the stored screen without the driver.
  httplib::Request req;
  httplib::Response res;
  handlePCOMMScreen(s, req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Json::parse(res.body)["ok"], false);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// A key sent where a password goes is logged masked, like typed input.
TEST_F(TerminalTest, SendKeyHidesAPasswordFromTheLog) {
  HostSim sim;
  ASSERT_EQ(connect(sim.port())["ok"], true);
  // The send-key request takes no position, so the cursor is placed first with an input that types
  // nothing.
  post("/api/terminal/input", {{"row", 7}, {"col", 53}, {"keys", ""}});
  Json j = post("/api/pcomm/sendkey", {{"key", "DEMO5250"}});
  EXPECT_EQ(j["ok"], true);
  // The send-key reply holds only the screen, so the log has to be fetched from the state.
  Json st = get("/api/state");
  // Eight typed characters give eight stars.
  EXPECT_EQ(st["logs"].back()["message"], "Sent manual ******** -> screen state: SIGN_ON");
  post("/api/terminal/input", {{"row", 6}, {"col", 53}, {"keys", ""}});
  // The same kind of request in the user name row is logged in clear, so the masking depends on
  // where the cursor is and not on the endpoint.
  post("/api/pcomm/sendkey", {{"key", "DEMO"}});
  EXPECT_EQ(get("/api/state")["logs"].back()["message"],
            "Sent manual DEMO -> screen state: SIGN_ON");
  EXPECT_EQ(replies_.find("DEMO5250"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
