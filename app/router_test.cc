/*
 * Checks the router from two sides: the guard function alone, over a table of header combinations,
 * and the running program, over real connections. For the second part the fixture starts a fresh
 * program for each test and learns its port, which the requests need both to connect and to name
 * an acceptable Host. Replies show what was refused, and the log read back through "/api/state"
 * shows whether a refused request still had an effect.
 */
#include "app/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "testing/raw_connection.h"
#include "testing/tarvo_process.h"

namespace tarvo {
namespace {

// Each row is one request to a console on port 8787, where nullptr means the header is absent. The
// "/api/clear" rows keep a valid Host, so only Origin or Sec-Fetch-Site can decide them. The last
// two rows show that the ping route and static files skip those two checks.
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
    // The guard takes pointers so that a missing header differs from an empty one; these locals
    // own the text the pointers refer to during the call.
    std::string host = c.host ? c.host : "", origin = c.origin ? c.origin : "",
                site = c.site ? c.site : "";
    auto why = crossSiteRefusal(c.path, c.host ? &host : nullptr, c.origin ? &origin : nullptr,
                                c.site ? &site : nullptr, 8787);
    // Only the decision is compared here; the wording of a refusal is checked against the running
    // program below.
    EXPECT_EQ(why.has_value(), c.refused)
        << c.path << " host=" << host << " origin=" << origin << " site=" << site;
  }
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

using testing::RawConnection;

// The real program: refusals that come before any body byte is read, and
// the methods and bodies the routes take.
class RouterProcessTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so no test goes on with port_
  // still 0.
  void SetUp() override {
    Status started = p_.Serve();
    ASSERT_TRUE(started.ok()) << started.message();
    port_ = p_.port();
  }
  // A Host value the guard accepts, so a refusal in a test comes from the thing under test.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The log list from the state reply as JSON text, or an empty string when no reply came.
  std::string logs() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/api/state");
    return r ? DumpJson(Json::parse(r->body)["logs"]) : std::string();
  }

  // gtest sets the current test before it constructs the fixture, so the name is available to this
  // initializer.
  testing::TarvoProcess p_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  int port_ = 0;
};

// Each request leaves its body missing or unfinished, so a server that waited for the whole body
// would never get to answer. The declared 2097152 bytes are twice the limit of 1048576.
TEST_F(RouterProcessTest, RefusedBeforeTheBodyArrives) {
  struct Case {
    const char* name;
    // error is matched against the raw reply, so quotes inside it carry the backslash that JSON
    // encoding adds.
    std::string request;  // sent without (all of) its body
    std::string status, error;
  } cases[] = {
      {"cross-site upload-sized POST",
       "POST /api/clear HTTP/1.1\r\nHost: " + host() +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 209715200\r\n\r\n",
       "403", "request refused: origin \\\"http://evil.example\\\" is not this console"},
      {"declared JSON body over the limit",
       "POST /api/row/update HTTP/1.1\r\nHost: " + host() +
           "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n{\"id\":\"",
       "413", "request body too large (limit 1048576 bytes)"},
      {"asks to continue with too large a body",
       "POST /api/config HTTP/1.1\r\nHost: " + host() +
           "\r\nContent-Length: 2097152\r\nExpect: 100-continue\r\n\r\n",
       "413", "request body too large (limit 1048576 bytes)"},
      {"chunked JSON body passing the limit",
       "POST /api/row/update HTTP/1.1\r\nHost: " + host() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string chunks;
             // Chunk sizes are hexadecimal: 10000 is 65536 bytes. Sixteen chunks make exactly
             // 1048576, the limit, and the seventeenth passes it. A chunked request declares no
             // total, so the server has to count as the data arrives.
             for (int i = 0; i < 24; ++i)
               chunks += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
             return chunks;  // 1.5 MiB and no last chunk
           }(),
       "413", "request body too large (limit 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the unfinished body would leave the previous one
    // unusable for another request.
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    std::string reply = conn.ReadUntil(c.error, 10000);
    // rfind with position 0 matches only at the start, so this tests that the reply begins with
    // the status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.error), std::string::npos) << c.name << ": " << reply;
    // An interim 100 would invite the client to send the body that is about to be refused.
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.name;
  }
  // The cross-site clear must not have run; the next test shows that an accepted one writes this
  // line.
  EXPECT_EQ(logs().find("Cleared all loaded workbooks."), std::string::npos);
}

TEST_F(RouterProcessTest, RoutesThatChangeStateTakeOnlyPost) {
  httplib::Client c("127.0.0.1", port_);
  const char* paths[] = {"/api/clear",       "/api/as400/connect",  "/api/as400/disconnect",
                         "/api/pcomm/test",  "/api/pcomm/sendkey",  "/api/row/update",
                         "/api/rows/select", "/api/sheet/override", "/api/config",
                         "/api/shutdown",    "/api/zimbra/logout",  "/api/as400/macro"};
  for (const char* path : paths) {
    auto get = c.Get(path);
    ASSERT_TRUE(get) << path;
    EXPECT_EQ(get->status, 405) << path;
    EXPECT_EQ(get->body, "{\"error\":\"POST required\"}\n") << path;
    // A HEAD reply carries no body, so only its status can be checked.
    auto head = c.Head(path);
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->status, 405) << path;
  }
  // The accepted POST proves that the route works and that its log line appears, which gives the
  // absence checks below their meaning.
  auto clear = c.Post("/api/clear", "", "application/json");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->status, 200);
  std::string l = logs();
  // These two would show that a GET or HEAD above had reached the disconnect or connect route
  // despite the 405.
  EXPECT_EQ(l.find("Disconnected from AS/400"), std::string::npos) << l;
  EXPECT_EQ(l.find("Terminal connection failed"), std::string::npos) << l;
  EXPECT_NE(l.find("Cleared all loaded workbooks."), std::string::npos) << l;
  // Routes that only read must still answer GET.
  for (const char* path : {"/api/state", "/api/ping", "/api/audit/entries"}) {
    auto get = c.Get(path);
    ASSERT_TRUE(get) << path;
    EXPECT_EQ(get->status, 200) << path;
  }
}

// The 140000 bytes of brackets stay under the body limit, so it is the depth check that must
// answer. The NUL case passes its length, 4, because a string built from the bare literal would
// end at the NUL and leave a valid "{}".
TEST_F(RouterProcessTest, JsonBodiesAreDecodedStrictly) {
  httplib::Client c("127.0.0.1", port_);
  struct Case {
    std::string body, error;
  } cases[] = {
      {std::string(70000, '[') + std::string(70000, ']'), "json: nested deeper than 32 levels"},
      {"{\"selected\":" + std::string(40, '[') + std::string(40, ']') + "}",
       "json: nested deeper than 32 levels"},
      {"{} garbage", "[json.exception.parse_error.101] parse error at line 1, column 4"},
      {std::string("{}\0{", 4), "json: invalid character NUL at offset 2"},
      {"[]", "json: request body must be an object"},
  };
  for (const auto& c2 : cases) {
    for (const char* path : {"/api/row/update", "/api/rows/select", "/api/config"}) {
      if (c2.body == "[]" && std::string(path) == "/api/config") continue;  // settings: own text
      auto r = c.Post(path, c2.body, "application/json");
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 400) << path << " " << c2.error;
      std::string got = Json::parse(r->body)["error"];
      // Compared as a prefix, because the parser's message may go on after the position.
      EXPECT_EQ(got.rfind(c2.error, 0), 0u) << path << ": " << got;
    }
  }
  // The program must still be serving after the deeply nested bodies.
  auto ping = c.Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

}  // namespace
}  // namespace tarvo
