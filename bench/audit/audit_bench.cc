// Audit store figures: start-up load of a large audit log beside Python's csv
// module reading the same file, the snapshot's count against a copy of every
// entry, and the cost of a flushed append.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audit/audit_csv.h"
#include "audit/audit_endpoints.h"
#include "audit/audit_store.h"
#include "base/files.h"
#include "base/format.h"
#include "bench/audit/make_log.h"
#include "platform/files.h"

namespace tarvo {
namespace {

using bench::makeLog;

using Seconds = std::chrono::duration<double>;

double since(std::chrono::steady_clock::time_point t) {
  return Seconds(std::chrono::steady_clock::now() - t).count();
}

long peakRssMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

int run(int n) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("tarvo-audit-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = JoinPath(dir, kAuditLogFileName);
  Status st = platform::ReplaceFileAtomic(path, makeLog(n));
  if (!st.ok()) {
    std::fprintf(stderr, "audit_bench: %s\n", st.message().c_str());
    return 1;
  }
  std::printf("audit log: %d entries, %.1f MiB, %s\n", n,
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20), path.c_str());

  // Baseline: Python's csv module reading the same file, timed inside Python.
  std::string cmd = Format("python3 %s %s", TARVO_BENCH_DIR "/csv_read.py", path);
  double python = -1;
  long pyRows = -1;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %ld", &python, &pyRows) != 2) python = -1;
    pclose(p);
  }

  auto t = std::chrono::steady_clock::now();
  auto store = NewAuditStore(dir, "BENCH-PC");
  double load = since(t);
  std::printf("python csv read : %.3f s (%ld records)\n", python, pyRows);
  std::printf("AuditStore load : %.3f s (%zu entries, %d damaged)\n", load, store->EntryCount(),
              store->DamagedRecords());
  if (python > 0) std::printf("load / python   : %.2fx (target <= 2x)\n", load / python);
  std::printf("peak RSS        : %ld MiB\n", peakRssMiB());

  // The snapshot's "auditCount": count without copying, against a copy.
  const int countCalls = 1000;
  t = std::chrono::steady_clock::now();
  size_t sink = 0;
  for (int i = 0; i < countCalls; ++i) sink += store->EntryCount();
  double count = since(t) / countCalls;
  const int copyCalls = 3;
  t = std::chrono::steady_clock::now();
  for (int i = 0; i < copyCalls; ++i) sink += store->Entries().size();
  double copy = since(t) / copyCalls;
  t = std::chrono::steady_clock::now();
  for (int i = 0; i < countCalls; ++i) sink += store->Machines().size();
  double machines = since(t) / countCalls;
  std::printf("EntryCount      : %.3f us per call\n", count * 1e6);
  std::printf("Machines        : %.3f us per call (%zu machines)\n", machines * 1e6,
              store->Machines().size());
  std::printf("Entries().size(): %.1f ms per call (%.0fx EntryCount)\n", copy * 1e3, copy / count);

  // The audit view's reply and the export download, whole.
  t = std::chrono::steady_clock::now();
  size_t replyBytes = DumpJson(AuditEntriesReply(*store, Json::object())).size();
  double reply = since(t);
  t = std::chrono::steady_clock::now();
  size_t bodyBytes = AuditEntriesReplyBody(*store, Json::object()).size();
  double body = since(t);
  std::printf("entries reply   : %.3f s as a JSON value, %.3f s written directly (%s)\n", reply,
              body, bodyBytes == replyBytes ? "same size" : "SIZE DIFFERS");
  t = std::chrono::steady_clock::now();
  size_t csvBytes = AuditCsvReply(*store).body.size();
  double exportCsv = since(t);
  std::printf("reply sizes     : %.1f MiB JSON; export %.3f s (%.1f MiB CSV)\n",
              static_cast<double>(replyBytes) / (1 << 20), exportCsv,
              static_cast<double>(csvBytes) / (1 << 20));
  std::printf("peak RSS        : %ld MiB\n", peakRssMiB());

  // A flushed append on the large store, against a plain unflushed append of
  // the same bytes.
  const int appends = 50;
  WorkRow row;
  row.FileName = "Route 07 readings December.xlsx";
  row.SheetName = "Sheet1";
  row.Service = "0123";
  row.Month = "202512";
  row.NewReading = "4512";
  row.Reason = "5";
  std::string writeError = "none";
  t = std::chrono::steady_clock::now();
  for (int i = 0; i < appends; ++i) {
    row.ExcelRow = i + 2;
    row.Meter = Format("NEW%05d", i);
    row.Key = Format("%s|%s|%d|%s|%s|%s", row.FileName, row.SheetName, row.ExcelRow, row.Service,
                     row.Meter, row.Month);
    auto appended = store->Append(row, "UPDATED", "Data updated", "clerk1");
    if (!appended.ok()) writeError = appended.message();
  }
  double append = since(t) / appends;
  std::string record;
  AppendAuditCsvRecord(&record, store->Entries().back());
  std::string plainPath = JoinPath(dir, "plain.csv");
  t = std::chrono::steady_clock::now();
  for (int i = 0; i < appends; ++i) {
    if (std::FILE* f = std::fopen(plainPath.c_str(), "ab")) {
      std::fwrite(record.data(), 1, record.size(), f);
      std::fclose(f);
    }
  }
  double plain = since(t) / appends;
  std::printf("Append (flushed): %.3f ms per call; plain append %.3f ms; write error: %s\n",
              append * 1e3, plain * 1e3, writeError.c_str());
  std::printf("(checksum %zu)\n", sink);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  return tarvo::run(n > 0 ? n : 1000000);
}
