// The console's HTTP server: cpp-httplib's request handling behind a gate
// that reads request headers for every connection on one thread, so that
// idle and slow connections hold no worker thread.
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

// Use as an httplib::Server (routes, bind, listen, stop). Its own task
// queue is part of it: do not replace new_task_queue. The server serves the
// loopback address only. Destroy it after listen has returned.
class ConsoleServer : public httplib::Server {
 public:
  explicit ConsoleServer(ServerLimits limits = {});
  ~ConsoleServer() override;

  class Gate;

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::unique_ptr<Gate> gate_;
};

}  // namespace tarvo
