// The console's HTTP server: the connection gate, the workers that relay
// complete requests to the HTTP layer, and that layer's own thread pool.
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
#include "base/thread_annotations.h"
#include "platform/socket.h"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;
using platform::SocketHandle;

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Sends all of data within stall per wait; false when the peer is gone or
// does not take more in time.
bool sendAll(SocketHandle sock, std::string_view data, std::chrono::milliseconds stall) {
  size_t sent = 0;
  while (sent < data.size()) {
    auto r = platform::SocketSend(sock, data.data() + sent, data.size() - sent);
    if (!r.ok()) return false;
    if (!*r) {
      if (!platform::SocketWait(sock, true, static_cast<int>(stall.count()))) return false;
      continue;
    }
    sent += **r;
  }
  return true;
}

// The HTTP layer's thread pool. One thread serves the first request alone;
// the others start only after it is done, so that what the HTTP layer sets
// up on its first request (its table of method names, behind a first-use
// guard that ThreadSanitizer cannot see in the library) happens before any
// of them exists.
class PoolQueue : public httplib::TaskQueue {
 public:
  PoolQueue() {
    MutexLock lock(mu_);
    threads_.emplace_back([this] { loop(); });
  }
  ~PoolQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    jobsCv_.NotifyOne();
  }

  // Ends once every job queued so far is done.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    jobsCv_.NotifyAll();
    doneCv_.NotifyAll();
    for (auto& t : threads) t.join();
  }

  // Waits, at most until deadline, for the first job to be done, then
  // starts threads until there are n. False when the first job did not end.
  bool GrowAfterFirstJob(int n, Clock::time_point deadline) {
    MutexLock lock(mu_);
    while (done_ == 0 && !stopping_) {
      if (!doneCv_.WaitUntil(mu_, deadline) && done_ == 0) return false;
    }
    if (stopping_) return false;
    while (static_cast<int>(threads_.size()) < n) threads_.emplace_back([this] { loop(); });
    return true;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu_);
        while (jobs_.empty() && !stopping_) jobsCv_.Wait(mu_);
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
      {
        MutexLock lock(mu_);
        ++done_;
      }
      doneCv_.NotifyAll();
    }
  }

  Mutex mu_;
  // Started by the constructor and GrowAfterFirstJob, joined by shutdown.
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t done_ GUARDED_BY(mu_) = 0;
  CondVar jobsCv_, doneCv_;
};

// What the gate learned from a complete request header.
struct HeaderFacts {
  size_t end = 0;  // offset just past the blank line
  uint64_t contentLength = 0;
  bool chunked = false;
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  bool ping = false;
  bool head = false;          // a HEAD request: its reply has no body
  bool keepAlive = true;      // the client keeps the connection after the reply
  size_t requestLineEnd = 0;  // offset of the request line's CRLF
};

HeaderFacts readHeaderFacts(const std::string& buf, size_t end) {
  HeaderFacts f;
  f.end = end;
  std::string_view head(buf.data(), end);
  size_t lineEnd = head.find("\r\n");
  f.requestLineEnd = lineEnd;
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t sp = requestLine.find(' ');
  bool http10 = false;
  if (sp != std::string_view::npos) {
    f.head = requestLine.substr(0, sp) == "HEAD";
    std::string_view target = requestLine.substr(sp + 1);
    size_t sp2 = target.find(' ');
    if (sp2 != std::string_view::npos) http10 = target.substr(sp2 + 1) == "HTTP/1.0";
    target = target.substr(0, sp2);
    f.ping = target == "/api/ping";
  }
  std::string connection;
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
    } else if (name == "connection" && connection.empty()) {
      connection = value;
    }
  }
  // As the HTTP layer decides it: the first Connection header counts.
  f.keepAlive = http10 ? connection == "keep-alive" : connection != "close";
  return f;
}

// How a relayed reply is framed and whether the client's connection may
// stay open after it, from the reply's header (up to its blank line).
struct ReplyFacts {
  int status = 0;
  bool framed = false;  // its end is known without the connection closing
};

ReplyFacts readReplyFacts(std::string_view head, bool headRequest) {
  ReplyFacts f;
  size_t sp = head.find(' ');
  if (sp != std::string_view::npos)
    f.status = std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
  f.framed = headRequest || f.status == 204 || f.status == 304;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = AsciiLower(TrimSpace(line.substr(0, colon)));
    std::string value = AsciiLower(TrimSpace(line.substr(colon + 1)));
    if (name == "content-length" ||
        (name == "transfer-encoding" && value.find("chunked") != std::string::npos)) {
      f.framed = true;
    }
  }
  return f;
}

// head without its Connection header lines: the HTTP layer closes each
// relayed connection, which says nothing of the client's.
std::string withoutConnectionHeader(std::string_view head) {
  std::string out;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    size_t end = next == std::string_view::npos ? head.size() : next + 2;
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    bool drop = pos > 0 && colon != std::string_view::npos &&
                AsciiLower(TrimSpace(line.substr(0, colon))) == "connection";
    if (!drop) out.append(line);
    pos = end;
  }
  return out;
}

}  // namespace

class ConsoleServer::Gate {
 public:
  explicit Gate(ServerLimits limits) : limits_(limits) {
    auto pair = platform::SocketPair();
    if (pair.ok()) {
      wakeRead_ = pair->first;
      wakeWrite_ = pair->second;
    }
    // Each relayed connection carries one request; the HTTP layer's waits
    // only meet the client's through the relay, which bounds them first.
    http_.set_keep_alive_max_count(1);
    http_.set_tcp_nodelay(true);
    http_.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.readStall) +
                           std::chrono::seconds(5));
    http_.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.writeStall) +
                            std::chrono::seconds(5));
    http_.new_task_queue = [this] {
      auto* q = new PoolQueue();
      pool_.store(q);
      return q;
    };
  }

  ~Gate() {
    if (listener_ >= 0) platform::SocketClose(listener_);
    platform::SocketClose(wakeRead_);
    platform::SocketClose(wakeWrite_);
  }

  httplib::Server& Http() { return http_; }

  bool Bind(int port) {
    if (listener_ >= 0 || port < 0 || port > 65535) return false;
    auto l = platform::ListenLoopback(port);
    if (!l.ok()) return false;
    listener_ = l->first;
    return true;
  }

  int BindAny() {
    if (listener_ >= 0) return -1;
    auto l = platform::ListenLoopback(0);
    if (!l.ok()) return -1;
    listener_ = l->first;
    return l->second;
  }

  bool IsRunning() const { return running_.load(); }

  void Stop() {
    {
      MutexLock lock(mu_);
      stopRequested_ = true;
    }
    wake();
  }

  bool Listen() {
    if (listener_ < 0 || wakeRead_ < 0) return false;
    {
      MutexLock lock(mu_);
      if (stopRequested_) return true;
    }
    if (!startHttp()) {
      stopHttp();
      return false;
    }
    auto start = [this](unsigned lanes, int n) {
      for (int i = 0; i < n; ++i) workers_.emplace_back([this, lanes] { workerLoop(lanes); });
    };
    start(kPingLane | kQuickLane | kSlowLane, limits_.workers);
    start(kPingLane | kQuickLane, limits_.quickWorkers);
    start(kPingLane, limits_.pingWorkers);
    running_ = true;
    gateLoop();
    running_ = false;
    // No new connections; those waiting for a request end; the requests
    // taken are served to their end.
    platform::SocketClose(listener_);
    listener_ = -1;
    std::vector<Conn> idle;
    {
      MutexLock lock(mu_);
      draining_ = true;
      idle.swap(inbox_);
    }
    jobsCv_.NotifyAll();
    for (auto& c : conns_) closeConn(c.sock);
    conns_.clear();
    for (auto& c : idle) closeConn(c.sock);
    for (auto& t : workers_) t.join();
    workers_.clear();
    stopHttp();
    return true;
  }

 private:
  // Starts the HTTP layer on a loopback port of its own and sends it one
  // request before any worker exists.
  bool startHttp() {
    httpPort_ = http_.bind_to_any_port("127.0.0.1");
    if (httpPort_ < 0) return false;
    httpThread_ = std::thread([this] { http_.listen_after_bind(); });
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!http_.is_running() || pool_.load() == nullptr) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto sock = platform::DialLoopback(httpPort_, deadline);
    if (!sock.ok()) return false;
    static constexpr char kFirst[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    bool answered =
        sendAll(*sock, std::string_view(kFirst, sizeof kFirst - 1), std::chrono::seconds(5));
    char tmp[4096];
    while (answered) {
      if (!platform::SocketWait(*sock, false, msUntil(deadline))) {
        answered = false;
        break;
      }
      auto r = platform::SocketRecv(*sock, tmp, sizeof tmp);
      if (!r.ok() || (*r && **r == 0)) break;
    }
    platform::SocketClose(*sock);
    if (!answered) return false;
    // One thread of the HTTP layer for every worker: a relayed request
    // never waits for one.
    int n = limits_.workers + limits_.quickWorkers + limits_.pingWorkers;
    return pool_.load()->GrowAfterFirstJob(n, deadline);
  }

  void stopHttp() {
    if (!httpThread_.joinable()) return;
    http_.stop();
    httpThread_.join();
    pool_.store(nullptr);
  }

  void acceptAll() {
    for (int i = 0; i < 64; ++i) {
      auto s = platform::SocketAccept(listener_);
      if (!s.ok() || !*s) return;
      admit(**s);
    }
  }

  // Takes a freshly accepted connection.
  void admit(SocketHandle sock) {
    if (open_.fetch_add(1) >= limits_.maxConnections) {
      static constexpr char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)platform::SocketSend(sock, kBusy, sizeof kBusy - 1);
      closeConn(sock);
      return;
    }
    conns_.push_back(conn(sock, std::string(), Clock::now() + limits_.idleTimeout, false));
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
    const SocketHandle sock = c.sock;
    bool taken = false;
    {
      MutexLock lock(mu_);
      if (!draining_) {
        inbox_.push_back(std::move(c));
        taken = true;
      }
    }
    if (!taken) {
      closeConn(sock);
      return;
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
        if (stopRequested_) return;
        arrived.swap(inbox_);
      }
      // A returned connection may hold a whole pipelined request already.
      for (auto& c : arrived) {
        if (c.lingering || !examine(c)) conns_.push_back(std::move(c));
      }
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      socks.assign({wakeRead_, listener_});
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
      bool accepting = ready[1];
      Clock::time_point now = Clock::now();
      // conns_ only shrinks below; ready[i + 2] belongs to conns_[i] as
      // long as removal swaps in an element already looked at.
      for (size_t k = conns_.size(); k-- > 0;) {
        Conn& c = conns_[k];
        bool gone = false;
        if (ready[k + 2]) gone = readInto(c, tmp, sizeof tmp);
        if (!gone && now >= c.deadline) {
          closeConn(c.sock);
          gone = true;
        }
        if (gone) {
          conns_[k] = std::move(conns_.back());
          conns_.pop_back();
        }
      }
      if (accepting) acceptAll();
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
        // Once the gate has stopped, the jobs still waiting are served
        // before the worker ends.
        while ((pick = pickLane(lanes)) < 0 && !draining_) jobsCv_.Wait(mu_);
        if (pick < 0) return;
        job = std::move(jobs_[pick].front());
        jobs_[pick].pop_front();
        ++serving_;
      }
      relay(std::move(job));
      {
        MutexLock lock(mu_);
        --serving_;
      }
      idleCv_.NotifyAll();
    }
  }

  // Relays one request to the HTTP layer over a connection of its own and
  // its reply back, then returns the client's connection to the gate or
  // ends it. A body is held back until the HTTP layer has accepted the
  // header ("100 Continue"), so that a request refused before its body
  // leaves nothing unread on the relayed connection.
  void relay(Job job) {
    const HeaderFacts& f = job.facts;
    const bool hasBody = f.chunked || f.contentLength > 0;
    // This request's bytes in the gate's buffer; any after them are the
    // next request on the connection.
    const uint64_t requestEnd = f.end + f.contentLength;
    size_t taken = f.chunked ? job.buf.size()
                             : static_cast<size_t>(std::min<uint64_t>(job.buf.size(), requestEnd));
    std::string unread = job.buf.substr(taken);
    std::string toHttp = job.buf.substr(0, f.end);
    std::string heldBody = job.buf.substr(f.end, taken - f.end);
    // Body bytes still to come from the client (chunked: until the reply).
    uint64_t bodyLeft = f.chunked ? 0 : requestEnd - taken;
    if (hasBody) toHttp.insert(f.requestLineEnd + 2, "Expect: 100-continue\r\n");
    bool awaitingContinue = hasBody;
    const bool clientAskedContinue = f.expectContinue;

    auto dialed = platform::DialLoopback(httpPort_, Clock::now() + std::chrono::seconds(5));
    if (!dialed.ok()) {
      static constexpr char kUnavailable[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)sendAll(job.sock, std::string_view(kUnavailable, sizeof kUnavailable - 1),
                    limits_.writeStall);
      linger(job.sock);
      return;
    }
    const SocketHandle http = *dialed;
    const Clock::time_point bodyDeadline = Clock::now() + limits_.bodyDeadline;
    std::string replyHead;      // the reply's header as it arrives
    bool replyStarted = false;  // its final header went to the client
    bool keep = f.keepAlive && !f.chunked;
    bool clientOk = true, clientEnded = false, httpEnded = false;
    char tmp[65536];

    if (!sendAll(http, toHttp, limits_.writeStall)) httpEnded = true;
    // The reply's bytes, header first; false when the client is gone.
    auto fromHttp = [&](std::string_view data) {
      if (replyStarted) return sendAll(job.sock, data, limits_.writeStall);
      replyHead.append(data.data(), data.size());
      for (;;) {
        size_t end = replyHead.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (replyHead.size() <= limits_.maxHeaderBytes) return true;
          // Not a header this relay can read: passed on as it is, and the
          // connection ends with it.
          keep = false;
          replyStarted = true;
          return sendAll(job.sock, replyHead, limits_.writeStall);
        }
        std::string_view head(replyHead.data(), end + 4);
        ReplyFacts rf = readReplyFacts(head, f.head);
        if (rf.status >= 100 && rf.status < 200) {
          if (awaitingContinue && rf.status == 100) {
            awaitingContinue = false;
            if (!sendAll(http, heldBody, limits_.writeStall)) httpEnded = true;
            heldBody.clear();
          }
          if (clientAskedContinue && !sendAll(job.sock, head, limits_.writeStall)) return false;
          replyHead.erase(0, end + 4);
          continue;
        }
        // Refused before the body: what the client still sends of it is
        // not read, so its connection cannot carry another request.
        if (awaitingContinue) {
          awaitingContinue = false;
          heldBody.clear();
        }
        replyStarted = true;
        bool stays = keep && rf.framed;
        std::string out = stays ? withoutConnectionHeader(head) : std::string(head);
        if (!stays) keep = false;
        out.append(replyHead, end + 4, std::string::npos);
        replyHead.clear();
        return sendAll(job.sock, out, limits_.writeStall);
      }
    };

    std::vector<SocketHandle> socks;
    std::vector<bool> ready;
    while (!httpEnded && clientOk) {
      // The client's body is read only after the HTTP layer took the header.
      bool readClient = !awaitingContinue && !clientEnded && (f.chunked || bodyLeft > 0);
      socks.assign({http});
      if (readClient) socks.push_back(job.sock);
      int wait = readClient
                     ? std::min(static_cast<int>(limits_.readStall.count()), msUntil(bodyDeadline))
                     : 1000;
      if (platform::SocketWaitReadable(socks, wait, &ready) == 0) {
        if (readClient) break;  // the client stalled: the request is cut off
        continue;               // a handler still at work
      }
      if (ready[0]) {
        auto r = platform::SocketRecv(http, tmp, sizeof tmp);
        if (!r.ok() || (*r && **r == 0)) {
          httpEnded = true;
        } else if (*r) {
          clientOk = fromHttp(std::string_view(tmp, **r));
        }
      }
      if (readClient && ready.size() > 1 && ready[1] && clientOk && !httpEnded) {
        size_t cap =
            f.chunked ? sizeof tmp : static_cast<size_t>(std::min<uint64_t>(sizeof tmp, bodyLeft));
        auto r = platform::SocketRecv(job.sock, tmp, cap);
        if (!r.ok() || (*r && **r == 0)) {
          // The client went before its body was whole: the HTTP layer
          // reads the end of the stream.
          clientEnded = true;
          keep = false;
          platform::SocketShutdownSend(http);
        } else if (*r) {
          if (!f.chunked) bodyLeft -= **r;
          if (!sendAll(http, std::string_view(tmp, **r), limits_.writeStall)) {
            // The HTTP layer stopped reading (a body past its limit): its
            // reply still comes.
            keep = false;
            clientEnded = true;
          }
        }
      }
    }
    platform::SocketClose(http);
    if (!clientOk) {
      closeConn(job.sock);
      return;
    }
    if (!replyStarted && !replyHead.empty()) (void)sendAll(job.sock, replyHead, limits_.writeStall);
    if (keep && replyStarted && httpEnded && bodyLeft == 0 && !clientEnded) {
      hand(conn(job.sock, std::move(unread), Clock::now() + limits_.idleTimeout, false));
      return;
    }
    linger(job.sock);
  }

  const ServerLimits limits_;
  httplib::Server http_;
  int httpPort_ = -1;
  std::thread httpThread_;
  std::atomic<PoolQueue*> pool_{nullptr};  // the HTTP layer's, while it listens
  SocketHandle listener_ = -1;
  SocketHandle wakeRead_ = -1, wakeWrite_ = -1;
  std::atomic<size_t> open_{0};  // connections accepted and not yet closed
  std::atomic<bool> running_{false};

  Mutex mu_;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  bool draining_ GUARDED_BY(mu_) = false;  // the gate has stopped: workers finish and end
  int serving_ GUARDED_BY(mu_) = 0;        // jobs taken by workers and not yet done
  CondVar idleCv_;                         // serving_ fell
  // For the gate: returned connections.
  std::vector<Conn> inbox_ GUARDED_BY(mu_);
  std::deque<Job> jobs_[3] GUARDED_BY(mu_);  // complete headers, by lane
  CondVar jobsCv_;                           // jobs_ gained one, or draining

  std::vector<Conn> conns_;  // the gate thread's own
  std::vector<std::thread> workers_;
};

ConsoleServer::ConsoleServer(ServerLimits limits) : gate_(std::make_unique<Gate>(limits)) {}
ConsoleServer::~ConsoleServer() = default;
httplib::Server& ConsoleServer::Http() { return gate_->Http(); }
bool ConsoleServer::Bind(int port) { return gate_->Bind(port); }
int ConsoleServer::BindAny() { return gate_->BindAny(); }
bool ConsoleServer::Listen() { return gate_->Listen(); }
bool ConsoleServer::IsRunning() const { return gate_->IsRunning(); }
void ConsoleServer::Stop() { gate_->Stop(); }

}  // namespace tarvo
