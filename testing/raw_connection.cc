// Raw loopback connections over the platform's sockets.
#include "testing/raw_connection.h"

#include <chrono>

namespace tarvo::testing {

// Opens a loopback socket and exchanges bytes under deadlines, waiting whenever the socket is not
// ready. ReadUntil gathers everything received in read_ and notes the end of the stream in ended_,
// which EndsWithin reports.
RawConnection::RawConnection(int port) {
  auto s = platform::DialTcp("127.0.0.1", port,
                             std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (s.ok()) sock_ = *s;
}

RawConnection::~RawConnection() {
  if (sock_ >= 0) platform::SocketClose(sock_);
}

bool RawConnection::Send(const std::string& data) {
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sent < data.size()) {
    auto r = platform::SocketSend(sock_, data.data() + sent, data.size() - sent);
    if (!r.ok()) return false;
    // An empty optional means that nothing could be sent yet; a count may cover only part of the
    // rest.
    if (*r) {
      sent += **r;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::SocketWait(sock_, true, 50);
  }
  return true;
}

std::string RawConnection::ReadUntil(const std::string& want, int maxMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  // Searches everything received so far, so text from an earlier call matches at once without a
  // read.
  while (read_.find(want) == std::string::npos && !ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !platform::SocketWait(sock_, false, static_cast<int>(left))) break;
    char buf[4096];
    auto r = platform::SocketRecv(sock_, buf, sizeof buf);
    if (!r.ok() || (*r && **r == 0)) {
      ended_ = true;
    } else if (*r) {
      read_.append(buf, **r);
    }
  }
  return read_;
}

bool RawConnection::EndsWithin(int maxMs) {
  // The leading NUL makes a match unlikely, so the read goes on until the stream ends or time runs
  // out.
  ReadUntil(std::string(1, '\0') + "never", maxMs);
  return ended_;
}

}  // namespace tarvo::testing
