#include "app/app_state.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/router.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

TEST(AppStateTest, LogKeepsTheNewest300Lines) {
  AppState s;
  for (int i = 1; i <= 301; ++i) s.addLog("info", "line %d", i);
  ASSERT_EQ(s.logs.size(), 300u);
  EXPECT_EQ(s.logs.front().Message, "line 2");
  EXPECT_EQ(s.logs.back().Message, "line 301");
  EXPECT_EQ(s.logs.back().Time.size(), 8u);  // HH:MM:SS
  Json snap = s.snapshotResponse();
  EXPECT_EQ(snap["logs"].size(), 300u);
  EXPECT_EQ(snap["logs"][299]["message"], "line 301");
}

TEST(AppStateTest, OperatorComesFromTheEnvironment) {
  struct Case {
    const char* username;
    const char* user;
    const char* want;
  } cases[] = {
      {nullptr, "  clerk7 ", "clerk7"},
      {"  ", "clerk8", "clerk8"},
      {"ANNA", "clerk9", "ANNA"},
      {nullptr, nullptr, "operator"},
  };
  for (const auto& c : cases) {
    c.username ? setenv("USERNAME", c.username, 1) : unsetenv("USERNAME");
    c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
    EXPECT_EQ(resolveDefaultOperator(), c.want);
  }
}

TEST(AppStateTest, SnapshotHidesTheSyncKeyAndShowsTheMailUrlSetting) {
  AppState s;
  s.config.SyncKey = "secret-shared-key";
  s.config.ZimbraURL = "https://mail.city.example";
  Json snap = s.snapshotResponse();
  EXPECT_EQ(snap["config"]["syncKey"], "");
  EXPECT_EQ(DumpJson(snap).find("secret-shared-key"), std::string::npos);
  EXPECT_EQ(snap["zimbra"]["url"], "https://mail.city.example");
  EXPECT_EQ(snap["zimbra"]["connected"], false);
  EXPECT_TRUE(snap["zimbra"]["messages"].is_null());
  EXPECT_EQ(snap["sync"]["state"], "");
  EXPECT_EQ(snap["parsedScreen"]["coords"]["lookupSvcRow"], 22);
  EXPECT_FALSE(snap["parsedScreen"]["coords"].contains("signOnUserRow"));
}

// The ping answers while another handler holds the state lock.
TEST(AppStateTest, PingAnswersWhileTheStateLockIsHeld) {
  AppState s;
  auto routes = Routes(s);
  httplib::Server srv;
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  srv.Get("(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    dispatch(routes, port, req, res);
  });
  srv.new_task_queue = [] { return new httplib::ThreadPool(8); };
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();

  std::unique_lock<std::mutex> held(s.mu);
  std::thread waiting([&] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/state");  // waits for the lock
    EXPECT_TRUE(r && r->status == 200);
  });
  httplib::Client c("127.0.0.1", port);
  auto ping = c.Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  held.unlock();
  waiting.join();
  srv.stop();
  t.join();
}

TEST(AppStateTest, MachineNameFallsBackToWorkstation) {
  std::string name = resolveMachineName();
  EXPECT_FALSE(name.empty());
  auto host = platform::HostName();
  if (host && !host->empty()) {
    EXPECT_EQ(name, *host);
  }
}

}  // namespace
}  // namespace tarvo
