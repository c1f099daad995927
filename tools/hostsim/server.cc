// Socket and TLS handling for the simulator; the protocol lives in Session.
#include "tools/hostsim/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tarvo::hostsim {
namespace {

constexpr int kReplayWaitMs = 3000;  // longest wait for the client in a replay
constexpr int kReplayIdleMs = 200;   // a pause this long ends a client burst

// One accepted connection, plain or TLS; used by one thread only.
class Conn {
 public:
  // A null ssl means a plain connection. Conn frees the SSL object but does not close fd; the
  // worker thread does that after serve() returns.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  // Waits up to timeoutMs (-1: no limit) for data; returns false on timeout.
  bool WaitReadable(int timeoutMs) {
    // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll would not
    // report them and the rest of a large record could wait there unread.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    // A hangup also gives a positive count, so the caller goes on to Read and gets the 0 that ends
    // the connection.
    return r > 0;
  }
  // Bytes read; 0 at end of stream or error.
  size_t Read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    ssize_t r;
    // A signal during recv must not look like the end of the stream, so the call is repeated.
    do {
      r = ::recv(fd_, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  bool Write(std::string_view data) {
    // A write may take just a part of the data, so the loop drops what was sent and goes on. Empty
    // data succeeds without touching the socket, which lets callers pass on an empty answer.
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) return false;
        data.remove_prefix(static_cast<size_t>(r));
      } else {
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data.remove_prefix(static_cast<size_t>(r));
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

int msUntil(std::chrono::steady_clock::time_point due, Clock& clock) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock.Steady()).count();
  // A due time in the past must give 0: poll takes a negative timeout as "no limit" and would
  // sleep through the timer. The upper bound keeps the value well inside an int.
  if (d < 0) return 0;
  return static_cast<int>(std::min<int64_t>(d, 60000));
}

void runSession(Conn& conn, Session& s, Clock& clock, const std::atomic<bool>& stopping) {
  if (!conn.Write(s.Start()) || s.Closing()) return;
  char buf[8192];
  while (!stopping.load()) {
    auto due = s.NextDue();
    int timeout = due ? msUntil(*due, clock) : 500;
    // The cap lets the loop look at `stopping` at least twice a second while the line is idle,
    // even if the next timer is far off.
    if (timeout > 500) timeout = 500;
    if (conn.WaitReadable(timeout)) {
      size_t n = conn.Read(buf, sizeof buf);
      if (n == 0) return;
      if (!conn.Write(s.OnBytes(std::string_view(buf, n)))) return;
      // Checked after the write, so that the session's last bytes still go out before the
      // connection ends.
      if (s.Closing()) return;
    }
    // Tested on each pass, also right after input, so a client that keeps sending cannot hold the
    // timer back.
    if (due && clock.Steady() >= *due) {
      if (!conn.Write(s.OnTimer(clock.Steady()))) return;
      if (s.Closing()) return;
    }
  }
}

void runReplay(Conn& conn, const std::vector<ReplayStep>& steps, const std::atomic<bool>& stopping,
               const std::function<void(const std::string&)>& log) {
  char buf[8192];
  for (size_t i = 0; i < steps.size() && !stopping.load(); ++i) {
    const ReplayStep& step = steps[i];
    if (step.fromHost) {
      if (!conn.Write(step.bytes)) return;
      continue;
    }
    // Wait for the client's first bytes, then read its burst.
    if (!conn.WaitReadable(kReplayWaitMs)) {
      log(Format("replay: step %d: no client data within %d ms, going on", i + 1, kReplayWaitMs));
      continue;
    }
    // Client bytes are counted, not compared. With clientLen 31, reads of 20 and 11 bytes end the
    // step at once; if the client stops at 20, the step ends after a pause of kReplayIdleMs.
    size_t got = 0;
    do {
      size_t n = conn.Read(buf, sizeof buf);
      if (n == 0) return;
      got += n;
    } while (got < step.clientLen && conn.WaitReadable(kReplayIdleMs));
  }
  // The recording is over: keep the line open until the client leaves.
  while (!stopping.load()) {
    // Late client bytes are read and dropped; a read of 0 means that the client has left.
    if (conn.WaitReadable(500) && conn.Read(buf, sizeof buf) == 0) return;
  }
}

}  // namespace

Server::Server(const ServerOptions& options, HostState& state, Clock& clock, Logger log)
    : options_(options), state_(state), clock_(clock), log_(std::move(log)) {}

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, HostState& state,
                                              Clock& clock, Logger log) {
  // A client that hangs up must end its session with a write error, not a
  // signal: TLS writes go through write(2), which has no MSG_NOSIGNAL.
  static const bool kIgnoreSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kIgnoreSigpipe;
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Server> s(new Server(options, state, clock, std::move(log)));
  // The certificate is loaded before the socket is opened, so a failure here leaves no descriptor
  // to close.
  if (options.tls) {
    Result<std::shared_ptr<TlsContext>> t = TlsContext::New(options.certFile, options.keyFile);
    if (!t.ok()) return t.status();
    s->tls_ = *t;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen: socket: %s", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return Errorf("listen: %q is not an IPv4 address", options.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // close() may overwrite errno, so the reason is kept first.
    int e = errno;
    ::close(fd);
    return Errorf("listen on %s:%d: %s", options.host, options.port, std::strerror(e));
  }
  // With port 0 the kernel picks the port; reading the address back gives port() the real number.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s->listenFd_ = fd;
  s->port_ = ntohs(addr.sin_port);
  Server* raw = s.get();
  // Started last, because acceptLoop uses listenFd_ at once. The thread keeps the plain pointer,
  // which stays valid when the unique_ptr moves to the caller.
  s->acceptThread_ = std::thread([raw] { raw->acceptLoop(); });
  return s;
}

Server::~Server() { Stop(); }

std::string Server::certificatePem() const { return tls_ ? tls_->certificatePem() : ""; }

void Server::Stop() {
  // The first caller does the work; a later or concurrent call returns at once, possibly before
  // the threads are joined.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the descriptor is closed, so that the loop cannot poll a number which the system
  // has given to something else.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  // The workers are moved out and joined without the lock: each one takes mu_ to remove its
  // descriptor before it ends, and joining under the lock would deadlock.
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
}

void Server::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    // Stop may have begun between poll and here; such a connection is closed instead of getting a
    // worker.
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // Finished workers are collected when the next connection arrives, and the remaining ones by
    // Stop.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    fds_.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared so that it lives as long as either the thread or the list entry needs it.
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                serve(fd);
                                {
                                  std::lock_guard<std::mutex> l(mu_);
                                  // Removed before the close, so that Stop cannot shut down a
                                  // reused descriptor number.
                                  fds_.erase(fd);
                                }
                                ::close(fd);
                                done->store(true);
                              }),
                              done});
  }
}

SSL* Server::acceptTls(int fd) {
  SSL* ssl = SSL_new(tls_->ctx());
  SSL_set_fd(ssl, fd);
  // A blocking SSL_accept could wait past the deadline for a silent client. The flags are put back
  // on success because Conn takes a failed read or write as the end.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = clock_.Steady() + options_.tlsHandshakeTimeout;
  std::string failure;
  for (;;) {
    int rc = SSL_accept(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      unsigned long e = ERR_get_error();
      // This text stays when OpenSSL has queued no error.
      char buf[256] = "handshake failed";
      if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
      failure = buf;
      break;
    }
    if (stopping_.load()) {
      failure = "handshake cut short: the simulator stops";
      break;
    }
    if (clock_.Steady() >= deadline) {
      failure = Format("no TLS handshake within %d ms: client dropped",
                       options_.tlsHandshakeTimeout.count());
      break;
    }
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, std::min(msUntil(deadline, clock_), 500));
  }
  ERR_clear_error();
  if (!failure.empty()) {
    log_(Format("tls: %s", failure));
    SSL_free(ssl);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, flags);
  return ssl;
}

void Server::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = acceptTls(fd);
    // The handshake has already freed its SSL object, and the worker closes fd.
    if (ssl == nullptr) return;
  }
  // Declared before the session, so it is destroyed after it.
  Conn conn(fd, ssl);
  if (!options_.replay.empty()) {
    log_("replay: client connected");
    runReplay(conn, options_.replay, stopping_, log_);
    log_("replay: connection ended");
    return;
  }
  Session s(state_, options_.session, clock_, log_);
  log_(Format("session %d: connected", s.id()));
  runSession(conn, s, clock_, stopping_);
  log_(Format("session %d: closed", s.id()));
}

}  // namespace tarvo::hostsim
