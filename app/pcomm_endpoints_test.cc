// The PCOMM-side driver selection through the real executable: the emulator
// library is the stand-in found on the library search path, its session a
// TN5250 connection to the billing-host simulator.
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "testing/ports.h"
#include "testing/support_programs.h"
#include "testing/tarvo_process.h"

namespace tarvo {
namespace {

using testing::FreePort;
using testing::HostSim;
using testing::TarvoProcess;

TEST(PCOMMEndpointsTest, SettingsReachTheDrivers) {
  HostSim sim;
  ASSERT_GT(sim.port(), 0);
  TarvoProcess p("pcomm-endpoints");
  ASSERT_TRUE(p.Start({"--no-browser", "--port", std::to_string(FreePort())},
                      {std::string("LD_LIBRARY_PATH=") + TARVO_FAKE_PCOMM_DIR,
                       "TARVO_FAKE_PCOMM_HOST=127.0.0.1:" + std::to_string(sim.port()),
                       "TARVO_FAKE_PCOMM_SESSIONS=B"})
                  .ok());
  int port = p.WaitForPort();
  ASSERT_GT(port, 0) << p.Stderr();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  auto post = [&](const std::string& path, const Json& body) {
    auto r = c.Post(path.c_str(), DumpJson(body), "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return Json();
    EXPECT_EQ(r->status, 200) << path << " " << r->body;
    return Json::parse(r->body);
  };

  struct Case {
    std::string mode, session;
    bool ok;
    std::string driverOrError;
  } cases[] = {
      {"auto", " b ", true, "IBM EHLLAPI (PCSHLL32.dll)"},
      {"ehllapi", "B", true, "IBM EHLLAPI (PCSHLL32.dll)"},
      {"com", "B", false, "start 32-bit PowerShell COM worker: No such file or directory"},
      {"sendinput", "B", false, "no visible window matching 'Session B' found"},
      {"auto", "C", false,
       "could not connect to PCOMM Session C.\n"
       "  - EHLLAPI (PCSHLL32.dll): EHLAPI32.dll: cannot open shared object file: No such file "
       "or directory\n"
       "  - HACL COM (PCOMM.autECLSession): start 32-bit PowerShell COM worker: No such file or "
       "directory\n"
       "Make sure IBM Personal Communications Session C is open and running."},
  };
  for (const auto& k : cases) {
    Json j = post("/api/as400/connect", {{"driverMode", k.mode}, {"session", k.session}});
    EXPECT_EQ(j["ok"], k.ok) << k.mode << " " << j.dump();
    if (k.ok) {
      EXPECT_EQ(j["driverName"], k.driverOrError) << k.mode;
      EXPECT_EQ(j["parsedScreen"]["state"], "SIGN_ON") << k.mode;
      EXPECT_EQ(j["screen"]["session"], "B") << k.mode;
    } else {
      EXPECT_EQ(j["error"], k.driverOrError) << k.mode;
    }
  }

  // The connection test connects afresh from the stored settings.
  post("/api/as400/connect", {{"driverMode", "ehllapi"}, {"session", "B"}});
  Json t = post("/api/pcomm/test", Json::object());
  EXPECT_EQ(t["ok"], true) << t.dump();
  EXPECT_EQ(t["driverName"], "IBM EHLLAPI (PCSHLL32.dll)");
  EXPECT_EQ(t["parsedScreen"]["state"], "SIGN_ON");
  EXPECT_FALSE(t.contains("config"));

  Json key = post("/api/pcomm/sendkey", {{"key", "DEMO"}});
  EXPECT_EQ(key["ok"], true) << key.dump();
  EXPECT_EQ(key["screen"]["cursorCol"], 57) << key.dump();
}

}  // namespace
}  // namespace tarvo
