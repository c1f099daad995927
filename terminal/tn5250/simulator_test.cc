// The client against the bundled host simulator over loopback: what the
// operator sees when the host refuses the device name.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "terminal/tn5250/tn5250_driver.h"
#include "tools/hostsim/data_set.h"
#include "tools/hostsim/host_state.h"
#include "tools/hostsim/server.h"

namespace tarvo {
namespace {

TEST(SimulatorTest, DeviceNameInUseIsRefusedByName) {
  Result<hostsim::DataSet> ds = hostsim::ParseDataSet(
      R"({"users": [{"user": "DEMO", "password": "DEMO5250"}], "meters": []})", "202612");
  ASSERT_TRUE(ds.ok()) << ds.message();
  hostsim::HostState state(*ds, "", Clock::Real());
  hostsim::ServerOptions o;
  auto server = hostsim::Server::Start(o, state, Clock::Real(), [](const std::string&) {});
  ASSERT_TRUE(server.ok()) << server.message();
  TN5250Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = (*server)->port();
  cfg.DeviceName = "tarvo01";

  TN5250Driver first(cfg);
  ASSERT_TRUE(first.Connect("").ok());
  ScreenSnapshot s;
  ASSERT_TRUE(first.ReadScreen(&s).ok());
  EXPECT_NE(s.Lines[3].find("TARVO01"), std::string::npos) << s.Lines[3];

  TN5250Driver second(cfg);
  EXPECT_EQ(second.Connect("").message(),
            "device name TARVO01 refused by the host: in use or not available");

  // Free again once the first session has gone.
  ASSERT_TRUE(first.Close().ok());
  Status st;
  for (int i = 0; i < 100; ++i) {
    TN5250Driver third(cfg);
    st = third.Connect("");
    if (st.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(st.ok()) << st.message();
  (*server)->Stop();
}

}  // namespace
}  // namespace tarvo
