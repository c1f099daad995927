// The state reply with a large work queue: the time of one reply written as
// text, with its fingerprint, and of the fingerprint alone (an unchanged
// state's poll), beside a plain copy of as many bytes and the same reply
// built as a JSON tree; then the process's memory over many polls of a
// served state that changes between polls.
//
//   build/bench/snapshot/state_reply_bench [POLLS [--default-heap]]
//   build/bench/snapshot/state_reply_bench --profile ROWS   (for callgrind)
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/router.h"
#include "bench/snapshot/queue_fill.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

// Milliseconds per call, the best of a few rounds.
template <typename F>
double best(int rounds, F fn) {
  double out = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    fn();
    out = std::min(out, Ms(std::chrono::steady_clock::now() - t).count());
  }
  return out;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The baseline is a copy of the reply's bytes into a new string, the least
// any writer of that text into fresh memory must do.
void timeReplies() {
  struct Case {
    int rows;
    bool accents;
    double targetMs;
  } cases[] = {{15000, false, 20}, {150000, false, 200}, {150000, true, 200}};
  for (const Case& c : cases) {
    AppState s;
    FillQueue(s, c.rows, c.accents);
    std::string sample = s.snapshotText();
    volatile size_t sink = 0;
    double copy = best(5, [&] {
      std::string t(sample);
      sink = sink + t.size();
    });
    double text = best(5, [&] { sink = sink + s.snapshotText().size(); });
    uint64_t fp = 0;
    double withFp = best(5, [&] { sink = sink + s.snapshotTextAndFingerprint(&fp).size(); });
    double fpOnly = best(5, [&] { sink = sink + s.snapshotFingerprint(); });
    double tree = best(3, [&] { sink = sink + DumpJson(s.snapshotResponse()).size(); });
    double mb = sample.size() / 1e6;
    std::printf(
        "%6d rows%s, %.1f MB: copy %.1f ms; text %.1f ms (%.1fx copy, %.0f MB/s); text with "
        "fingerprint %.1f ms (%.1fx copy; target <= %.0f ms); fingerprint alone %.1f ms "
        "(%.2fx text); tree %.1f ms (%.1fx text)\n",
        c.rows, c.accents ? " (accented names)" : "", mb, copy, text, text / copy, mb / text * 1e3,
        withFp, withFp / copy, c.targetMs, fpOnly, fpOnly / text, tree, tree / text);
  }
}

// Only the reply's text and its fingerprint, a few times each: the run to
// profile (instruction counts under callgrind).
void profileReplies(int n) {
  AppState s;
  FillQueue(s, n);
  size_t bytes = 0;
  uint64_t h = 0;
  for (int i = 0; i < 3; ++i) bytes += s.snapshotTextAndFingerprint(&h).size();
  uint64_t again = 0;
  for (int i = 0; i < 3; ++i) again = s.snapshotFingerprint();
  if (again != h) std::printf("the fingerprints differ\n");
  std::printf("%d rows: %zu bytes, fingerprint %016llx\n", n, bytes / 3,
              static_cast<unsigned long long>(h));
}

// Serves the state on 64 threads as the program does and polls it, the
// state changing before every poll so that every reply is rebuilt.
void pollMemory(int polls) {
  AppState s;
  FillQueue(s, 15000);
  auto routes = Routes(s);
  httplib::Server srv;
  int port = srv.bind_to_any_port("127.0.0.1");
  srv.Get("(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    dispatch(routes, port, req, res);
  });
  srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  httplib::Client c("127.0.0.1", port);
  std::string tag;
  long first = 0;
  int notModified = 0;
  for (int i = 0; i < polls; ++i) {
    if (i % 2 == 0) s.addLog("info", "row %d updated", i);  // every other poll unchanged
    httplib::Headers h;
    if (!tag.empty()) h.emplace("If-None-Match", tag);
    auto r = c.Get("/api/state", h);
    if (!r) {
      std::printf("poll %d failed\n", i);
      break;
    }
    if (r->status == 304) ++notModified;
    if (r->status == 200) tag = r->get_header_value("ETag");
    if (i == 0) first = rssKiB();
  }
  long last = rssKiB();
  std::printf(
      "RSS after the first poll %.1f MiB, after %d polls %.1f MiB (ratio %.2f, target "
      "<= 1.10); %d answered 304\n",
      first / 1024.0, polls, last / 1024.0, static_cast<double>(last) / first, notModified);
  srv.stop();
  t.join();
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--profile") {
    tarvo::profileReplies(std::atoi(argv[2]));
    return 0;
  }
  int polls = argc > 1 ? std::atoi(argv[1]) : 1000;
  // As the program does at start (the comparison: --default-heap).
  if (!(argc > 2 && std::string(argv[2]) == "--default-heap")) {
    tarvo::platform::ReturnLargeBlocksToSystem();
  }
  tarvo::timeReplies();
  tarvo::pollMemory(polls);
  return 0;
}
