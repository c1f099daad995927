// TCP sockets, Winsock side.
#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <memory>

#include "base/format.h"
#include "platform/call_with_deadline.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace tarvo::platform {
namespace {

// Implements the same client sockets on Winsock, with error codes reported as numbers. DialTcp,
// SocketPair and IsIPLiteral start Winsock first; the other calls work on handles that exist only
// after that. DialTcp looks the host up under a deadline and tries its addresses in order, with
// waitSocket bounding each connect by the time left. Later reads and writes return an empty
// optional when they would block, and the caller then waits with SocketWait or SocketWaitReadable.
Status wsaError(const char* what, int err) { return Errorf("%s: Winsock error %d", what, err); }

void startWinsock() {
  // The static makes WSAStartup run once per process, even when several threads arrive together.
  static const bool kStarted = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)kStarted;
}

// A past deadline gives 0, which makes select poll once, and keeps negative values out of the
// timeval.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool waitSocket(SOCKET s, bool forWrite, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // Winsock reports a failed non-blocking connect in this set and not in the write set; without it
  // a refused connection would look like a time-out.
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(s, &errors);
  // 1500 ms becomes 1 s and 500000 microseconds.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // Winsock ignores the first argument, which on POSIX is the highest descriptor plus one.
  int rc = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors, &tv);
  return rc != 0;
}

using AddrList = std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)>;
// AddrList pairs the list with freeaddrinfo; a null list, as after a failed lookup, is not passed
// to it.
struct Lookup {
  int rc = 0;
  AddrList addrs;
};

}  // namespace

Result<SocketHandle> DialTcp(const std::string& host, int port,
                             std::chrono::steady_clock::time_point deadline) {
  startWinsock();
  // host and port are captured by value, since the lookup can outlive this call when the deadline
  // passes first.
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
  if (found->rc != 0) return Errorf("lookup %s: Winsock error %d", host, found->rc);
  // Returned as it stands if no address is tried; otherwise it holds the latest failure.
  Status last = Error("no address");
  int rc = 0;
  for (addrinfo* ai = found->addrs.get(); ai != nullptr; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = wsaError("socket", WSAGetLastError());
      continue;
    }
    u_long nonBlocking = 1;
    // Has to come before connect, so that connect returns at once and the deadline governs the
    // wait.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    rc = connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    // Winsock signals a pending connect with WSAEWOULDBLOCK, where POSIX uses EINPROGRESS.
    if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      // The deadline is shared, so an address tried after it has passed gets a wait of 0 ms.
      if (!waitSocket(s, true, remainingMs(deadline))) {
        last = Error("connect: timed out");
        closesocket(s);
        continue;
      }
      int err = 0;
      int len = sizeof(err);
      // Readiness alone does not mean connected; the pending error tells a refusal from a success.
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      if (err != 0) {
        last = wsaError("connect", err);
        closesocket(s);
        continue;
      }
    } else if (rc != 0) {
      last = wsaError("connect", WSAGetLastError());
      closesocket(s);
      continue;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    return static_cast<SocketHandle>(s);
  }
  return last;
}

Result<SocketHandle> DialLoopback(int port, std::chrono::steady_clock::time_point deadline) {
  startWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return wsaError("socket", WSAGetLastError());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  SocketSetNonBlocking(static_cast<SocketHandle>(s));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      closesocket(s);
      return wsaError("connect", err);
    }
    if (!waitSocket(s, true, remainingMs(deadline))) {
      closesocket(s);
      return Error("connect: timed out");
    }
    int soErr = 0;
    int len = sizeof soErr;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (soErr != 0) {
      closesocket(s);
      return wsaError("connect", soErr);
    }
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<SocketHandle>(s);
}

Result<std::pair<SocketHandle, int>> ListenLoopback(int port) {
  startWinsock();
  std::string where = Format("listen on 127.0.0.1:%d", port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return wsaError(where.c_str(), WSAGetLastError());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  SetListenSocketOptions(static_cast<std::uintptr_t>(s));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    return wsaError(where.c_str(), err);
  }
  SocketSetNonBlocking(static_cast<SocketHandle>(s));
  return std::make_pair(static_cast<SocketHandle>(s), static_cast<int>(ntohs(a.sin_port)));
}

Result<std::optional<SocketHandle>> SocketAccept(SocketHandle listener) {
  SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET) {
      return std::optional<SocketHandle>();
    }
    return wsaError("accept", err);
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  SocketSetNonBlocking(static_cast<SocketHandle>(s));
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return std::optional<SocketHandle>(static_cast<SocketHandle>(s));
}

Result<std::optional<size_t>> SocketRecv(SocketHandle s, char* buf, size_t cap) {
  // Winsock takes an int length, so larger buffers are capped at 1 GiB to keep the cast from
  // overflowing; the caller just gets a shorter read.
  int n =
      recv(static_cast<SOCKET>(s), buf, static_cast<int>(cap > (1u << 30) ? (1u << 30) : cap), 0);
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return std::optional<size_t>();
  return wsaError("read", err);
}

Result<std::optional<size_t>> SocketSend(SocketHandle s, const char* data, size_t len) {
  // Capped in the same way, so a long buffer takes several calls, each continuing after the count
  // returned.
  int n =
      send(static_cast<SOCKET>(s), data, static_cast<int>(len > (1u << 30) ? (1u << 30) : len), 0);
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return std::optional<size_t>();
  return wsaError("write", err);
}

bool SocketWait(SocketHandle s, bool forWrite, int ms) {
  return waitSocket(static_cast<SOCKET>(s), forWrite, ms);
}

size_t SocketWaitReadable(const std::vector<SocketHandle>& sockets, int ms,
                          std::vector<bool>* ready) {
  std::vector<WSAPOLLFD> p(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    p[i].fd = static_cast<SOCKET>(sockets[i]);
    p[i].events = POLLRDNORM;
    p[i].revents = 0;
  }
  int rc = WSAPoll(p.data(), static_cast<ULONG>(p.size()), ms);
  // Filled before the return below, so the caller finds one false flag per socket when nothing is
  // ready.
  ready->assign(sockets.size(), false);
  if (rc <= 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    // Any returned bit counts, including errors and hang-ups, which the next read then reports.
    if (p[i].revents != 0) {
      (*ready)[i] = true;
      ++n;
    }
  }
  return n;
}

void SocketSetNonBlocking(SocketHandle s) {
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on);
}

void SocketShutdownSend(SocketHandle s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }

// Builds the pair from a temporary loopback listener: one end connects to it and the other is
// accepted from it.
Result<std::pair<SocketHandle, SocketHandle>> SocketPair() {
  startWinsock();
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return wsaError("socket pair", WSAGetLastError());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  SOCKET one = INVALID_SOCKET, two = INVALID_SOCKET;
  // Port 0 lets the system choose a free port, and getsockname writes it back into a for the
  // connect below.
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
      listen(listener, 1) == 0) {
    one = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Both calls run on blocking sockets; the connect can finish before accept because the
    // listener's backlog holds it.
    if (one != INVALID_SOCKET && connect(one, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      two = accept(listener, nullptr, nullptr);
    }
  }
  // Saved before closesocket, which could replace the thread's last error.
  int err = WSAGetLastError();
  closesocket(listener);
  if (two == INVALID_SOCKET) {
    if (one != INVALID_SOCKET) closesocket(one);
    return wsaError("socket pair", err);
  }
  // Done last, because a non-blocking connect would have returned before the pair was joined.
  SocketSetNonBlocking(static_cast<SocketHandle>(one));
  SocketSetNonBlocking(static_cast<SocketHandle>(two));
  return std::make_pair(static_cast<SocketHandle>(one), static_cast<SocketHandle>(two));
}

void SocketShutdown(SocketHandle s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void SocketClose(SocketHandle s) { closesocket(static_cast<SOCKET>(s)); }

bool IsIPLiteral(const std::string& host) {
  // inet_pton is a Winsock function here and fails until WSAStartup has run, which would make
  // every literal look like a name.
  startWinsock();
  unsigned char tmp[16];
  return inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

}  // namespace tarvo::platform
#endif  // _WIN32
