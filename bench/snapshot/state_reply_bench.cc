// The state reply with a large work queue: the time of one reply written as
// text beside the same reply built as a JSON tree, and the process's memory
// over many polls of a served state that changes between polls.
//
//   build/bench/snapshot/state_reply_bench [POLLS [--default-heap]]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/router.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

void fillQueue(AppState& s, int n) {
  s.rows.emplace();
  s.skipped.emplace();
  s.sheets.emplace();
  s.rows->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    WorkRow r;
    r.ID = "R" + std::to_string(i + 1);
    r.FileName = "route 7 readings.xlsx";
    r.SheetName = "Deviation";
    r.ExcelRow = i + 4;
    r.Section = "DEVIATION";
    r.Service = "0123";
    r.Meter = "AB" + std::to_string(100000 + i);
    r.NewReading = std::to_string(1000 + i % 9000);
    r.Reason = "07";
    r.Month = "202503";
    r.Key = MakeRowKey(r.FileName, r.SheetName, r.ExcelRow, r.Service, r.Meter, r.Month);
    if (i % 10 == 0) r.Warning = "Cleaned reading \"1 234\" -> 1234";
    s.rows->push_back(std::move(r));
  }
  for (int i = 0; i < n / 20; ++i) {
    SkippedNote k;
    k.FileName = "route 7 readings.xlsx";
    k.SheetName = "Deviation";
    k.ExcelRow = i;
    k.RawValue = "gate locked";
    k.Note = "Non-numeric text note (\"gate locked\")";
    s.skipped->push_back(k);
  }
  s.sheets->push_back(SheetProfile{"route 7 readings.xlsx", "Deviation", n + 3, 14, "K", "L", "",
                                   "", "header \"New Reading\" at K3", n, n / 20, true, ""});
}

// Milliseconds per call, the best of a few rounds.
template <typename F>
double best(F fn, size_t* bytes) {
  double out = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t = std::chrono::steady_clock::now();
    *bytes = fn();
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

void timeReplies() {
  for (int n : {15000, 150000}) {
    AppState s;
    fillQueue(s, n);
    size_t textBytes = 0, treeBytes = 0;
    double text = best([&] { return s.snapshotText().size(); }, &textBytes);
    double tree = best([&] { return DumpJson(s.snapshotResponse()).size(); }, &treeBytes);
    double hash = best([&] { return static_cast<size_t>(s.snapshotHash() & 1); }, &treeBytes);
    std::printf(
        "%6d rows: text %7.1f ms, tree %7.1f ms (tree/text %.1f), fingerprint %7.1f ms; "
        "%zu bytes; target <= %d ms\n",
        n, text, tree, tree / text, hash, textBytes, n == 15000 ? 20 : 200);
  }
}

// Serves the state on 64 threads as the program does and polls it, the
// state changing before every poll so that every reply is rebuilt.
void pollMemory(int polls) {
  AppState s;
  fillQueue(s, 15000);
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
  int polls = argc > 1 ? std::atoi(argv[1]) : 1000;
  // As the program does at start (the comparison: --default-heap).
  if (!(argc > 2 && std::string(argv[2]) == "--default-heap")) {
    tarvo::platform::ReturnLargeBlocksToSystem();
  }
  tarvo::timeReplies();
  tarvo::pollMemory(polls);
  return 0;
}
