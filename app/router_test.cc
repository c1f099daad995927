#include "app/router.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(RouterGuard, HostOriginAndFetchSite) {
  struct Case {
    const char* path;
    const char* host;
    const char* origin;
    const char* site;
    bool refused;
  } cases[] = {
      {"/api/state", "127.0.0.1:8787", nullptr, nullptr, false},
      {"/api/state", "LOCALHOST:8787", nullptr, nullptr, false},
      {"/api/state", nullptr, nullptr, nullptr, false},  // command-line client without Host
      {"/api/state", "127.0.0.1:8788", nullptr, nullptr, true},
      {"/api/state", "127.0.0.1", nullptr, nullptr, true},
      {"/", "rebind.attacker.test:8787", nullptr, nullptr, true},
      {"/api/clear", "127.0.0.1:8787", "http://localhost:8787", nullptr, false},
      {"/api/clear", "127.0.0.1:8787", "http://127.0.0.1:8787", "same-origin", false},
      {"/api/clear", "127.0.0.1:8787", "https://127.0.0.1:8787", nullptr, true},
      {"/api/clear", "127.0.0.1:8787", "http://127.0.0.1:9999", nullptr, true},
      {"/api/clear", "127.0.0.1:8787", "null", nullptr, true},
      {"/api/clear", "127.0.0.1:8787", nullptr, "cross-site", true},
      {"/api/clear", "127.0.0.1:8787", nullptr, "same-site", true},
      {"/api/clear", "127.0.0.1:8787", nullptr, "none", false},
      {"/api/ping", "127.0.0.1:8787", "https://evil.example", "cross-site", false},
      {"/ryx-crest.png", "127.0.0.1:8787", "https://evil.example", "cross-site", false},
  };
  for (const auto& c : cases) {
    std::string host = c.host ? c.host : "", origin = c.origin ? c.origin : "",
                site = c.site ? c.site : "";
    auto why = crossSiteRefusal(c.path, c.host ? &host : nullptr, c.origin ? &origin : nullptr,
                                c.site ? &site : nullptr, 8787);
    EXPECT_EQ(why.has_value(), c.refused)
        << c.path << " host=" << host << " origin=" << origin << " site=" << site;
  }
}

}  // namespace
}  // namespace tarvo
