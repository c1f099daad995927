// The simulator's listener: accepts TCP (optionally TLS) connections on a
// loopback address and runs one session or one replay per connection on a
// thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "tools/hostsim/host_state.h"
#include "tools/hostsim/replay.h"
#include "tools/hostsim/session.h"
#include "tools/hostsim/tls.h"

typedef struct ssl_st SSL;

namespace tarvo::hostsim {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  bool tls = false;
  std::string certFile, keyFile;  // empty: a self-signed certificate
  // A TLS client must finish its handshake within this time, or it is dropped.
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  SessionOptions session;
  std::vector<ReplayStep> replay;  // non-empty: play this recording instead of the programs
};

class Server {
 public:
  using Logger = std::function<void(const std::string&)>;
  // Binds and starts accepting. `state` and `clock` must outlive the server.
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& options, HostState& state,
                                               Clock& clock, Logger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // PEM of the generated certificate; empty without TLS.
  std::string certificatePem() const;
  // Stops accepting, ends every session and joins the threads. Idempotent.
  void Stop();

 private:
  Server(const ServerOptions& options, HostState& state, Clock& clock, Logger log);
  void acceptLoop();
  void serve(int fd);
  // The TLS handshake on fd within the handshake deadline; nullptr (and a
  // log line) when it fails, times out or the server stops.
  SSL* acceptTls(int fd);

  const ServerOptions options_;
  HostState& state_;
  Clock& clock_;
  Logger log_;
  std::shared_ptr<TlsContext> tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards workers_ and fds_
  std::list<Worker> workers_;
  std::set<int> fds_;  // open session sockets, shut down by Stop
};

}  // namespace tarvo::hostsim
