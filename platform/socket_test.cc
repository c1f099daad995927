// The client socket layer against real loopback sockets.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvo::platform {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

TEST(DialTcpTest, Errors) {
  // A port nothing listens on: bind one, note it, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  const auto soon = SteadyClock::now() + std::chrono::seconds(5);
  EXPECT_EQ(DialTcp("127.0.0.1", ntohs(a.sin_port), soon).message(), "connect: Connection refused");
  EXPECT_EQ(
      DialTcp("no such host.invalid", 23, soon).message().rfind("lookup no such host.invalid: ", 0),
      0u);
  // A deadline already past ends the lookup wait at once.
  EXPECT_EQ(DialTcp("localhost", 23, SteadyClock::now() - milliseconds(1)).message(),
            "lookup localhost: timed out");
}

void onSignal(int) {}

// A signal while the connect is pending only restarts the wait: the dial
// still times out instead of handing back a socket that never connected.
TEST(DialTcpTest, SignalDuringConnectIsNotAConnection) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: poll returns EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  // A listener that never accepts, with its queue full: further connects stay pending.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof(a);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(milliseconds(20));

  std::atomic<bool> done{false};
  std::string got;
  std::thread dial([&] {
    Result<SocketHandle> r =
        DialTcp("127.0.0.1", ntohs(a.sin_port), SteadyClock::now() + milliseconds(400));
    got = r.ok() ? "connected" : r.message();
    if (r.ok()) SocketClose(*r);
    done.store(true);
  });
  for (int i = 0; i < 100 && !done.load(); ++i) {
    pthread_kill(dial.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(milliseconds(20));
  }
  dial.join();
  EXPECT_EQ(got, "connect: timed out");
  for (int f : fillers) close(f);
  close(lfd);
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace tarvo::platform
