// A host that takes its time: the real executable against the simulator
// with a late keyboard unlock and with interim screens, a host that sends no
// screen, and hang-ups during negotiation. The simulator's journal judges
// every live run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/files.h"
#include "terminal/tn5250/tn5250_driver.h"
#include "testing/console_client.h"
#include "testing/support_programs.h"
#include "testing/tarvo_process.h"
#include "testing/temp_folder.h"
#include "testing/workbook_zip.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::string testName() {
  std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : n) {
    if (c == '/') c = '_';
  }
  return n;
}

std::string meterId(int i) { return Format("W-%d", 5000 + i); }
std::string readingOf(int i) { return std::to_string(1000 + 7 * i); }

class SlowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = std::make_unique<testing::TarvoProcess>("slow-" + testName());
    Status started = p_->Serve();
    ASSERT_TRUE(started.ok()) << started.message();
    console_ = std::make_unique<testing::ConsoleClient>(p_->port(), 60);
  }

  // The simulator with meters W-5001.. of service 0100, journalling what it
  // commits.
  void startHost(std::vector<std::string> options, int meters) {
    std::vector<std::string> list;
    for (int i = 1; i <= meters; ++i) {
      list.push_back(Format(R"({"service":"0100","meter":"%s","month":"current","meterType":"W15",)"
                            R"("reading":"000100"})",
                            meterId(i)));
    }
    host_ = std::make_unique<testing::JournalledHost>(simDir_.path(), list, options);
    ASSERT_GT(host_->port(), 0) << host_->Output();
  }
  Json post(const std::string& path, const Json& body, int wantStatus = 200) {
    return console_->Post(path, body, wantStatus);
  }
  Json state() { return console_->State(); }
  Json connect(int port, const std::string& device = "") {
    return post("/api/as400/connect", {{"driverMode", "tn5250"},
                                       {"tn5250Host", "127.0.0.1"},
                                       {"tn5250Port", port},
                                       {"tn5250DeviceName", device}});
  }
  // A workbook of meters W-5001.. with their readings and reason 5.
  void upload(int rows) {
    std::vector<testing::InterimRow> list;
    for (int i = 1; i <= rows; ++i) list.push_back({meterId(i), "100", readingOf(i), "5"});
    console_->Upload("slow-" + kMonth + ".xlsx", testing::InterimWorkbook(list));
  }
  Json waitIdle(std::chrono::seconds limit) {
    return console_->WaitIdle(limit, std::chrono::milliseconds(100));
  }
  std::vector<Json> journal() { return testing::ReadJournal(simDir_.Join("journal.jsonl")); }
  static std::string logText(const Json& st) { return testing::ConsoleClient::LogText(st); }
  // A live run of rows meters: every row updated, every meter committed
  // once with its reading.
  void liveRunCommitsEachMeterOnce(int rows, std::chrono::seconds limit) {
    upload(rows);
    Json start = post("/api/run/start", {{"mode", "live"}});
    ASSERT_EQ(start["ok"], true) << start;
    Json st = waitIdle(limit);
    ASSERT_EQ(st["rows"].size(), static_cast<size_t>(rows));
    for (const auto& r : st["rows"]) {
      EXPECT_EQ(r["status"], "UPDATED") << r["meter"] << ": " << r["message"];
    }
    std::map<std::string, std::vector<std::string>> commits;
    for (const Json& j : journal()) {
      commits[j["meter"].get<std::string>()].push_back(j["newReading"].get<std::string>());
    }
    EXPECT_EQ(commits.size(), static_cast<size_t>(rows));
    for (int i = 1; i <= rows; ++i) {
      EXPECT_EQ(commits[meterId(i)], std::vector<std::string>{readingOf(i)}) << meterId(i);
    }
  }

  const std::string kMonth = LocalMonth(Clock::Real().Now());
  testing::TempFolder simDir_{"slowsim"};
  std::unique_ptr<testing::JournalledHost> host_;
  std::unique_ptr<testing::TarvoProcess> p_;
  std::unique_ptr<testing::ConsoleClient> console_;
};

// The host unlocks the keyboard this many ms after each screen.
class LateUnlockTest : public SlowHostTest, public ::testing::WithParamInterface<int> {};

TEST_P(LateUnlockTest, SignOnMacroAndALiveRunOfFiftyRows) {
  const int delay = GetParam();
  const int rows = 50;
  startHost({"--delay-ms", std::to_string(delay)}, rows);
  post("/api/config", {{"month", kMonth}, {"stepDelayMs", 30}, {"waitTimeoutMs", 6000}});
  Json c = connect(host_->port());
  ASSERT_EQ(c["ok"], true) << c;

  // The first sign-on after the connect gets in.
  Json on = post("/api/as400/signon", {{"username", "DEMO"}, {"password", "DEMO5250"}});
  ASSERT_EQ(on["ok"], true) << on["error"];
  EXPECT_EQ(on["parsedScreen"]["state"], "MAIN_MENU") << on["screen"]["lines"];
  EXPECT_EQ(logText(on).find("warn AS/400 Sign-On"), std::string::npos) << logText(on);

  Json macro = post("/api/as400/macro", Json::object());
  ASSERT_EQ(macro["ok"], true) << macro["error"];
  EXPECT_EQ(macro["parsedScreen"]["state"], "LOOKUP_READY") << macro["screen"]["lines"];
  EXPECT_EQ(macro["logs"].back()["message"], "Startup macro reached QR417K Lookup Prompt.");

  // Three host answers a row, each delay long, plus the pauses and typing.
  liveRunCommitsEachMeterOnce(rows, std::chrono::seconds(30 + rows * (3 * delay + 400) / 1000));
}

INSTANTIATE_TEST_SUITE_P(Delays, LateUnlockTest, ::testing::Values(0, 150, 500, 1000));

// Each screen comes after an interim one with the keyboard locked: the
// session waits for the real screen before it judges or types.
TEST_F(SlowHostTest, InterimScreensBeforeEverySignOnStep) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"interim only", {"--interim-ms", "400"}},
      {"interim, then a late unlock", {"--interim-ms", "300", "--delay-ms", "150"}},
  };
  post("/api/config", {{"month", kMonth}, {"stepDelayMs", 30}, {"waitTimeoutMs", 6000}});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    startHost(k.options, 3);
    Json c = connect(host_->port());
    ASSERT_EQ(c["ok"], true) << c;
    // The interim screen is not named as if it were the host's last word.
    EXPECT_EQ(c["logs"].back()["message"],
              Format("Connected via TN5250 (127.0.0.1:%d) (Screen: WAITING_FOR_HOST; the host has "
                     "not unlocked the keyboard yet)",
                     host_->port()));
    Json on = post("/api/as400/signon",
                   {{"username", "DEMO"}, {"password", "DEMO5250"}, {"runMacro", true}});
    ASSERT_EQ(on["ok"], true) << on["error"];
    EXPECT_EQ(on["parsedScreen"]["state"], "LOOKUP_READY") << on["screen"]["lines"];
    EXPECT_NE(logText(on).find("ok Signed into AS/400 as DEMO -> Screen: MAIN_MENU"),
              std::string::npos)
        << logText(on);
    host_.reset();
  }
  // And rows run through the interim screens too.
  startHost({"--interim-ms", "200"}, 3);
  ASSERT_EQ(connect(host_->port())["ok"], true);
  Json on = post("/api/as400/signon",
                 {{"username", "DEMO"}, {"password", "DEMO5250"}, {"runMacro", true}});
  ASSERT_EQ(on["parsedScreen"]["state"], "LOOKUP_READY") << on["screen"]["lines"];
  liveRunCommitsEachMeterOnce(3, std::chrono::seconds(30));
}

// Keys after an attention key in one string wait for the host's answer
// instead of going into the locked keyboard.
TEST_F(SlowHostTest, KeysAfterAnAttentionKeyWaitForTheAnswer) {
  startHost({"--delay-ms", "300"}, 1);
  ASSERT_EQ(connect(host_->port())["ok"], true);
  Json j = post("/api/terminal/input",
                {{"row", 6}, {"col", 53}, {"keys", "DEMO[tab]DEMO5250[enter]1[enter]"}});
  EXPECT_EQ(j["ok"], true) << j["error"];
  EXPECT_EQ(j["parsedScreen"]["state"], "LOOKUP_READY") << j["screen"]["lines"];
}

// A host that accepts the line and never sends a screen: the session says
// it waits for the host, and keys wait for the keyboard until the limit.
TEST_F(SlowHostTest, SilentHostIsWaitedForAndItsLockNamed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // the kernel accepts; nobody ever answers
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  post("/api/config", {{"waitTimeoutMs", 1000}});
  Json c = connect(port);
  ASSERT_EQ(c["ok"], true) << c;
  EXPECT_EQ(c["parsedScreen"]["state"], "WAITING_FOR_HOST");
  EXPECT_EQ(c["screen"]["waitingForHost"], true);
  EXPECT_EQ(
      c["logs"].back()["message"],
      Format("Connected via TN5250 (127.0.0.1:%d); waiting for the host's first screen", port));

  Json on = post("/api/as400/signon", {{"username", "DEMO"}, {"password", "DEMO5250"}}, 400);
  EXPECT_EQ(on["error"], "keyboard locked: the host did not unlock it within 1000ms");
  Json macro = post("/api/as400/macro", Json::object());
  EXPECT_EQ(macro["ok"], false);
  EXPECT_EQ(macro["error"], "keyboard locked: the host did not unlock it within 1000ms");
  EXPECT_EQ(macro["logs"].back()["message"],
            "Startup macro stopped: keyboard locked: the host did not unlock it within 1000ms");
  close(fd);
}

// Only the host's startup response refuses a device name; any other
// hang-up during negotiation says so, device name or not.
TEST_F(SlowHostTest, HangUpDuringNegotiationIsNotADeviceRefusal) {
  {
    testing::HostSim dropping({"--fault", "drop:negotiation"});
    ASSERT_GT(dropping.port(), 0) << dropping.Output();
    for (const char* device : {"", "TARVO01"}) {
      Json c = connect(dropping.port(), device);
      EXPECT_EQ(c["ok"], false) << device;
      // A plain close, or a reset when the host closes with our answer unread.
      std::string error = c["error"].get<std::string>();
      EXPECT_EQ(error.rfind("AS/400 closed the connection during negotiation", 0), 0u) << error;
      EXPECT_EQ(error.find("refused"), std::string::npos) << error;
    }
  }
  startHost({}, 1);
  TN5250Config holder;
  holder.Host = "127.0.0.1";
  holder.Port = host_->port();
  holder.DeviceName = "TARVO01";
  TN5250Driver first(holder);
  ASSERT_TRUE(first.Connect("").ok());
  Json c = connect(host_->port(), "tarvo01");
  EXPECT_EQ(c["ok"], false);
  EXPECT_EQ(c["error"], "device name TARVO01 refused by the host: in use or not available");
}

}  // namespace
}  // namespace tarvo
