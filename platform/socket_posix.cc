// TCP sockets, POSIX side.
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "platform/call_with_deadline.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace tarvo::platform {
namespace {

// Implements the client sockets on POSIX calls. DialTcp resolves the host through
// CallWithDeadline, then tries the addresses in turn, and the lookup and all the connects share
// one deadline. The handle it returns is non-blocking, so callers alternate SocketRecv or
// SocketSend with a wait whenever the result is an empty optional. Failures come back as a Status
// whose text starts with the step that failed.
Status sysError(const char* what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

// Clamped at 0 because poll takes a negative timeout as no limit; a deadline already past makes
// poll check once and return.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

using AddrList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
// The list carries its own deleter, so a lookup result is freed wherever the Lookup is destroyed.
struct Lookup {
  int rc = 0;
  AddrList addrs;
};

// Waits for a non-blocking connect to finish. A signal only restarts the
// wait; the deadline stays.
Status waitConnected(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, remainingMs(deadline));
    if (n > 0) return Status::OK();
    if (n == 0) return Error("connect: timed out");
    if (errno != EINTR) return sysError("connect: poll", errno);
    // Without this check, signals that keep arriving could restart the wait past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return Error("connect: timed out");
  }
}

}  // namespace

Result<SocketHandle> DialTcp(const std::string& host, int port,
                             std::chrono::steady_clock::time_point deadline) {
  // A peer that goes away must end in a write error, not a signal (TLS
  // writes go through write(2), which has no MSG_NOSIGNAL).
  static const bool kIgnoreSigpipe = [] {
    // The setting is process-wide; the static initializer applies it once, on the first dial.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kIgnoreSigpipe;
  // The lambda holds copies of host and port because the lookup may still be running after DialTcp
  // has given up and returned.
  std::optional<Lookup> found = CallWithDeadline<Lookup>(
      [host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
        return Lookup{rc, AddrList(res, &freeaddrinfo)};
      },
      deadline);
  if (!found) return Errorf("lookup %s: timed out", host);
  if (found->rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(found->rc));
  // Each failed address overwrites this, so the caller sees the error of the last one tried.
  Status last = Error("no address");
  int rc = 0;
  for (addrinfo* ai = found->addrs.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = sysError("socket", errno);
      continue;
    }
    // The flag must be set before connect, or connect itself would block with no regard to the
    // deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS means the attempt goes on in the background; a return of 0 is already connected
    // and skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
      Status waited = waitConnected(fd, deadline);
      if (!waited.ok()) {
        last = waited;
        close(fd);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof(err);
      // poll also reports a refused connection as ready, so SO_ERROR decides whether the attempt
      // succeeded.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = sysError("connect", err);
        close(fd);
        continue;
      }
    } else if (rc != 0) {
      last = sysError("connect", errno);
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return static_cast<SocketHandle>(fd);
  }
  return last;
}

Result<SocketHandle> DialLoopback(int port, std::chrono::steady_clock::time_point deadline) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      Status waited = waitConnected(fd, deadline);
      socklen_t len = sizeof err;
      if (waited.ok()) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (!waited.ok()) {
        close(fd);
        return waited;
      }
    }
    if (err != 0) {
      close(fd);
      return sysError("connect", err);
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return static_cast<SocketHandle>(fd);
}

Result<std::pair<SocketHandle, int>> ListenLoopback(int port) {
  std::string where = Format("listen on 127.0.0.1:%d", port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError(where.c_str(), errno);
  SetListenSocketOptions(static_cast<std::uintptr_t>(fd));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    close(fd);
    return sysError(where.c_str(), err);
  }
  return std::make_pair(SocketHandle{fd}, static_cast<int>(ntohs(a.sin_port)));
}

Result<std::optional<SocketHandle>> SocketAccept(SocketHandle listener) {
  int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection the peer reset before it was taken is one fewer to take.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return std::optional<SocketHandle>();
    }
    return sysError("accept", errno);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::optional<SocketHandle>(SocketHandle{fd});
}

Result<std::optional<size_t>> SocketRecv(SocketHandle s, char* buf, size_t cap) {
  ssize_t n = recv(static_cast<int>(s), buf, cap, 0);
  // A present 0 is the end of the stream, while an empty optional means try again later; callers
  // must not mix them up.
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return std::optional<size_t>();
  }
  return sysError("read", errno);
}

Result<std::optional<size_t>> SocketSend(SocketHandle s, const char* data, size_t len) {
  ssize_t n = send(static_cast<int>(s), data, len, MSG_NOSIGNAL);
  // The count can be less than len; the caller sends the rest itself.
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return std::optional<size_t>();
  }
  return sysError("write", errno);
}

bool SocketWait(SocketHandle s, bool forWrite, int ms) {
  pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int rc = poll(&p, 1, ms);
  if (rc > 0) return true;
  // An interrupted wait returns false just like a time-out, possibly before ms has passed.
  return rc < 0 && errno != EINTR;
}

size_t SocketWaitReadable(const std::vector<SocketHandle>& sockets, int ms,
                          std::vector<bool>* ready) {
  std::vector<pollfd> p(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) p[i] = {static_cast<int>(sockets[i]), POLLIN, 0};
  int rc = poll(p.data(), p.size(), ms);
  // Sized and cleared before the early return, so ready matches sockets even on a time-out or a
  // poll failure.
  ready->assign(sockets.size(), false);
  if (rc <= 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    // poll sets error and hang-up bits unasked, so a failed socket counts as ready as well.
    if (p[i].revents != 0) {
      (*ready)[i] = true;
      ++n;
    }
  }
  return n;
}

void SocketSetNonBlocking(SocketHandle s) {
  int fd = static_cast<int>(s);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void SocketShutdownSend(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

Result<std::pair<SocketHandle, SocketHandle>> SocketPair() {
  int fds[2];
  // A Unix-domain pair comes connected, and both flags are applied at creation, so no further
  // setup calls are needed.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return sysError("socketpair", errno);
  }
  return std::make_pair(SocketHandle{fds[0]}, SocketHandle{fds[1]});
}

void SocketShutdown(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
void SocketClose(SocketHandle s) { ::close(static_cast<int>(s)); }

bool IsIPLiteral(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed value is
  // discarded. "::1" gives true, "localhost" false.
  unsigned char tmp[16];
  return inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

}  // namespace tarvo::platform
#endif  // !_WIN32
