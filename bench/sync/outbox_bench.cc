// Sync outbox figures: the cost of queueing one record into an outbox that
// already holds 1,000 records, beside one that holds 100,000 (the ratio
// should stay near 1), and the memory a loaded outbox keeps per record.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audit/audit_store.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/files.h"
#include "sync/outbox.h"
#include "sync/sync_manager.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

AuditEntry makeEntry(int n) {
  AuditEntry e;
  e.Timestamp = "2026-01-05 10:00:00";
  e.Key = Format("book.xlsx|Sheet1|%d|0100|M%d|202601", static_cast<int64_t>(n + 2),
                 static_cast<int64_t>(n));
  e.MachineName = "PC-A";
  e.Operator = "clerk";
  e.FileName = "book.xlsx";
  e.SheetName = "Sheet1";
  e.ExcelRow = n + 2;
  e.Service = "0100";
  e.Meter = Format("M%d", static_cast<int64_t>(n));
  e.Month = "202601";
  e.NewReading = "1234";
  e.Reason = "7";
  e.Status = RowStatus::kUpdated;
  e.Message = "Data updated";
  e.CreatedAt = 1767607200000 + n;
  e.MeterKey = makeMeterKey(e.Service, e.Meter, e.Month);
  e.ID = makeAuditEntryID(e);
  return e;
}

// Resident memory in kB, from /proc.
long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Figures {
  double perRecord;  // median seconds per QueueEntry
  long loadedKB;     // resident growth from loading the outbox
};

// An outbox file of queued records, a manager in local mode loading it, then
// timed queueing of further records.
Figures measure(const std::string& dir, int queued, int samples) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string data;
  for (int i = 0; i < queued; ++i) data += EncodeOutboxLine({"entry", makeEntry(i), {}});
  auto store = NewAuditStore(dir, "PC-A");
  std::string path = JoinPath(dir, kOutboxFileName);
  if (!platform::ReplaceFileAtomic(path, data).ok()) std::abort();
  data.clear();
  data.shrink_to_fit();

  SyncSettings local;
  local.Mode = SyncMode::kLocal;
  long before = residentKB();
  auto m = NewSyncManager(store.get(), local);
  long loaded = residentKB() - before;
  if (m->Status().PendingOutbox != queued) std::abort();

  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    AuditEntry e = makeEntry(queued + i);
    auto t = std::chrono::steady_clock::now();
    m->QueueEntry(e);
    times.push_back(Seconds(std::chrono::steady_clock::now() - t).count());
  }
  if (m->Status().PendingOutbox != queued + samples) std::abort();
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], loaded};
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  using namespace tarvo;
  int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  std::string dir =
      (fs::temp_directory_path() / Format("tarvo-outbox-bench-%d", static_cast<int64_t>(getpid())))
          .string();
  size_t line = EncodeOutboxLine({"entry", makeEntry(0), {}}).size();
  Figures small = measure(dir, 1000, samples);
  Figures large = measure(dir, 100000, samples);
  fs::remove_all(dir);
  std::printf("queue one record (median of %d, synced append)\n", samples);
  std::printf("  outbox of   1,000 records: %8.1f us\n", small.perRecord * 1e6);
  std::printf("  outbox of 100,000 records: %8.1f us   ratio %.2f\n", large.perRecord * 1e6,
              large.perRecord / small.perRecord);
  std::printf("outbox line: %zu bytes on disk\n", line);
  std::printf("memory kept by a loaded outbox: %ld kB for 1,000 records, %ld kB for 100,000\n",
              small.loadedKB, large.loadedKB);
  return 0;
}
