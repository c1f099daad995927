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

#include "base/format.h"
#include "platform/socket.h"

namespace tarvo::platform {
namespace {

Status sysError(const char* what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Result<SocketHandle> DialTcp(const std::string& host, int port,
                             std::chrono::steady_clock::time_point deadline) {
  // A peer that goes away must end in a write error, not a signal (TLS
  // writes go through write(2), which has no MSG_NOSIGNAL).
  static const bool kIgnoreSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kIgnoreSigpipe;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(rc));
  Status last = Error("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = sysError("socket", errno);
      continue;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, remainingMs(deadline)) == 0) {
        last = Error("connect: timed out");
        close(fd);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof(err);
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
    freeaddrinfo(res);
    return static_cast<SocketHandle>(fd);
  }
  freeaddrinfo(res);
  return last;
}

Result<std::optional<size_t>> SocketRecv(SocketHandle s, char* buf, size_t cap) {
  ssize_t n = recv(static_cast<int>(s), buf, cap, 0);
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return std::optional<size_t>();
  }
  return sysError("read", errno);
}

Result<std::optional<size_t>> SocketSend(SocketHandle s, const char* data, size_t len) {
  ssize_t n = send(static_cast<int>(s), data, len, MSG_NOSIGNAL);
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
  return rc < 0 && errno != EINTR;
}

void SocketShutdown(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
void SocketClose(SocketHandle s) { ::close(static_cast<int>(s)); }

bool IsIPLiteral(const std::string& host) {
  unsigned char tmp[16];
  return inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

}  // namespace tarvo::platform
#endif  // !_WIN32
