// The byte stream under a TN5250 session: a TCP connection, optionally TLS
// (OpenSSL), with one lock around every SSL call so that the reader task and
// the writers never use the SSL object at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "platform/socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarvo {

struct DialOptions {
  bool UseTLS = false;
  // Skips certificate verification (and the host-name check).
  bool InsecureTLS = false;
  // Extra trusted certificates (PEM) besides the platform's; empty for none.
  std::string CAFile;
  std::chrono::milliseconds Timeout{10000};
};

class Tn5250Connection {
 public:
  // Connects to host and port (host without brackets; an IPv6 literal as is).
  // With TLS the server name is sent (SNI) and, unless InsecureTLS is set, the
  // certificate must chain to a trusted root and match host.
  static Result<std::unique_ptr<Tn5250Connection>> Dial(const std::string& host, int port,
                                                        const DialOptions& opts);
  ~Tn5250Connection();
  Tn5250Connection(const Tn5250Connection&) = delete;
  Tn5250Connection& operator=(const Tn5250Connection&) = delete;

  // Blocks until bytes arrive; 0 at the end of the stream or after Shutdown.
  // One reader at a time.
  Result<size_t> Read(char* buf, size_t cap) EXCLUDES(sslMu_);
  // Writes all of data; concurrent writers are serialised whole.
  Status Write(std::string_view data) EXCLUDES(writeMu_, sslMu_);
  // Ends the stream in both directions and wakes a blocked Read. Idempotent,
  // callable from any task.
  void Shutdown();

 private:
  Tn5250Connection(platform::SocketHandle fd, SSL_CTX* ctx, SSL* ssl)
      : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  // Waits until fd_ is readable (or writable) or Shutdown; false after
  // Shutdown or at the deadline.
  bool waitFor(bool forWrite, std::chrono::steady_clock::time_point deadline);

  const platform::SocketHandle fd_;
  SSL_CTX* const ctx_;
  std::atomic<bool> shut_{false};
  Mutex writeMu_ ACQUIRED_BEFORE(sslMu_);  // one whole Write at a time
  Mutex sslMu_;                            // held for every call on ssl_
  SSL* const ssl_ PT_GUARDED_BY(sslMu_);
};

}  // namespace tarvo
