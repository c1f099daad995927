// The console server against real loopback connections: slow and idle
// clients, deadlines, keep-alive and pipelining.
#include "app/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/raw_connection.h"

namespace tarvo {
namespace {

using testing::RawConnection;

// Runs a ConsoleServer on a free loopback port for each test, with a ping route and an echo route,
// and reaches it over raw sockets and httplib clients. Start comes first in a test, because both
// kinds of client connect to the port it stores. Listen blocks, so it has its own thread, and
// TearDown stops the server and joins that thread before destroying the server. The raw
// connections send partial, late or back-to-back requests that an ordinary client would not
// produce.
class ConsoleServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    srv_ = std::make_unique<ConsoleServer>(limits);
    srv_->Http().Get("/api/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    srv_->Http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    port_ = srv_->BindAny();
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->Listen(); });
    while (!srv_->IsRunning()) std::this_thread::yield();
  }
  void TearDown() override {
    // Null when a test never called Start; there is then no thread to join.
    if (!srv_) return;
    srv_->Stop();
    thread_.join();
    srv_.reset();
  }
  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(5, 0);  // a starved server fails here
    return c;
  }

  std::unique_ptr<ConsoleServer> srv_;
  std::thread thread_;
  int port_ = 0;
};

// 80 connections trickling their headers and 80 trickling their bodies,
// more than there are workers: the ping and a short POST still answer.
TEST_F(ConsoleServerTest, SlowClientsDoNotStarveShortRequests) {
  // The default limits matter here: 24 + 6 + 2 = 32 workers face 160 slow connections, which still
  // fit under maxConnections (256).
  Start();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "));
  }
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Send(
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nab"));
  }
  // Declared after slow, so it is destroyed first: the thread is joined before the connections it
  // writes to go away, also when an ASSERT leaves the test early.
  struct Trickle {
    std::atomic<bool> done{false};
    std::thread t;
    ~Trickle() {
      done = true;
      t.join();
    }
  } trickle;
  trickle.t = std::thread([&] {
    while (!trickle.done) {
      for (auto& c : slow) (void)c->Send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Lets the server take in the slow connections before the answers are tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto c = client();
  for (int i = 0; i < 5; ++i) {
    auto ping = c->Get("/api/ping");
    ASSERT_TRUE(ping) << "ping " << i << ": " << httplib::to_string(ping.error());
    EXPECT_EQ(ping->body, "pong");
    auto echo = client()->Post("/echo", "hello", "text/plain");
    ASSERT_TRUE(echo) << "post " << i << ": " << httplib::to_string(echo.error());
    EXPECT_EQ(echo->body, "hello");
  }
}

TEST_F(ConsoleServerTest, DeadlinesCloseSlowAndIdleConnections) {
  ServerLimits limits;
  limits.headerDeadline = std::chrono::milliseconds(300);
  limits.idleTimeout = std::chrono::milliseconds(300);
  // bodyDeadline keeps its 120 s, so the two body cases can end in time only through the stall
  // limit.
  limits.readStall = std::chrono::milliseconds(300);
  Start(limits);
  struct Case {
    const char* name;
    std::string first;
    bool trickle;  // keeps sending a byte every 50 ms
  } cases[] = {
      {"idle", "", false},
      {"header stalls", "GET /api/ping HTTP/1.1\r\n", false},
      {"header trickles", "GET /api/ping HTTP/1.1\r\nX-Pad: ", true},
      {"body stalls", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
      {"chunk stalls", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.first)) << c.name;
    bool ended = false;
    // Up to 100 waits of 50 ms, about 5 s, for a limit of 300 ms. The trickled byte keeps any
    // silence well below 300 ms, so that case ends only if the header deadline counts from the
    // first byte.
    for (int i = 0; i < 100 && !ended; ++i) {
      if (c.trickle) (void)conn.Send("x");
      ended = conn.EndsWithin(50);
    }
    EXPECT_TRUE(ended) << c.name;
  }
}

TEST_F(ConsoleServerTest, KeepAliveAndPipelinedRequests) {
  Start();
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto r = c->Post("/echo", "n" + std::to_string(i), "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "n" + std::to_string(i));
  }
  RawConnection conn(port_);
  // One send carries three requests with nothing between them: the GET starts right after the 5
  // bytes of "first", so the server must keep what it read beyond a body. Only the last asks to
  // close.
  ASSERT_TRUE(conn.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nfirst"
      "GET /api/ping HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlast"));
  std::string got = conn.ReadUntil("\r\n\r\nlast", 5000);
  size_t a = got.find("first"), b = got.find("pong"), z = got.find("last");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(z, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, z);
  EXPECT_TRUE(conn.EndsWithin(5000));
}

TEST_F(ConsoleServerTest, OversizedHeaderIsRefused) {
  ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  Start(limits);
  RawConnection conn(port_);
  // 2031 bytes and no end of header: the refusal must come from the size alone, and within 5 s,
  // before the default 10 s header deadline.
  ASSERT_TRUE(conn.Send("GET /api/ping HTTP/1.1\r\nX-Pad: " + std::string(2000, 'x')));
  std::string got = conn.ReadUntil("\r\n\r\n", 5000);
  EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got;
  EXPECT_TRUE(conn.EndsWithin(5000));
}

}  // namespace
}  // namespace tarvo
