// A raw loopback connection that sends bytes as told and reads replies with
// a deadline, for requests no HTTP client would send.
#pragma once

#include <string>

#include "platform/socket.h"

namespace tarvo::testing {

class RawConnection {
 public:
  // Dials 127.0.0.1:port with a 5 s deadline; connected() says whether it
  // got through.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return sock_ >= 0; }

  // False when the server no longer takes bytes (it closed or reset), or
  // does not take them all within 5 s.
  bool Send(const std::string& data);

  // Reads until the text holds want (or the stream ends, or maxMs pass);
  // returns everything read so far.
  std::string ReadUntil(const std::string& want, int maxMs);

  // True when the server ends the stream (or resets it) within maxMs.
  bool EndsWithin(int maxMs);

 private:
  platform::SocketHandle sock_ = -1;
  std::string read_;
  bool ended_ = false;
};

}  // namespace tarvo::testing
