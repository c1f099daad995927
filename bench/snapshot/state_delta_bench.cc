// The state poll during a run on a large queue: the reply that carries only
// what changed since the version the page holds (one row done and one log
// line since the last poll), beside the whole state reply of the same
// moment: bytes and time to write, in the process and served over loopback.
//
//   build/bench/snapshot/state_delta_bench [ROWS]   (default 200000)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/router.h"
#include "bench/snapshot/queue_fill.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// Lines of the lengths a run writes, one row's worth in turn.
std::string runLogLine(int i) {
  std::string meter = "AB" + std::to_string(100000 + i);
  switch (i % 3) {
    case 0:
      return Format("Lookup 0123 | %s | 202503 (coords svc=6,23 mtr=7,23 mth=8,23 fields=14)",
                    meter);
    case 1:
      return Format(
          "Verified record loaded: Service=0123 Meter=%s (Orig MeterType=W, NR coords=12,40 Rsn "
          "coords=13,40)",
          meter);
    default:
      return Format("CONFIRMED UPDATED: 0123 / %s -> NR=%d Rsn=\"07\"", meter, 1000 + i % 9000);
  }
}

// Row pos done, as the runner records it, and its log line.
void finishRow(AppState& s, int pos) {
  s.queue.Record(static_cast<size_t>(pos), RowResult{RowStatus::kUpdated, "Data updated", false});
  s.addLog("ok", "%s", runLogLine(pos));
}

struct Figures {
  size_t bytes = 0;
  double writeMs = 0;  // median
  double servedMs = 0;
};

void report(const char* name, const Figures& f, const Figures& base) {
  std::printf("%-34s %11zu bytes (%.5f of whole)  write %8.3f ms (%.4f of whole)", name, f.bytes,
              static_cast<double>(f.bytes) / base.bytes, f.writeMs, f.writeMs / base.writeMs);
  if (f.servedMs > 0) {
    std::printf("  served %8.3f ms (%.4f of whole)", f.servedMs, f.servedMs / base.servedMs);
  }
  std::printf("\n");
}

int run(int n) {
  AppState s;
  FillQueue(s, n);
  for (int i = 0; i < 300; ++i) s.addLog("info", "%s", runLogLine(n - 300 + i));

  constexpr int kRounds = 15;
  // The whole reply, as "/api/state" writes it.
  Figures whole;
  {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      uint64_t fp = 0;
      auto t = std::chrono::steady_clock::now();
      std::string text = s.snapshotTextAndFingerprint(&fp);
      ms.push_back(Ms(std::chrono::steady_clock::now() - t).count());
      whole.bytes = text.size();
    }
    whole.writeMs = median(ms);
  }
  // The first poll of a page, "since=0": the whole state, notes cut.
  Figures first;
  uint64_t version = 0;
  {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      auto t = std::chrono::steady_clock::now();
      AppState::StateDelta d = s.snapshotSince(0);
      ms.push_back(Ms(std::chrono::steady_clock::now() - t).count());
      first.bytes = d.text.size();
      version = d.version;
    }
    first.writeMs = median(ms);
  }
  // Each poll one more row done since the version the last poll handed out.
  Figures delta;
  int done = 0;
  {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
      finishRow(s, done++);
      auto t = std::chrono::steady_clock::now();
      AppState::StateDelta d = s.snapshotSince(version);
      ms.push_back(Ms(std::chrono::steady_clock::now() - t).count());
      if (d.unchanged || d.text.rfind("{\"delta\":true", 0) != 0) {
        std::printf("poll %d did not answer with a delta: %.80s\n", i, d.text.c_str());
        return 1;
      }
      delta.bytes = std::max(delta.bytes, d.text.size());
      version = d.version;
    }
    delta.writeMs = median(ms);
  }
  // Nothing changed since the last poll (answered 304 when the tag matches).
  Figures same;
  {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
      auto t = std::chrono::steady_clock::now();
      AppState::StateDelta d = s.snapshotSince(version);
      ms.push_back(Ms(std::chrono::steady_clock::now() - t).count());
      if (!d.unchanged) {
        std::printf("an unchanged state gave a reply\n");
        return 1;
      }
    }
    same.writeMs = median(ms);
  }

  // The same requests through the program's routes over loopback: the time
  // from request to the whole body received.
  auto routes = Routes(s);
  httplib::Server srv;
  int port = srv.bind_to_any_port("127.0.0.1");
  srv.Get("(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    dispatch(routes, port, req, res);
  });
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  bool ok = true;
  auto served = [&](const std::string& path, bool changeFirst, size_t* bytes) {
    std::vector<double> ms;
    for (int i = 0; i < 5 && ok; ++i) {
      if (changeFirst) finishRow(s, done++);
      std::string p = path == "since" ? "/api/state?since=" + std::to_string(version) : path;
      auto t0 = std::chrono::steady_clock::now();
      auto r = c.Get(p);
      ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      if (!r || r->status != 200) {
        std::printf("GET %s failed\n", p.c_str());
        ok = false;
        break;
      }
      *bytes = r->body.size();
      if (path == "since") {
        Json j = Json::parse(r->body);
        version = j["stateVersion"].get<uint64_t>();
      }
    }
    return ms.empty() ? 0 : median(ms);
  };
  size_t bytes = 0;
  whole.servedMs = served("/api/state", false, &bytes);
  delta.servedMs = served("since", true, &bytes);
  srv.stop();
  t.join();
  if (!ok) return 1;

  std::printf("%d rows, %zu log lines; a poll after one row done and one log line\n", n,
              s.log.Lines().size());
  report("whole state (/api/state)", whole, whole);
  report("first poll (since=0, notes cut)", first, whole);
  report("delta (since=V)", delta, whole);
  std::printf("%-34s %11s       %14s   write %8.3f ms (%.4f of whole)\n",
              "unchanged (since=V, 304)", "-", "", same.writeMs, same.writeMs / whole.writeMs);
  bool small = delta.bytes < 50 * 1000;
  bool cheap = delta.writeMs <= whole.writeMs / 10;
  std::printf(
      "goals: delta under 50 KB: %s (%zu bytes); delta write at most 1/10 of the whole: %s "
      "(%.4f)\n",
      small ? "met" : "MISSED", delta.bytes, cheap ? "met" : "MISSED",
      delta.writeMs / whole.writeMs);
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  tarvo::platform::ReturnLargeBlocksToSystem();
  return tarvo::run(argc > 1 ? std::atoi(argv[1]) : 200000);
}
