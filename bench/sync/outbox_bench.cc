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
#include "audit/audit_testing.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/files.h"
#include "sync/outbox.h"
#include "sync/sync_manager.h"
#include "testing/proc_memory.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// Resident memory in kB, from /proc.
long residentKB() { return testing::ReadProcessMemory().rssKiB; }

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
  for (int i = 0; i < queued; ++i)
    data += EncodeOutboxLine({"entry", testing::entry("PC-A", i), {}});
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
    AuditEntry e = testing::entry("PC-A", queued + i);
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
  size_t line = EncodeOutboxLine({"entry", testing::entry("PC-A", 0), {}}).size();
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
