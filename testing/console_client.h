// The console's HTTP API of a running tarvo, for gtest tests: every call
// checks its reply, so a test reads as the operator's steps.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"

namespace tarvo::testing {

class ConsoleClient {
 public:
  explicit ConsoleClient(int port, int readTimeoutSeconds = 30) : http_("127.0.0.1", port) {
    http_.set_read_timeout(readTimeoutSeconds, 0);
  }

  // Posts body as JSON and expects an answer with wantStatus; returns the
  // answer's JSON, null when there was none.
  Json Post(const std::string& path, const Json& body, int wantStatus = 200) {
    auto r = http_.Post(path.c_str(), DumpJson(body), "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return Json();
    EXPECT_EQ(r->status, wantStatus) << path << " " << r->body;
    return Json::parse(r->body);
  }
  // The JSON of a GET, null when there was no answer.
  Json Get(const std::string& path) {
    auto r = http_.Get(path.c_str());
    return r ? Json::parse(r->body) : Json();
  }
  Json State() { return Get("/api/state"); }

  // Uploads one workbook and expects it taken; returns the reply's JSON.
  Json Upload(const std::string& fileName, const std::string& bytes) {
    httplib::MultipartFormDataItems items = {
        {"files", bytes, fileName, "application/octet-stream"}};
    auto res = http_.Post("/api/upload", items);
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, 200) << res->body;
    return Json::parse(res->body);
  }

  // Reads the state every poll until no run is active; a run still active
  // after limit fails the test.
  Json WaitIdle(std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Json st;
    while (std::chrono::steady_clock::now() < until) {
      st = State();
      if (st.is_object() && st["running"] == false) return st;
      std::this_thread::sleep_for(poll);
    }
    ADD_FAILURE() << "the run did not end within " << limit.count() << " ms";
    return st;
  }

  // The settings for month (with short step delays), a TN5250 connection to
  // the simulator on simPort, and the sign-on of DEMO with the start-up
  // macro, which ends at the readings program's lookup prompt.
  void SignOnToSimulator(int simPort, const std::string& month) {
    Post("/api/config", {{"month", month}, {"stepDelayMs", 30}, {"waitTimeoutMs", 5000}});
    Json c = Post("/api/as400/connect",
                  {{"driverMode", "tn5250"}, {"tn5250Host", "127.0.0.1"}, {"tn5250Port", simPort}});
    ASSERT_EQ(c["ok"], true) << c;
    Json on = Post("/api/as400/signon",
                   {{"username", "DEMO"}, {"password", "DEMO5250"}, {"runMacro", true}});
    ASSERT_EQ(on["parsedScreen"]["state"], "LOOKUP_READY") << on["screen"]["lines"];
  }

  httplib::Client& http() { return http_; }

  // The log lines of a state or reply, "level message" each.
  static std::string LogText(const Json& st) {
    std::string all;
    for (const auto& l : st["logs"]) {
      all += l["level"].get<std::string>() + " " + l["message"].get<std::string>() + "\n";
    }
    return all;
  }

 private:
  httplib::Client http_;
};

}  // namespace tarvo::testing
