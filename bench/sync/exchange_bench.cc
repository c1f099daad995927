// Sync exchange figures at 100,000 records held by a peer, with 250 of the
// station's own: the bytes (sent and received, or read from the folder) and
// the station's CPU of an exchange that finds one new record, against an
// exchange that reads everything again, in cloud mode (a sync service on loopback, SQLite) and
// in folder mode; and the station's memory over 300 exchanges that find
// nothing new.
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_store.h"
#include "audit/audit_testing.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/files.h"
#include "sync/cloud_exchange.h"
#include "sync/folder_exchange.h"
#include "sync/sync_manager.h"
#include "testing/proc_memory.h"
#include "tools/syncd/record_store.h"
#include "tools/syncd/sync_service.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 100000;
constexpr int kUnchangedExchanges = 300;
constexpr char kKey[] = "bench-key-0123456789";

double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Resident memory of the process in MiB.
double residentMiB() { return static_cast<double>(testing::ReadProcessMemory().rssKiB) / 1024; }

struct Cost {
  uint64_t bytes = 0;
  double cpu = 0;
};

void printRow(const char* what, const Cost& full, const Cost& one) {
  std::printf(
      "%-8s full re-read: %12llu bytes %8.3f s CPU | one new record: %8llu bytes %8.4f s "
      "CPU | ratio bytes %.6f, CPU %.4f\n",
      what, static_cast<unsigned long long>(full.bytes), full.cpu,
      static_cast<unsigned long long>(one.bytes), one.cpu,
      static_cast<double>(one.bytes) / static_cast<double>(full.bytes), one.cpu / full.cpu);
}

int cloud(const std::string& root) {
  auto opened = syncd::OpenSqliteStore(JoinPath(root, "service.db"));
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.message().c_str());
    return 1;
  }
  auto& service = **opened;
  (void)service.SetWorkspace("ryx", syncd::HashWorkspaceKey(kKey));
  std::vector<syncd::StoredRecord> records;
  for (int i = 0; i < kRecords; ++i) {
    AuditEntry e = testing::entry("PC-B", i);
    records.push_back(syncd::StoredRecord{"entry", e.ID, DumpJson(AuditEntryToJson(e))});
    if (records.size() == 5000) {
      (void)service.Put("ryx", records);
      records.clear();
    }
  }
  httplib::Server server;
  std::atomic<uint64_t> sent{0};
  syncd::InstallSyncService(server, service, {});
  server.set_post_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    sent += req.body.size() + res.body.size();
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::string stationDir = JoinPath(root, "station");
  fs::create_directories(stationDir);
  auto store = NewAuditStore(stationDir, "PC-A");
  for (int i = 0; i < 250; ++i) {
    (void)store->AppendAttempt(testing::entry("PC-A", kRecords + i), RowStatus::kUpdated,
                               "Data updated");
  }
  SyncSettings settings{SyncMode::kCloud,
                        Format("http://127.0.0.1:%d", static_cast<int64_t>(port)),
                        "ryx",
                        kKey,
                        "",
                        ""};
  std::atomic<bool> cancel{false};
  SyncHttpClient http(&cancel);
  CloudPositions positions(JoinPath(stationDir, kCloudPositionsFileName));
  int merged = 0;
  auto measure = [&](CloudPositions* p) {
    uint64_t before = sent.load();
    double cpu = threadCpuSeconds();
    Status st = RunCloudExchange(http, settings, *store, {}, &merged, p);
    if (!st.ok()) std::fprintf(stderr, "exchange: %s\n", st.message().c_str());
    return Cost{sent.load() - before, threadCpuSeconds() - cpu};
  };
  measure(&positions);  // the first: everything, and the position kept
  Cost full = measure(nullptr);
  AuditEntry fresh = testing::entry("PC-C", 1);
  (void)service.Put("ryx", {{"entry", fresh.ID, DumpJson(AuditEntryToJson(fresh))}});
  Cost one = measure(&positions);
  printRow("cloud", full, one);
  if (!store->IsDone(fresh.Key)) std::printf("cloud: the new record did not arrive\n");

  double start = residentMiB(), peak = start;
  for (int i = 0; i < kUnchangedExchanges; ++i) {
    measure(&positions);
    peak = std::max(peak, residentMiB());
  }
  std::printf(
      "cloud    memory over %d unchanged exchanges: %.1f MiB -> %.1f MiB (peak %.1f), "
      "ratio %.3f\n",
      kUnchangedExchanges, start, residentMiB(), peak, residentMiB() / start);
  server.stop();
  serving.join();
  return 0;
}

int folder(const std::string& root) {
  std::string shared = JoinPath(root, "share");
  fs::create_directories(shared);
  std::string peer = JoinPath(shared, "entries_PC-B.jsonl");
  {
    std::string text;
    for (int i = 0; i < kRecords; ++i) {
      AppendAuditEntryJson(&text, testing::entry("PC-B", i));
      text += '\n';
    }
    (void)platform::ReplaceFileAtomic(peer, text);
  }
  std::string stationDir = JoinPath(root, "folder-station");
  fs::create_directories(stationDir);
  auto store = NewAuditStore(stationDir, "PC-A");
  SyncSettings settings{SyncMode::kFolder, "", "", "", shared, ""};
  FolderExchange kept(nullptr, JoinPath(stationDir, kFolderPositionsFileName));
  int merged = 0;
  auto measure = [&](FolderExchange& ex) {
    double cpu = threadCpuSeconds();
    Status st = ex.Run(settings, *store, &merged);
    if (!st.ok()) std::fprintf(stderr, "exchange: %s\n", st.message().c_str());
    return Cost{ex.BytesRead(), threadCpuSeconds() - cpu};
  };
  measure(kept);
  FolderExchange fresh(nullptr);  // knows no position: reads everything
  Cost full = measure(fresh);
  AuditEntry added = testing::entry("PC-B", kRecords);
  std::string line;
  AppendAuditEntryJson(&line, added);
  (void)platform::AppendFileSynced(peer, line + "\n");
  Cost one = measure(kept);
  printRow("folder", full, one);
  if (!store->IsDone(added.Key)) std::printf("folder: the new record did not arrive\n");

  double start = residentMiB(), peak = start;
  for (int i = 0; i < kUnchangedExchanges; ++i) {
    measure(kept);
    peak = std::max(peak, residentMiB());
  }
  std::printf(
      "folder   memory over %d unchanged exchanges: %.1f MiB -> %.1f MiB (peak %.1f), "
      "ratio %.3f\n",
      kUnchangedExchanges, start, residentMiB(), peak, residentMiB() / start);
  return 0;
}

}  // namespace
}  // namespace tarvo

int main() {
  namespace fs = std::filesystem;
  std::string root =
      (fs::temp_directory_path() / ("tarvo-exchange-bench-" + std::to_string(getpid()))).string();
  fs::remove_all(root);
  fs::create_directories(root);
  int rc = tarvo::cloud(root);
  if (rc == 0) rc = tarvo::folder(root);
  fs::remove_all(root);
  return rc;
}
