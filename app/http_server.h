// The console's HTTP server: a gate that accepts every connection and reads
// request headers for all of them on one thread, so that idle and slow
// connections hold no worker thread, in front of cpp-httplib's request
// handling, to which workers relay each complete request over loopback.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tarvo {

struct ServerLimits {
  // From a request's first byte to the end of its header.
  std::chrono::milliseconds headerDeadline{10000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{5000};
  // The longest wait for more of a body, and for all of it.
  std::chrono::milliseconds readStall{10000};
  std::chrono::milliseconds bodyDeadline{120000};
  // The longest wait for the client to take more of a reply.
  std::chrono::milliseconds writeStall{30000};
  size_t maxHeaderBytes = 64 << 10;
  size_t maxConnections = 256;
  // Workers for any request; workers kept for requests whose body (if any)
  // has arrived with the header; workers kept for "/api/ping".
  int workers = 24;
  int quickWorkers = 6;
  int pingWorkers = 2;
};

// Routes go on Http(); then Bind (or BindAny) and Listen, which serves until
// Stop. Only the loopback address is served. The request handling listens
// on a loopback port of its own that only the workers use; the routes' Host
// check refuses what is sent there directly.
class ConsoleServer {
 public:
  explicit ConsoleServer(ServerLimits limits = {});
  // Destroy after Listen has returned (or was never called).
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Routes, handlers and body limits. Do not bind, listen or stop it, nor
  // replace its task queue or its keep-alive and time-out settings.
  httplib::Server& Http();

  // Takes 127.0.0.1:port; false when it cannot be had.
  bool Bind(int port);
  // Takes a free loopback port: the port, or -1.
  int BindAny();
  // Serves until Stop, then lets the requests in progress finish. False
  // when nothing was bound or serving could not start.
  bool Listen();
  bool IsRunning() const;
  // Ends Listen; from any thread, before or during Listen.
  void Stop();

  class Gate;

 private:
  std::unique_ptr<Gate> gate_;
};

}  // namespace tarvo
