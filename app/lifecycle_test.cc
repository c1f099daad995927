// The process entry, tested through the real executable on loopback.
#include "app/lifecycle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "testing/ports.h"
#include "testing/tarvo_process.h"

// Checks the command line by calling parseFlags directly, and the rest by running the real
// executable through TarvoProcess. A process test starts the program on a port from FreePort or on
// one it has arranged to be busy, waits for the port the program reports, and talks to it over
// HTTP. It then compares output, browser log and exit status. The expected texts are exact copies,
// so a change to the banner, the version or a reply must be made here too.
extern char** environ;

namespace tarvo {
namespace {

using testing::FreePort;
using testing::TarvoProcess;

// The browser stand-in runs detached and may write its line after tarvo has
// ended: its log once a whole line is there, or what it holds after 10 s.
std::string browserLine(const TarvoProcess& p) {
  std::string log = p.BrowserLog();
  for (int i = 0; i < 500 && log.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = p.BrowserLog();
  }
  return log;
}

TEST(LifecycleFlags, ParsesBothDashStylesAndRefusesUnknownFlags) {
  // The port and noBrowser columns are compared only for accepted rows, exit only for refused
  // ones. "---port=1" loses two dashes and leaves "-port=1", which still begins with a dash and is
  // refused as bad syntax. "-help" counts as refused because parseFlags returns nullopt, yet its
  // exit code is 0.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    int port;
    bool noBrowser;
    int exit;
  } cases[] = {
      {{}, true, 8787, false, 0},
      {{"-port=9000"}, true, 9000, false, 0},
      {{"--port", "9001"}, true, 9001, false, 0},
      {{"-port", "9002", "--no-browser"}, true, 9002, true, 0},
      {{"--no-browser=false"}, true, 8787, false, 0},
      {{"-no-browser", "extra", "-bogus"}, true, 8787, true, 0},  // flags end at "extra"
      {{"-bogus"}, false, 0, false, 2},
      {{"-port"}, false, 0, false, 2},
      {{"-port=abc"}, false, 0, false, 2},
      {{"---port=1"}, false, 0, false, 2},
      {{"-help"}, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // No row expects -1, so a refusal that forgets to set the exit code shows up.
    int code = -1;
    ::testing::internal::CaptureStderr();
    auto f = parseFlags(c.args, &code);
    // Ends the capture before the first ASSERT, so a failing row does not leave standard error
    // redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(f.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(f->port, c.port);
      EXPECT_EQ(f->noBrowser, c.noBrowser);
    } else {
      EXPECT_EQ(code, c.exit);
      EXPECT_NE(err.find("Usage of tarvo:"), std::string::npos);
    }
  }
}

TEST(LifecycleProcess, ServesPingStateAndStopsOnShutdown) {
  TarvoProcess p("serve");
  int want = FreePort();
  ASSERT_TRUE(p.Start({"--no-browser", "--port", std::to_string(want)}).ok());
  int port = p.WaitForPort();
  // Equality, not just a valid port: RunTarvo falls back to another port when binding fails, and
  // that would go unnoticed here.
  ASSERT_EQ(port, want) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout(),
            "============================================================\n"
            "  Tarvo v2.0.0 — City of Velmora · AS/400 Billing Operations\n"
            "  Direct TN5250 + IBM PCOMM v6.0 · Engineered by Orlenfield\n"
            "============================================================\n"
            "  Local UI   : http://127.0.0.1:" +
                std::to_string(port) +
                "\n"
                "  Audit Log  : " +
                p.dir() +
                "/qr417k_audit_log.csv\n"
                "  Safety     : Press ESC anytime to immediately abort a run.\n"
                "============================================================\n");

  httplib::Client c("127.0.0.1", port);
  auto ping = c.Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "{\"app\":\"Tarvo\",\"ok\":true,\"version\":\"2.0.0\"}\n");
  EXPECT_EQ(ping->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json; charset=utf-8");

  auto state = c.Get("/api/state");
  ASSERT_TRUE(state);
  Json j = Json::parse(state->body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 32u);  // the 26, "auditLoad", "runResult", "auditWritable",
                                // "auditWriteError", "dataFolder" and "holdCount"
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(j["operator"], "tester");
  // With nothing loaded, rows is null while runs is already an array; a reader of the state must
  // handle both forms.
  EXPECT_TRUE(j["rows"].is_null());
  EXPECT_TRUE(j["runs"].is_array());
  EXPECT_EQ(j["screen"]["lines"].size(), 24u);
  EXPECT_FALSE(j["screen"].contains("fields"));
  EXPECT_EQ(j["logs"][0]["level"], "info");

  // A plain GET, such as a followed link, must not end the program.
  auto getShutdown = c.Get("/api/shutdown");
  ASSERT_TRUE(getShutdown);
  EXPECT_EQ(getShutdown->status, 405);
  EXPECT_EQ(getShutdown->body, "{\"error\":\"POST required\"}\n");
  EXPECT_EQ(getShutdown->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(p.Exited());

  auto index = c.Get("/index.html");
  ASSERT_TRUE(index);
  // httplib's client does not follow redirects unless told to, so the 301 itself is seen.
  EXPECT_EQ(index->status, 301);
  EXPECT_EQ(index->get_header_value("Location"), "/");
  auto crest = c.Get("/ryx-crest.png");
  ASSERT_TRUE(crest);
  EXPECT_EQ(crest->get_header_value("Content-Type"), "image/png");
  // A PNG file starts with one non-text byte and then the letters "PNG", hence the offset of 1.
  EXPECT_EQ(crest->body.substr(1, 3), "PNG");
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto missing = c.Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // The reply can still be read because onShutdown delays the shutdown by 150 ms.
  auto stop = c.Post("/api/shutdown");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  EXPECT_EQ(p.WaitExit(), 0);
  EXPECT_EQ(p.BrowserLog(), "");  // --no-browser: never started
}

TEST(LifecycleProcess, TerminateAndInterruptExitCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TarvoProcess p("signal" + std::to_string(sig));
    ASSERT_TRUE(p.Start({"-no-browser", "-port=" + std::to_string(FreePort())}).ok());
    ASSERT_GT(p.WaitForPort(), 0);
    p.Signal(sig);
    // Status 0 shows that the signal went through the orderly shutdown; a process killed by the
    // signal would have no exit status of its own.
    EXPECT_EQ(p.WaitExit(), 0);
  }
}

TEST(LifecycleProcess, SecondStartOnSamePortDefersToTheFirst) {
  TarvoProcess first("first");
  int port = FreePort();
  ASSERT_TRUE(first.Start({"--no-browser", "--port", std::to_string(port)}).ok());
  ASSERT_EQ(first.WaitForPort(), port);
  // The banner comes before the server loop: the later starts probe an
  // instance that already answers.
  httplib::Client c("127.0.0.1", port);
  // Connecting may succeed before the server loop runs, since the port is bound before the banner;
  // the time-outs bound each try, and the loop pauses 25 ms between tries.
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  bool answering = false;
  for (int i = 0; i < 200 && !answering; ++i) {
    auto ping = c.Get("/api/ping");
    answering = ping && ping->status == 200;
    if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(answering) << first.Stderr();

  TarvoProcess quiet("second-quiet");
  ASSERT_TRUE(quiet.Start({"--no-browser", "--port", std::to_string(port)}).ok());
  EXPECT_EQ(quiet.WaitExit(), 0);
  const std::string running =
      "Tarvo is already running: http://127.0.0.1:" + std::to_string(port) + "\n";
  // The whole output is compared, so a banner printed before or after this line would fail the
  // test.
  EXPECT_EQ(quiet.Stdout(), running);  // never bound, no banner
  EXPECT_EQ(quiet.BrowserLog(), "");

  TarvoProcess loud("second-browser");
  // Without --no-browser the second start opens a window on the first one's address and then
  // exits. It calls OpenBrowser directly, not through the 250 ms delay of a normal start.
  ASSERT_TRUE(loud.Start({"--port", std::to_string(port)}).ok());
  EXPECT_EQ(loud.WaitExit(), 0);
  EXPECT_EQ(loud.Stdout(), running);
  EXPECT_EQ(browserLine(loud),
            "--app=http://127.0.0.1:" + std::to_string(port) + " --window-size=1420,880\n");
}

TEST(LifecycleProcess, SecondStartWaitsForAFirstThatAnswersLate) {
  TarvoProcess first("late-first");
  int port = FreePort();
  ASSERT_TRUE(first.Start({"--no-browser", "--port", std::to_string(port)}).ok());
  ASSERT_EQ(first.WaitForPort(), port);
  httplib::Client c("127.0.0.1", port);
  bool answering = false;
  for (int i = 0; i < 200 && !answering; ++i) {
    auto ping = c.Get("/api/ping");
    answering = ping && ping->status == 200;
    if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The first must be serving before it is suspended; otherwise the second start would not be
  // probing an instance that is merely late.
  ASSERT_TRUE(answering) << first.Stderr();

  // Stopped, the first still accepts connections but answers none of them
  // until it goes on: the second start's first probe times out.
  first.Signal(SIGSTOP);
  TarvoProcess second("late-second");
  ASSERT_TRUE(second.Start({"--no-browser", "--port", std::to_string(port)}).ok());
  // Each probe has 400 ms and there are up to five, about 2 s in all. Resuming after 600 ms, plus
  // the second's start-up time, lets the first probe time out and leaves later ones to get the
  // answer. With a single try, the second would bind another port and print a banner.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  first.Signal(SIGCONT);
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_EQ(second.Stdout(),
            "Tarvo is already running: http://127.0.0.1:" + std::to_string(port) + "\n");
  // Having been suspended must not keep the first from stopping in order.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

TEST(LifecycleProcess, BusyPortFallsBackToAFreeOne) {
  // Another program holds the port and does not answer the ping.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the system picks a free port at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  // Reads back the port the system chose; it is in network byte order, hence ntohs.
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int busy = ntohs(a.sin_port);
  close(holder);
  // Hold it with a server that answers every request with 404.
  httplib::Server other;
  // No routes are set, so the probe's ping gets a 404. That decides at once, without further
  // tries, that no Tarvo runs there; binding the port then fails and BindAny supplies another.
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", busy));
  std::thread t([&] { other.listen_after_bind(); });

  TarvoProcess p("fallback");
  // Started without --no-browser, because the address given to the browser is checked below.
  ASSERT_TRUE(p.Start({"--port", std::to_string(busy)}).ok());
  int port = p.WaitForPort();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, busy);
  httplib::Client c("127.0.0.1", port);
  auto ping = c.Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  // The browser window opens on the address actually served.
  EXPECT_EQ(browserLine(p),
            "--app=http://127.0.0.1:" + std::to_string(port) + " --window-size=1420,880\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(), 0);
  // listen_after_bind returns only after stop, so the join must come second.
  other.stop();
  t.join();
}

TEST(LifecycleProcess, UnknownFlagExitsWithUsage) {
  TarvoProcess p("badflag");
  ASSERT_TRUE(p.Start({"--frobnicate"}).ok());
  EXPECT_EQ(p.WaitExit(), 2);
  // The message shows one dash although two were given: parseFlags strips the dashes and puts a
  // single one before the name.
  EXPECT_NE(p.Stderr().find("flag provided but not defined: -frobnicate"), std::string::npos);
  EXPECT_NE(p.Stderr().find("-port int"), std::string::npos);
  // A windowed program's standard error is lost: the start-up log keeps it.
  std::ifstream log(p.dir() + "/" + kStartupLogFileName);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The leading space is the one after the time stamp, and the newline shows that the entry is a
  // complete line.
  EXPECT_NE(text.find(" flag provided but not defined: -frobnicate\n"), std::string::npos) << text;
}

TEST(LifecycleProcess, RefusesRequestsFromOtherSites) {
  TarvoProcess p("guard");
  ASSERT_TRUE(p.Start({"--no-browser", "--port", std::to_string(FreePort())}).ok());
  int port = p.WaitForPort();
  ASSERT_GT(port, 0);
  const std::string self = "127.0.0.1:" + std::to_string(port);
  // A foreign Host is refused even for a GET, while localhost with the port is accepted. The other
  // headers matter for the POST: a foreign or "null" Origin, or a Sec-Fetch-Site of cross-site or
  // same-site, gets 403. Same-site is refused too, since a page on another port of the same host
  // counts as same-site. GETs with a foreign Origin or a cross-site mark still answer 200.
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/state", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"GET", "/", {{"Host", "attacker.test"}}, 403},  // DNS rebinding
      {"GET", "/api/ping", {{"Host", "attacker.test"}}, 403},
      {"GET", "/api/state", {{"Host", "localhost:" + std::to_string(port)}}, 200},
      {"POST", "/api/shutdown", {{"Host", self}, {"Origin", "https://evil.example"}}, 403},
      {"POST", "/api/shutdown", {{"Host", self}, {"Origin", "null"}}, 403},
      {"POST", "/api/shutdown", {{"Host", self}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/shutdown", {{"Host", self}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"GET", "/api/ping", {{"Host", self}, {"Origin", "https://evil.example"}}, 200},
      {"GET", "/", {{"Host", self}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"GET",
       "/api/state",
       {{"Host", self}, {"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"GET", "/api/state", {{"Host", self}, {"Sec-Fetch-Site", "none"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + ::testing::PrintToString(c.headers));
    httplib::Client cl("127.0.0.1", port);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // httplib adds its own Host only when the request has none, so the Host from the table is what
    // gets sent.
    req.headers = c.headers;
    auto res = cl.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Refusals have the form of the API's other errors, JSON with an error text, and must not be
    // cached, even when the path is a page such as "/".
    if (c.status == 403) {
      Json j = Json::parse(res->body);
      EXPECT_TRUE(j["error"].is_string());
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    }
  }
  EXPECT_FALSE(p.Exited());  // no refused shutdown got through
}

}  // namespace
}  // namespace tarvo
