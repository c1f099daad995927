// Benchmark: rounds of "type a value, Enter, wait for the host, read the
// screen" through TN5250Driver against the billing-host simulator, beside a
// plain loopback TCP ping-pong of the same byte counts measured in the same
// run. Usage: tn5250_bench [ROUNDS] [PATH-TO-tarvo-hostsim]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "terminal/tn5250/tn5250_driver.h"
#include "testing/support_programs.h"

namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, 4);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool readExactly(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A counting relay between the driver and the simulator, used once to learn
// the bytes each round moves in each direction.
struct Relay {
  int port = 0;
  std::atomic<uint64_t> up{0}, down{0};
  std::thread t;
  int lfd = -1;

  void start(int simPort) {
    lfd = listenLoopback(&port);
    t = std::thread([this, simPort] {
      int c = accept(lfd, nullptr, nullptr);
      int s = dialLoopback(simPort);
      char buf[16384];
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      for (;;) {
        if (poll(p, 2, -1) <= 0) break;
        bool stop = false;
        for (int i = 0; i < 2; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
          if (n <= 0) {
            stop = true;
            break;
          }
          (i == 0 ? up : down) += static_cast<uint64_t>(n);
          send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        if (stop) break;
      }
      close(c);
      close(s);
    });
  }
  void stop() {
    t.join();
    close(lfd);
  }
};

bool must(const tarvo::Status& st, const char* what) {
  if (!st.ok()) std::fprintf(stderr, "tn5250_bench: %s: %s\n", what, st.message().c_str());
  return st.ok();
}

// Signs on and starts the readings program; returns false on failure.
bool toReadings(tarvo::TN5250Driver* d) {
  return must(d->Connect(""), "connect") && must(d->WaitReady(10000), "sign-on screen") &&
         must(d->SendKeys("DEMO[tab]DEMO5250[enter]"), "sign on") &&
         must(d->WaitReady(10000), "menu") && must(d->SendKeys("CALL QR417K[enter]"), "call") &&
         must(d->WaitReady(10000), "readings prompt");
}

// One round: look up a meter that does not exist (the host answers with an
// error line), read the screen, then Reset.
bool round(tarvo::TN5250Driver* d, int i) {
  // The service field is 4 long, so typing runs on into the meter field.
  std::string keys = "[home]0100NX" + std::to_string(100000 + i) + "[eraseeof][enter]";
  if (!must(d->SendKeys(keys), "send")) return false;
  if (!must(d->WaitReady(10000), "wait")) return false;
  tarvo::ScreenSnapshot s;
  if (!must(d->ReadScreen(&s), "read")) return false;
  return must(d->SendKeys("[reset]"), "reset");
}

tarvo::TN5250Config configFor(int port) {
  tarvo::TN5250Config c;
  c.Host = "127.0.0.1";
  c.Port = port;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string simPath = argc > 2 ? argv[2] : TARVO_HOSTSIM_PATH;
  signal(SIGPIPE, SIG_IGN);
  tarvo::testing::SimProcess sim(simPath, {});
  if (sim.port() <= 0) {
    std::fprintf(stderr, "tn5250_bench: cannot start %s: %s\n", simPath.c_str(),
                 sim.Output().c_str());
    return 1;
  }
  int rc = 0;
  do {
    // Byte counts per round, learnt through the relay.
    const int sample = 50;
    Relay relay;
    relay.start(sim.port());
    uint64_t up = 0, down = 0;
    {
      tarvo::TN5250Driver d(configFor(relay.port));
      if (!toReadings(&d)) {
        rc = 1;
        break;
      }
      tarvo::ScreenSnapshot s;
      (void)d.ReadScreen(&s);
      if (s.Lines[0].find("QR417K") == std::string::npos) {
        std::fprintf(stderr, "tn5250_bench: the readings program did not come up\n");
        rc = 1;
        break;
      }
      uint64_t up0 = relay.up, down0 = relay.down;
      for (int i = 0; i < sample; ++i) {
        if (!round(&d, i)) {
          rc = 1;
          break;
        }
      }
      up = (relay.up - up0) / sample;
      down = (relay.down - down0) / sample;
      (void)d.Close();
    }
    relay.stop();
    if (rc != 0) break;

    // The driver against the simulator, direct.
    double driverRate = 0;
    {
      tarvo::TN5250Driver d(configFor(sim.port()));
      if (!toReadings(&d)) {
        rc = 1;
        break;
      }
      for (int i = 0; i < 20; ++i) round(&d, i);  // warm-up
      auto t0 = Clock::now();
      for (int i = 0; i < rounds; ++i) {
        if (!round(&d, i)) {
          rc = 1;
          break;
        }
      }
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      driverRate = rounds / secs;
      (void)d.Close();
    }
    if (rc != 0) break;

    // Floor: the same byte counts as a plain ping-pong over loopback.
    double floorRate = 0;
    {
      int port = 0;
      int lfd = listenLoopback(&port);
      std::thread server([&] {
        int c = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string in(up, '\0'), out(down, 'x');
        for (int i = 0; i < rounds + 20; ++i) {
          if (!readExactly(c, in.data(), up)) break;
          send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
        close(c);
      });
      int c = dialLoopback(port);
      std::string out(up, 'y'), in(down, '\0');
      auto pingPong = [&] {
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
        return readExactly(c, in.data(), down);
      };
      for (int i = 0; i < 20; ++i) pingPong();
      auto t0 = Clock::now();
      for (int i = 0; i < rounds; ++i) pingPong();
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      floorRate = rounds / secs;
      close(c);
      server.join();
      close(lfd);
    }

    std::printf("tn5250 round (type, Enter, wait, read) against tarvo-hostsim, %d rounds\n",
                rounds);
    std::printf("  bytes per round: %llu up, %llu down\n", static_cast<unsigned long long>(up),
                static_cast<unsigned long long>(down));
    std::printf("  driver:  %10.0f rounds/s\n", driverRate);
    std::printf("  floor:   %10.0f rounds/s (plain TCP ping-pong, same byte counts)\n", floorRate);
    std::printf("  ratio:   %10.2fx slower than the floor (target: within 3x)\n",
                floorRate / driverRate);
  } while (false);
  return rc;
}
