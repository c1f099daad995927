// The byte stream under a TN5250 session: TCP through the platform's
// sockets, optionally TLS through OpenSSL.
#include "terminal/tn5250/connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/format.h"
#include "platform/tls_trust.h"

namespace tarvo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Returns the oldest queued OpenSSL error and empties the queue, because a leftover entry would
// mislead the next SSL_get_error on this thread.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// Never negative, so a passed deadline becomes a wait of 0 ms. An unlimited deadline does not fit
// the int, which is why waitFor handles that case before calling this.
int remainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Result<std::unique_ptr<Tn5250Connection>> Tn5250Connection::Dial(const std::string& host, int port,
                                                                 const DialOptions& opts) {
  const auto deadline = SteadyClock::now() + opts.Timeout;
  Result<platform::SocketHandle> fd = platform::DialTcp(host, port, deadline);
  if (!fd.ok()) return fd.status();
  if (!opts.UseTLS) {
    return std::unique_ptr<Tn5250Connection>(new Tn5250Connection(*fd, nullptr, nullptr));
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    platform::SocketClose(*fd);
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
    platform::SocketClose(*fd);
    return Status::Error(std::move(msg));
  };
  platform::TlsRefusal refusal;
  if (!opts.InsecureTLS) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    Status trust = platform::LoadTlsTrust(ctx, opts.CAFile, &refusal, /*defaultsLoaded=*/false);
    if (!trust.ok()) return fail("load trusted certificates: " + trust.message());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  ssl = SSL_new(ctx);
  if (ssl == nullptr) return fail(sslErrorText());
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!platform::IsIPLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!opts.InsecureTLS) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = platform::IsIPLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (ok != 1) return fail("TLS host-name check setup failed");
  }
  SSL_set_fd(ssl, static_cast<int>(*fd));
  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) {
        std::string msg = Format("TLS handshake: certificate verify failed: %s",
                                 X509_verify_cert_error_string(vr));
        if (refusal.refused) msg += ": " + platform::DescribeRefusal(refusal);
        return fail(std::move(msg));
      }
      std::string why = sslErrorText();
      return fail("TLS handshake: " + why);
    }
    if (!platform::SocketWait(*fd, err == SSL_ERROR_WANT_WRITE, remainingMs(deadline))) {
      return fail("TLS handshake: timed out");
    }
  }
  platform::StopRecordingRefusals(ctx);
  return std::unique_ptr<Tn5250Connection>(new Tn5250Connection(*fd, ctx, ssl));
}

Tn5250Connection::~Tn5250Connection() {
  Shutdown();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
  // separately. No Read or Write may still be running by now.
  platform::SocketClose(fd_);
}

void Tn5250Connection::Shutdown() {
  // The flag is set before the socket is shut down, so a Read woken by it reports the end of the
  // stream instead of an error.
  if (shut_.exchange(true)) return;
  platform::SocketShutdown(fd_);
}

bool Tn5250Connection::waitFor(bool forWrite, SteadyClock::time_point deadline) {
  while (!shut_.load()) {
    // Waits in slices of at most 250 ms, so a Shutdown is noticed within about that time even if
    // the socket wait itself is not woken.
    int ms =
        deadline == SteadyClock::time_point::max() ? 250 : std::min(250, remainingMs(deadline));
    if (platform::SocketWait(fd_, forWrite, ms)) return true;  // ready, or an error to report
    if (deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline) return false;
  }
  return false;
}

Result<size_t> Tn5250Connection::Read(char* buf, size_t cap) {
  for (;;) {
    if (shut_.load()) return size_t{0};
    bool forWrite = false;
    if (ssl_ == nullptr) {
      auto n = platform::SocketRecv(fd_, buf, cap);
      if (!n.ok()) {
        if (shut_.load()) return size_t{0};
        return n.status();
      }
      // An empty optional means nothing has arrived yet and leads to the wait below; a value of 0
      // is the end of the stream.
      if (n->has_value()) return **n;
    } else {
      // The lock ends with this block, before waitFor, so writers can use the SSL object while the
      // reader is idle.
      MutexLock lock(sslMu_);
      // SSL_read takes an int, hence the cap at 1 << 30.
      int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
      if (n > 0) return static_cast<size_t>(n);
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_WRITE) {
        forWrite = true;
      } else if (err != SSL_ERROR_WANT_READ) {
        if (shut_.load()) return size_t{0};
        // A system-call error with nothing queued is how some OpenSSL versions report a peer that
        // hung up without a TLS close.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
        return Status::Error("TLS read: " + sslErrorText());
      }
    }
    if (!waitFor(forWrite, SteadyClock::time_point::max())) return size_t{0};
  }
}

Status Tn5250Connection::Write(std::string_view data) {
  MutexLock order(writeMu_);
  // Starts once writeMu_ is held, so time spent behind another writer does not count. After a
  // failure part of data may already have been sent.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  size_t off = 0;
  while (off < data.size()) {
    if (shut_.load()) return Error("write: connection closed");
    bool forWrite = true;
    if (ssl_ == nullptr) {
      auto n = platform::SocketSend(fd_, data.data() + off, data.size() - off);
      if (!n.ok()) return n.status();
      if (n->has_value() && **n > 0) {
        off += **n;
        continue;
      }
    } else {
      MutexLock lock(sslMu_);
      // Partial writes are not enabled, so success covers the whole remainder. After a WANT result
      // the loop repeats the call with the same bytes, as OpenSSL requires.
      int n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) {
        forWrite = false;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return Status::Error("TLS write: " + sslErrorText());
      }
    }
    if (!waitFor(forWrite, deadline)) return Error("write: timed out or closed");
  }
  return Status::OK();
}

}  // namespace tarvo
