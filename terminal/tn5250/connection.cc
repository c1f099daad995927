// TCP and TLS dialling and the locked SSL I/O of a TN5250 connection.
#include "terminal/tn5250/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tarvo {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string sysError(const char* what, int err) {
  return Format("%s: %s", what, std::strerror(err));
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

bool isIPLiteral(const std::string& host) {
  unsigned char tmp[16];
  return inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

int remainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Non-blocking connect to the first address that answers before deadline.
Result<int> dialTCP(const std::string& host, int port, SteadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::string last = "no address";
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
      rc = poll(&p, 1, remainingMs(deadline));
      if (rc == 0) {
        last = "connect: timed out";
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
    return fd;
  }
  freeaddrinfo(res);
  return Status::Error(last);
}

}  // namespace

Result<std::unique_ptr<Tn5250Connection>> Tn5250Connection::Dial(const std::string& host, int port,
                                                                 const DialOptions& opts) {
  // A peer that goes away must end in a write error, not a signal.
  static const bool kIgnoreSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kIgnoreSigpipe;

  const auto deadline = SteadyClock::now() + opts.Timeout;
  Result<int> fd = dialTCP(host, port, deadline);
  if (!fd.ok()) return fd.status();
  if (!opts.UseTLS) {
    return std::unique_ptr<Tn5250Connection>(new Tn5250Connection(*fd, nullptr, nullptr));
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    close(*fd);
    return Status::Error(sslErrorText());
  }
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  // A host that hangs up without a TLS close ends the stream as over TCP.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  SSL* ssl = nullptr;
  auto fail = [&](std::string msg) -> Status {
    if (ssl != nullptr) SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(*fd);
    return Status::Error(std::move(msg));
  };
  if (!opts.InsecureTLS) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail(sslErrorText());
    if (!opts.CAFile.empty() &&
        SSL_CTX_load_verify_locations(ctx, opts.CAFile.c_str(), nullptr) != 1) {
      return fail("load trusted certificates: " + sslErrorText());
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  ssl = SSL_new(ctx);
  if (ssl == nullptr) return fail(sslErrorText());
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!isIPLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!opts.InsecureTLS) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = isIPLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (ok != 1) return fail("TLS host-name check setup failed");
  }
  SSL_set_fd(ssl, *fd);
  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) {
        return fail(Format("TLS handshake: certificate verify failed: %s",
                           X509_verify_cert_error_string(vr)));
      }
      std::string why = sslErrorText();
      return fail("TLS handshake: " + why);
    }
    pollfd p{*fd, events, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) return fail("TLS handshake: timed out");
  }
  return std::unique_ptr<Tn5250Connection>(new Tn5250Connection(*fd, ctx, ssl));
}

Tn5250Connection::~Tn5250Connection() {
  Shutdown();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  close(fd_);
}

void Tn5250Connection::Shutdown() {
  if (shut_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

bool Tn5250Connection::waitFor(short events, SteadyClock::time_point deadline) {
  while (!shut_.load()) {
    pollfd p{fd_, events, 0};
    int ms =
        deadline == SteadyClock::time_point::max() ? 250 : std::min(250, remainingMs(deadline));
    int rc = poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the next call report it
    if (deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline) return false;
  }
  return false;
}

Result<size_t> Tn5250Connection::Read(char* buf, size_t cap) {
  for (;;) {
    if (shut_.load()) return size_t{0};
    short events = POLLIN;
    if (ssl_ == nullptr) {
      ssize_t n = recv(fd_, buf, cap, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return size_t{0};
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (shut_.load()) return size_t{0};
        return Status::Error(sysError("read", errno));
      }
    } else {
      std::lock_guard<std::mutex> lock(sslMu_);
      int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
      if (n > 0) return static_cast<size_t>(n);
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        if (shut_.load()) return size_t{0};
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
        return Status::Error("TLS read: " + sslErrorText());
      }
    }
    if (!waitFor(events, SteadyClock::time_point::max())) return size_t{0};
  }
}

Status Tn5250Connection::Write(std::string_view data) {
  std::lock_guard<std::mutex> order(writeMu_);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  size_t off = 0;
  while (off < data.size()) {
    if (shut_.load()) return Error("write: connection closed");
    short events = POLLOUT;
    if (ssl_ == nullptr) {
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Status::Error(sysError("write", errno));
      }
    } else {
      std::lock_guard<std::mutex> lock(sslMu_);
      int n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return Status::Error("TLS write: " + sslErrorText());
      }
    }
    if (!waitFor(events, deadline)) return Error("write: timed out or closed");
  }
  return Status::OK();
}

}  // namespace tarvo
