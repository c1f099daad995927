// The console's HTTP server and its connection gate.
#include "app/http_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/socket.h"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;
using platform::SocketHandle;

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Runs each task at once on the accepting thread: the task only hands the
// connection to the gate. When the server stops, it waits for the requests
// in progress, as a thread pool's shutdown does.
class InlineQueue : public httplib::TaskQueue {
 public:
  explicit InlineQueue(std::function<void()> drain) : drain_(std::move(drain)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { drain_(); }

 private:
  std::function<void()> drain_;
};

// What the gate learned from a complete request header.
struct HeaderFacts {
  size_t end = 0;  // offset just past the blank line
  uint64_t contentLength = 0;
  bool chunked = false;
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  bool ping = false;
};

HeaderFacts readHeaderFacts(const std::string& buf, size_t end) {
  HeaderFacts f;
  f.end = end;
  std::string_view head(buf.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t sp = requestLine.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view target = requestLine.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    f.ping = target == "/api/ping";
  }
  size_t pos = lineEnd + 2;
  while (pos < end) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = AsciiLower(TrimSpace(line.substr(0, colon)));
    std::string value = AsciiLower(TrimSpace(line.substr(colon + 1)));
    if (name == "content-length") {
      f.contentLength = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
      f.chunked = true;
    } else if (name == "expect") {
      f.expectContinue = true;
    }
  }
  return f;
}

// The request stream a worker hands to the HTTP layer: first the bytes the
// gate already read, then the socket, each wait bounded.
class GateStream : public httplib::Stream {
 public:
  GateStream(SocketHandle sock, std::string buffered, const ServerLimits& limits)
      : sock_(sock),
        buf_(std::move(buffered)),
        limits_(limits),
        bodyDeadline_(Clock::now() + limits.bodyDeadline) {}

  bool is_readable() const override { return pos_ < buf_.size(); }
  bool is_writable() const override {
    return platform::SocketWait(sock_, true, static_cast<int>(limits_.writeStall.count()));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size() && !fill()) return -1;
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      auto r = platform::SocketSend(sock_, ptr + sent, size - sent);
      if (!r.ok()) return -1;
      if (!*r) {
        if (!platform::SocketWait(sock_, true, static_cast<int>(limits_.writeStall.count()))) {
          return -1;
        }
        continue;
      }
      sent += **r;
    }
    return static_cast<ssize_t>(size);
  }

  // Only the loopback address is served.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = -1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = -1;
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

  uint64_t consumed() const { return consumed_; }
  // Bytes read from the socket and not yet taken: the start of the next
  // request on this connection.
  std::string takeUnread() { return buf_.substr(pos_); }

 private:
  bool fill() {
    buf_.clear();
    pos_ = 0;
    char tmp[16384];
    for (;;) {
      int wait = std::min(static_cast<int>(limits_.readStall.count()), msUntil(bodyDeadline_));
      if (wait <= 0 || !platform::SocketWait(sock_, false, wait)) return false;
      auto r = platform::SocketRecv(sock_, tmp, sizeof tmp);
      if (!r.ok() || (*r && **r == 0)) return false;
      if (!*r) continue;
      buf_.assign(tmp, **r);
      return true;
    }
  }

  SocketHandle sock_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t consumed_ = 0;
  const ServerLimits& limits_;
  Clock::time_point bodyDeadline_;
};

// One request held in memory, its reply dropped.
class FixedRequestStream : public httplib::Stream {
 public:
  explicit FixedRequestStream(std::string_view request) : request_(request) {}
  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, request_.size() - pos_);
    std::memcpy(ptr, request_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = -1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = -1;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view request_;
  size_t pos_ = 0;
};

}  // namespace

class ConsoleServer::Gate {
 public:
  using Serve = std::function<bool(httplib::Stream&, bool closeConnection, bool& closed)>;

  Gate(ServerLimits limits, Serve serve) : limits_(limits), serve_(std::move(serve)) {
    auto pair = platform::SocketPair();
    if (pair.ok()) {
      wakeRead_ = pair->first;
      wakeWrite_ = pair->second;
    }
    gateThread_ = std::thread([this] { gateLoop(); });
    auto start = [this](unsigned lanes, int n) {
      for (int i = 0; i < n; ++i) workers_.emplace_back([this, lanes] { workerLoop(lanes); });
    };
    start(kPingLane | kQuickLane | kSlowLane, limits_.workers);
    start(kPingLane | kQuickLane, limits_.quickWorkers);
    start(kPingLane, limits_.pingWorkers);
  }

  ~Gate() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake();
    jobsCv_.NotifyAll();
    idleCv_.NotifyAll();
    gateThread_.join();
    for (auto& t : workers_) t.join();
    for (auto& c : conns_) platform::SocketClose(c.sock);
    for (auto& c : inbox_) platform::SocketClose(c.sock);
    for (auto& q : jobs_) {
      for (auto& j : q) platform::SocketClose(j.sock);
    }
    platform::SocketClose(wakeRead_);
    platform::SocketClose(wakeWrite_);
  }

  // Returns once no request is waiting for or held by a worker.
  void Drain() {
    MutexLock lock(mu_);
    while (!stopping_ &&
           (serving_ != 0 || !jobs_[0].empty() || !jobs_[1].empty() || !jobs_[2].empty())) {
      idleCv_.Wait(mu_);
    }
  }

  // Takes a freshly accepted connection.
  void Admit(SocketHandle sock) {
    if (open_.fetch_add(1) >= limits_.maxConnections) {
      static constexpr char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      platform::SocketSetNonBlocking(sock);
      (void)platform::SocketSend(sock, kBusy, sizeof kBusy - 1);
      closeConn(sock);
      return;
    }
    platform::SocketSetNonBlocking(sock);
    hand(conn(sock, std::string(), Clock::now() + limits_.idleTimeout, false));
  }

 private:
  enum Lane : unsigned { kPingLane = 1, kQuickLane = 2, kSlowLane = 4 };
  // Bodies up to this size are collected before a worker is taken.
  static constexpr uint64_t kGateBodyBytes = 64 << 10;

  struct Conn {
    SocketHandle sock = -1;
    std::string buf;  // bytes of the next request read so far
    Clock::time_point deadline;
    bool lingering = false;  // reply sent; reading what the client still sends, then closing
    bool started = false;    // a byte of the next request has arrived
    size_t scanned = 0;      // bytes of buf already searched for the header's end
    bool headerDone = false;
    HeaderFacts facts;               // once headerDone
    Clock::time_point bodyDeadline;  // once headerDone
  };
  static Conn conn(SocketHandle sock, std::string buf, Clock::time_point deadline, bool lingering) {
    Conn c;
    c.sock = sock;
    c.buf = std::move(buf);
    c.deadline = deadline;
    c.lingering = lingering;
    return c;
  }
  struct Job {
    SocketHandle sock;
    std::string buf;
    HeaderFacts facts;
  };

  void wake() {
    char b = 1;
    (void)platform::SocketSend(wakeWrite_, &b, 1);
  }

  void hand(Conn c) {
    {
      MutexLock lock(mu_);
      inbox_.push_back(std::move(c));
    }
    wake();
  }

  void closeConn(SocketHandle sock) {
    platform::SocketClose(sock);
    open_.fetch_sub(1);
  }

  // Ends a connection whose client may still be sending: the reply stays
  // readable instead of being lost to a reset.
  void linger(SocketHandle sock) {
    platform::SocketShutdownSend(sock);
    hand(conn(sock, std::string(), Clock::now() + std::chrono::seconds(2), true));
  }

  // Decides what to do with c after new bytes: true when c left the gate.
  // A request goes to a worker once its header is complete; a small body
  // sent after its header is collected here first.
  bool examine(Conn& c) {
    if (c.buf.empty()) return false;
    Clock::time_point now = Clock::now();
    if (!c.started) {
      c.started = true;
      c.deadline = now + limits_.headerDeadline;
    }
    if (!c.headerDone) {
      size_t end = c.buf.find("\r\n\r\n", c.scanned > 3 ? c.scanned - 3 : 0);
      c.scanned = c.buf.size();
      if (end == std::string::npos || end > limits_.maxHeaderBytes) {
        if (end != std::string::npos || c.buf.size() > limits_.maxHeaderBytes) {
          static constexpr char kTooLarge[] =
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n";
          (void)platform::SocketSend(c.sock, kTooLarge, sizeof kTooLarge - 1);
          linger(c.sock);
          return true;
        }
        return false;
      }
      c.headerDone = true;
      c.facts = readHeaderFacts(c.buf, end + 4);
      c.bodyDeadline = now + limits_.bodyDeadline;
    }
    const HeaderFacts& f = c.facts;
    bool arrived = !f.chunked && c.buf.size() - f.end >= f.contentLength;
    if (!arrived && !f.chunked && !f.expectContinue && f.contentLength <= kGateBodyBytes) {
      c.deadline = std::min(c.bodyDeadline, now + limits_.readStall);
      return false;
    }
    Lane lane = !arrived ? kSlowLane : f.ping ? kPingLane : kQuickLane;
    {
      MutexLock lock(mu_);
      jobs_[laneIndex(lane)].push_back(Job{c.sock, std::move(c.buf), f});
    }
    jobsCv_.NotifyAll();
    return true;
  }

  // The first lane of lanes with a job waiting, or -1.
  int pickLane(unsigned lanes) REQUIRES(mu_) {
    for (int i = 0; i < 3; ++i) {
      if ((lanes & (1u << i)) && !jobs_[i].empty()) return i;
    }
    return -1;
  }

  static int laneIndex(Lane l) { return l == kPingLane ? 0 : l == kQuickLane ? 1 : 2; }

  void gateLoop() {
    std::vector<SocketHandle> socks;
    std::vector<bool> ready;
    char tmp[16384];
    for (;;) {
      std::vector<Conn> arrived;
      {
        MutexLock lock(mu_);
        if (stopping_) return;
        arrived.swap(inbox_);
      }
      // A returned connection may hold a whole pipelined request already.
      for (auto& c : arrived) {
        if (c.lingering || !examine(c)) conns_.push_back(std::move(c));
      }
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      socks.assign(1, wakeRead_);
      for (const auto& c : conns_) {
        socks.push_back(c.sock);
        next = std::min(next, c.deadline);
      }
      platform::SocketWaitReadable(socks, msUntil(next), &ready);
      if (ready[0]) {
        while (true) {
          auto r = platform::SocketRecv(wakeRead_, tmp, sizeof tmp);
          if (!r.ok() || !*r || **r == 0) break;
        }
      }
      Clock::time_point now = Clock::now();
      // conns_ only shrinks below; ready[i + 1] belongs to conns_[i] as
      // long as removal swaps in an element already looked at.
      for (size_t k = conns_.size(); k-- > 0;) {
        Conn& c = conns_[k];
        bool gone = false;
        if (ready[k + 1]) gone = readInto(c, tmp, sizeof tmp);
        if (!gone && now >= c.deadline) {
          closeConn(c.sock);
          gone = true;
        }
        if (gone) {
          conns_[k] = std::move(conns_.back());
          conns_.pop_back();
        }
      }
    }
  }

  // Reads what is waiting on c: true when c left the gate.
  bool readInto(Conn& c, char* tmp, size_t cap) {
    for (int round = 0; round < 8; ++round) {
      auto r = platform::SocketRecv(c.sock, tmp, cap);
      if (!r.ok() || (*r && **r == 0)) {
        closeConn(c.sock);
        return true;
      }
      if (!*r) break;
      if (!c.lingering) c.buf.append(tmp, **r);
    }
    return !c.lingering && examine(c);
  }

  void workerLoop(unsigned lanes) {
    for (;;) {
      Job job;
      {
        MutexLock lock(mu_);
        int pick = -1;
        while (!stopping_ && (pick = pickLane(lanes)) < 0) jobsCv_.Wait(mu_);
        if (stopping_) return;
        job = std::move(jobs_[pick].front());
        jobs_[pick].pop_front();
        ++serving_;
      }
      serveOne(std::move(job));
      {
        MutexLock lock(mu_);
        --serving_;
      }
      idleCv_.NotifyAll();
    }
  }

  void serveOne(Job job) {
    GateStream strm(job.sock, std::move(job.buf), limits_);
    bool closeConnection = job.facts.chunked;
    bool closed = false;
    bool ok = serve_(strm, closeConnection, closed);
    bool bodyTaken = strm.consumed() >= job.facts.end + job.facts.contentLength;
    if (!ok || closed || closeConnection || !bodyTaken) {
      linger(job.sock);
      return;
    }
    hand(conn(job.sock, strm.takeUnread(), Clock::now() + limits_.idleTimeout, false));
  }

  const ServerLimits limits_;
  Serve serve_;
  SocketHandle wakeRead_ = -1, wakeWrite_ = -1;
  std::atomic<size_t> open_{0};  // connections accepted and not yet closed

  Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int serving_ GUARDED_BY(mu_) = 0;  // jobs taken by workers and not yet done
  CondVar idleCv_;                   // serving_ fell, or stopping
  // For the gate: new and returned connections.
  std::vector<Conn> inbox_ GUARDED_BY(mu_);
  std::deque<Job> jobs_[3] GUARDED_BY(mu_);  // complete headers, by lane
  CondVar jobsCv_;                           // jobs_ gained one, or stopping

  std::vector<Conn> conns_;  // the gate thread's own
  std::thread gateThread_;
  std::vector<std::thread> workers_;
};

ConsoleServer::ConsoleServer(ServerLimits limits) {
  // The HTTP library fills a table of method names on the first request it
  // parses, behind a first-use guard that ThreadSanitizer cannot see in the
  // uninstrumented library. Parse one here, before the workers start, so
  // that every worker begins after the table is built.
  {
    FixedRequestStream warmUp("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bool closed = false;
    (void)process_request(warmUp, true, closed, nullptr);
  }
  gate_ = std::make_unique<Gate>(limits,
                                 [this](httplib::Stream& strm, bool closeConnection, bool& closed) {
                                   return process_request(strm, closeConnection, closed, nullptr);
                                 });
  new_task_queue = [this] { return new InlineQueue([this] { gate_->Drain(); }); };
}

ConsoleServer::~ConsoleServer() { gate_.reset(); }

bool ConsoleServer::process_and_close_socket(socket_t sock) {
  gate_->Admit(static_cast<SocketHandle>(sock));
  return true;
}

}  // namespace tarvo
