// Resident memory of the real program: build/tarvo started in a folder of its
// own beside a large audit log, a large workbook uploaded, the state polled,
// then a folder exchange over a shared folder that holds the whole trail as
// the peers' files. Prints VmRSS and VmHWM after each step against the 1 GiB
// goal.
//
//   build/bench/resident/resident_bench [--program PATH] WORKBOOK.xlsx [ENTRIES [POLLS]]
//
// --program runs another build of tarvo (the default: this build's).
// The workbook comes from bench/ingest/make_workbooks.py (200,000 rows).
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_csv.h"
#include "audit/audit_store.h"
#include "base/files.h"
#include "base/format.h"
#include "bench/audit/make_log.h"
#include "platform/files.h"
#include "sync/sync_manager.h"
#include "testing/ports.h"
#include "testing/proc_memory.h"
#include "testing/tarvo_process.h"

namespace tarvo {
namespace {

using bench::makeLog;

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
// In MiB, as are the figures it is compared with; the readings arrive in KiB and are divided by
// 1024 first.
constexpr double kGoalMiB = 1024;

double since(std::chrono::steady_clock::time_point t) {
  return Seconds(std::chrono::steady_clock::now() - t).count();
}

using Memory = testing::ProcessMemory;
Memory readMemory(pid_t pid) { return testing::ReadProcessMemory(pid); }

void printMemory(const char* step, const Memory& m) {
  // For example, 524288 KiB prints as 512.0 MiB, 0.50 of the goal.
  double rss = m.rssKiB / 1024.0, hwm = m.hwmKiB / 1024.0;
  std::printf("%-28s VmRSS %7.1f MiB (%.2f of goal), VmHWM %7.1f MiB (%.2f of goal)\n", step, rss,
              rss / kGoalMiB, hwm, hwm / kGoalMiB);
}

// A failed read gives an empty string, so the caller can't tell it from an empty file.
std::string readAll(const std::string& path) {
  auto r = platform::ReadFileBytes(path);
  return r.ok() ? *r : std::string();
}

// Returns 2 when the preparation fails, 1 when the program doesn't start or an upload or poll
// fails, and 0 otherwise. A failed exchange or a missed goal is only printed and doesn't change
// the exit status.
int run(const std::string& program, const std::string& workbook, int entries, int polls) {
  std::string xlsx = readAll(workbook);
  if (xlsx.empty()) {
    std::fprintf(stderr, "resident_bench: cannot read %s\n", workbook.c_str());
    return 2;
  }
  // The program's folder is its data folder: the audit log goes beside it.
  testing::TarvoProcess p("resident", program);
  const std::string& dir = p.dir();
  std::string log = makeLog(entries);
  // Written before Start, so that the start time and the first memory reading include the
  // program's handling of the trail.
  Status st = platform::ReplaceFileAtomic(JoinPath(dir, kAuditLogFileName), log);
  if (!st.ok()) {
    std::fprintf(stderr, "resident_bench: %s\n", st.message().c_str());
    return 2;
  }
  // The peers' shared-folder files: the log's entries by machine, one JSON
  // line each, as the peers' exchanges write them.
  std::string shared = JoinPath(dir, "shared");
  fs::create_directories(shared);
  {
    // The map lives only in this block, so its copy of the trail is freed before the program
    // starts.
    std::map<std::string, std::string> files;
    ParseAuditCsv(log, "BENCH", [&](AuditEntry&& e) {
      // The first entry of a tag creates its string, later ones append to it. makeLog uses eight
      // machine names, so there are at most eight files.
      std::string& f = files["entries_" + SyncFileTag(e.MachineName) + ".jsonl"];
      AppendAuditEntryJson(&f, e);
      f.push_back('\n');
    });
    for (const auto& [name, data] : files) {
      if (Status w = platform::ReplaceFileAtomic(JoinPath(shared, name), data); !w.ok()) {
        std::fprintf(stderr, "resident_bench: %s\n", w.message().c_str());
        return 2;
      }
    }
  }
  std::printf("program %s\n", program.c_str());
  std::printf("audit log: %d entries, %.1f MiB; workbook %s, %.1f MiB\n", entries,
              log.size() / 1048576.0, workbook.c_str(), xlsx.size() / 1048576.0);
  // Swapping with a temporary releases the buffer, which clear() need not do. It comes after the
  // size has been printed. The readings are of the child process, so this only eases the load on
  // the machine.
  std::string().swap(log);

  auto t = std::chrono::steady_clock::now();
  Status started = p.Start({"--no-browser"});
  // 24 * 3600 * 1000 is 86,400,000, a day in milliseconds, and fits an int. A failed start gives
  // -1, so the one check below covers both failures.
  int port = started.ok() ? p.WaitForPort(24 * 3600 * 1000) : -1;
  if (port < 0) {
    std::fprintf(stderr, "resident_bench: the program did not start: %s\n",
                 started.ok() ? p.Stderr().c_str() : started.message().c_str());
    return 1;
  }
  std::printf("start with the audit trail : %.2f s\n", since(t));
  printMemory("after start:", readMemory(p.pid()));

  httplib::Client c("127.0.0.1", port);
  // Ten minutes each way, since a large upload is answered only when its work is done and would
  // outlast the library's short default.
  c.set_read_timeout(600, 0);
  c.set_write_timeout(600, 0);
  // The item holds its own copy of the workbook, so xlsx can be released after the upload.
  httplib::MultipartFormDataItems items = {
      {"files", xlsx, fs::path(workbook).filename().string(), "application/octet-stream"}};
  t = std::chrono::steady_clock::now();
  auto up = c.Post("/api/upload", items);
  double upload = since(t);
  std::string().swap(xlsx);
  if (!up || up->status != 200) {
    // An empty result means that no HTTP reply came, so the transport error is printed; otherwise
    // the first 300 characters of the reply's body.
    std::fprintf(stderr, "resident_bench: upload failed: %s\n",
                 up ? up->body.substr(0, 300).c_str() : httplib::to_string(up.error()).c_str());
    return 1;
  }
  std::printf("upload and queue build     : %.2f s\n", upload);
  printMemory("after the upload:", readMemory(p.pid()));

  size_t bytes = 0;
  double slowest = 0, total = 0;
  for (int i = 0; i < polls; ++i) {
    t = std::chrono::steady_clock::now();
    auto r = c.Get("/api/state");
    double took = since(t);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "resident_bench: poll %d failed\n", i);
      return 1;
    }
    // Only the last reply's size is kept for the report, while the times are gathered over all
    // polls.
    bytes = r->body.size();
    slowest = std::max(slowest, took);
    total += took;
  }
  // The division relies on polls being above zero, which main ensures.
  std::printf("state reply                : %.1f MiB, %.3f s mean, %.3f s slowest of %d\n",
              bytes / 1048576.0, total / polls, slowest, polls);
  printMemory(Format("after %d polls:", polls).c_str(), readMemory(p.pid()));

  // The same workbook again: it replaces the first and the queue is rebuilt.
  items[0].content = readAll(workbook);
  t = std::chrono::steady_clock::now();
  up = c.Post("/api/upload", items);
  upload = since(t);
  items[0].content.clear();
  if (!up || up->status != 200) {
    std::fprintf(stderr, "resident_bench: second upload failed\n");
    return 1;
  }
  std::printf("same workbook again        : %.2f s\n", upload);
  printMemory("after the second upload:", readMemory(p.pid()));

  // The settings travel with the request itself. The folder already holds the peers' files written
  // before the start.
  Json sync = Json::object();
  sync["syncMode"] = "folder";
  sync["syncFolder"] = shared;
  t = std::chrono::steady_clock::now();
  auto synced = c.Post("/api/sync/now", DumpJson(sync), "application/json");
  double exchange = since(t);
  auto answer = synced ? ParseJson(synced->body) : std::nullopt;
  // No reply, a reply that isn't a JSON object and one without a true "ok" all count as failure.
  // The object test comes first because value() looks up a key.
  bool ok = answer && answer->is_object() && answer->value("ok", false);
  std::printf("folder exchange            : %.2f s, %s\n", exchange,
              ok ? "ok" : (synced ? synced->body.substr(0, 300).c_str() : "no answer"));
  Memory m = readMemory(p.pid());
  printMemory("after the folder exchange:", m);
  // VmHWM is the highest resident size since the process began, so this last reading covers every
  // step before it. Exactly 1,048,576 KiB still counts as within.
  bool within = m.hwmKiB / 1024.0 <= kGoalMiB;
  std::printf("peak resident %s the %.0f MiB goal\n", within ? "within" : "OVER", kGoalMiB);
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  // Line buffering shows each step as it ends even when the output goes to a pipe or file. It must
  // be set before anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = tarvo::testing::BuildProgram("tarvo");
  if (argc > 2 && std::string(argv[1]) == "--program") {
    program = argv[2];
    // Drops the option and its value so that the positions below hold either way: "--program X
    // book.xlsx 5000" leaves book.xlsx as argv[1] and 5000 as argv[2], with argc going from 5 to
    // 3.
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: resident_bench [--program PATH] WORKBOOK.xlsx [ENTRIES [POLLS]]\n");
    return 2;
  }
  int entries = argc > 2 ? std::atoi(argv[2]) : 1000000;
  int polls = argc > 3 ? std::atoi(argv[3]) : 20;
  // atoi gives 0 for text that isn't a number, so such input, zero and negative counts all fall
  // back to the defaults: "abc" as ENTRIES runs with 1000000.
  return tarvo::run(program, argv[1], entries > 0 ? entries : 1000000, polls > 0 ? polls : 20);
}
