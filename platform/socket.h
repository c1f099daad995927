// TCP sockets: a non-blocking connect with a deadline, a loopback listener,
// and non-blocking accepts, reads, writes and waits. POSIX and Winsock sides.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tarvo::platform {

// A connected socket (an int on POSIX, a SOCKET on Windows).
using SocketHandle = std::intptr_t;

// Connects to the first address of host that answers before deadline. The
// socket is left non-blocking, with Nagle's delay off. Errors read
// "lookup HOST: ...", "connect: ..." or "connect: timed out".
Result<SocketHandle> DialTcp(const std::string& host, int port,
                             std::chrono::steady_clock::time_point deadline);

// DialTcp to 127.0.0.1 without a name lookup, for the program's own
// loopback links.
Result<SocketHandle> DialLoopback(int port, std::chrono::steady_clock::time_point deadline);
// A non-blocking listening socket on 127.0.0.1 at port (0: a free one),
// with the console's listen options (SetListenSocketOptions), and the port
// it holds. Errors read "listen on 127.0.0.1:PORT: ...".
Result<std::pair<SocketHandle, int>> ListenLoopback(int port);
// A connection waiting on a listener, non-blocking, with Nagle's delay off;
// nullopt when none is waiting.
Result<std::optional<SocketHandle>> SocketAccept(SocketHandle listener);

// Bytes received (0 at the end of the stream), or nullopt when nothing is
// waiting yet.
Result<std::optional<size_t>> SocketRecv(SocketHandle s, char* buf, size_t cap);
// Bytes sent, or nullopt when the socket cannot take more yet. Never raises
// a broken-pipe signal.
Result<std::optional<size_t>> SocketSend(SocketHandle s, const char* data, size_t len);
// Waits up to ms for the socket to become readable (or writable): true when
// ready or in error (the next call reports it), false on time-out.
bool SocketWait(SocketHandle s, bool forWrite, int ms);
// Waits up to ms for any of the sockets to become readable (or to fail);
// ready gets one flag per socket. Returns how many are ready (0 on time-out).
size_t SocketWaitReadable(const std::vector<SocketHandle>& sockets, int ms,
                          std::vector<bool>* ready);
void SocketSetNonBlocking(SocketHandle s);
// Ends the sending direction only: the peer reads the end of the stream
// while what it still sends can be read here.
void SocketShutdownSend(SocketHandle s);
// A connected pair of non-blocking loopback stream sockets, for waking a
// thread that waits on sockets.
Result<std::pair<SocketHandle, SocketHandle>> SocketPair();
// Ends both directions and wakes a blocked wait; the handle stays open.
void SocketShutdown(SocketHandle s);
void SocketClose(SocketHandle s);

// True for an IPv4 or IPv6 address literal.
bool IsIPLiteral(const std::string& host);

}  // namespace tarvo::platform
