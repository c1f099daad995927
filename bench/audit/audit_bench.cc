// Audit store figures: start-up load of a large audit log beside Python's csv
// module reading the same file, the store's resident bytes per entry against
// the file's and the start's peak against the store, the resident memory of
// serving the whole entries reply against its size, the audit view's reply,
// the snapshot's count against a copy of every entry, the memory of a folder
// exchange over the whole trail, and the cost of a flushed append.
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "audit/audit_csv.h"
#include "audit/audit_endpoints.h"
#include "audit/audit_store.h"
#include "base/files.h"
#include "base/format.h"
#include "bench/audit/make_log.h"
#include "platform/files.h"
#include "sync/folder_exchange.h"
#include "testing/proc_memory.h"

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

// VmRSS and VmHWM of this process, in KiB.
using Memory = testing::ProcessMemory;
Memory readMemory() { return testing::ReadProcessMemory(); }

// Starts a new peak (VmHWM) from the present resident size; false when the
// system does not allow it.
bool resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

// The whole entries reply served over loopback the way the console serves
// it, read by a client that only counts the bytes; then the same reply
// built whole in memory, as it was served before. Prints the growth of the
// peak resident size in each case against the reply's size.
void serveWholeReply(const AuditStore& store) {
  httplib::Server server;
  server.Get("/api/audit/entries", [&store](const httplib::Request&, httplib::Response& res) {
    auto writer =
        std::make_shared<AuditEntriesReplyWriter>(store, AuditEntriesQuery{}, Json::object());
    res.set_chunked_content_provider("application/json; charset=utf-8",
                                     [writer](size_t, httplib::DataSink& sink) {
                                       std::string piece;
                                       if (!writer->Next(&piece)) {
                                         sink.write("\n", 1);
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);

  bool reset = resetPeak();
  double before = mib(readMemory().rssKiB);
  size_t bytes = 0;
  auto t = std::chrono::steady_clock::now();
  auto res = client.Get("/api/audit/entries", [&bytes](const char*, size_t n) {
    bytes += n;
    return true;
  });
  double took = since(t);
  double peak = mib(readMemory().hwmKiB);
  server.stop();
  listener.join();
  double replyMiB = static_cast<double>(bytes) / (1 << 20);
  std::printf("whole reply     : %.1f MiB served in pieces in %.2f s (status %d)%s\n", replyMiB,
              took, res ? res->status : -1, reset ? "" : " (peak not reset)");
  std::printf(
      "  resident      : %.1f MiB before, peak %.1f MiB while serving: +%.1f MiB (%.2f%% of "
      "the reply)\n",
      before, peak, peak - before, 100 * (peak - before) / replyMiB);

  reset = resetPeak();
  before = mib(readMemory().rssKiB);
  t = std::chrono::steady_clock::now();
  size_t whole = AuditEntriesReplyBody(store, AuditEntriesQuery{}, Json::object()).size();
  took = since(t);
  peak = mib(readMemory().hwmKiB);
  std::printf("  held whole    : %.1f MiB built in %.2f s: peak +%.1f MiB (%.0f%% of the reply)\n",
              static_cast<double>(whole) / (1 << 20), took, peak - before,
              100 * (peak - before) / replyMiB);
}

// The audit view's poll: the newest 300 matching entries and 100 runs.
void viewReplies(const AuditStore& store) {
  using Params = std::multimap<std::string, std::string>;
  struct Case {
    const char* name;
    Params params;
  };
  const Case cases[] = {
      {"no filter", {{"limit", "300"}, {"runLimit", "100"}}},
      {"one machine", {{"limit", "300"}, {"runLimit", "100"}, {"machine", "BILLING-PC-02"}}},
      {"one status", {{"limit", "300"}, {"runLimit", "100"}, {"status", "ERROR"}}},
      {"search, no match", {{"limit", "300"}, {"runLimit", "100"}, {"q", "no such meter"}}},
      {"search, operator", {{"limit", "300"}, {"runLimit", "100"}, {"q", "CLERK3"}}},
  };
  for (const Case& c : cases) {
    auto q = ParseAuditEntriesQuery(c.params);
    if (!q.ok()) {
      std::printf("view reply %s: %s\n", c.name, q.message().c_str());
      continue;
    }
    const int calls = 5;
    size_t bytes = 0;
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) bytes = AuditEntriesReplyBody(store, *q, Json::object()).size();
    std::printf("view reply      : %-16s %7.1f ms, %.1f KiB\n", c.name, since(t) / calls * 1e3,
                static_cast<double>(bytes) / 1024);
  }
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

  bool peaks = resetPeak();
  Memory before = readMemory();
  auto t = std::chrono::steady_clock::now();
  // One of the log's machines: an eighth of the entries are its own.
  auto store = NewAuditStore(dir, "BILLING-PC-00");
  double load = since(t);
  Memory loaded = readMemory();
  std::printf("python csv read : %.3f s (%ld records)\n", python, pyRows);
  std::printf("AuditStore load : %.3f s (%zu entries, %d damaged)\n", load, store->EntryCount(),
              store->DamagedRecords());
  if (python > 0) std::printf("load / python   : %.2fx (target <= 2x)\n", load / python);
  double fileBytes = static_cast<double>(std::filesystem::file_size(path));
  double storeBytes = static_cast<double>(loaded.rssKiB - before.rssKiB) * 1024;
  std::printf("store resident  : %.1f MiB, %.0f bytes per entry against %.0f in the file (%.2fx)\n",
              storeBytes / (1 << 20), storeBytes / n, fileBytes / n, storeBytes / fileBytes);
  if (peaks) {
    double peak = static_cast<double>(loaded.hwmKiB - before.rssKiB) * 1024;
    std::printf("start peak      : %.1f MiB above the resident size before, %.2fx the store\n",
                peak / (1 << 20), peak / storeBytes);
  }
  std::printf("peak RSS        : %ld MiB\n", peakRssMiB());

  // Before the copies below, whose freed memory a whole reply would reuse.
  serveWholeReply(*store);
  viewReplies(*store);

  // A folder exchange over the whole trail: the eight machines' files in
  // the shared folder, this machine's own rewritten, every file read back
  // and merged (all known already).
  std::string shared = JoinPath(dir, "shared");
  std::filesystem::create_directories(shared);
  for (const std::string& machine : store->Machines()) {
    if (machine == store->MachineName()) continue;
    auto pages = store->EntryPages(machine);
    std::vector<AuditEntry> page;
    (void)platform::ReplaceFileAtomicPieces(
        JoinPath(shared, "entries_" + SyncFileTag(machine) + ".jsonl"), [&](std::string* piece) {
          piece->clear();
          if (!pages.Next(&page)) return false;
          for (const AuditEntry& e : page) {
            AppendAuditEntryJson(piece, e);
            piece->push_back('\n');
          }
          return true;
        });
  }
  SyncSettings settings;
  settings.Mode = SyncMode::kFolder;
  settings.Folder = shared;
  FolderExchange exchange(nullptr);
  peaks = resetPeak();
  Memory beforeSync = readMemory();
  t = std::chrono::steady_clock::now();
  int merged = 0;
  Status synced = exchange.Run(settings, *store, &merged);
  double sync = since(t);
  Memory afterSync = readMemory();
  uintmax_t folderBytes = 0;
  for (const auto& f : std::filesystem::directory_iterator(shared)) folderBytes += f.file_size();
  std::printf("folder exchange : %.2f s, %d files read (%.1f MiB), %d new, %s\n", sync,
              exchange.FilesRead(), static_cast<double>(folderBytes) / (1 << 20), merged,
              synced.ok() ? "ok" : synced.message().c_str());
  if (peaks) {
    double folderPeak = mib(afterSync.hwmKiB - beforeSync.rssKiB);
    std::printf("folder peak     : %.1f MiB above the resident size before (%.3fx the store)\n",
                folderPeak, folderPeak * (1 << 20) / storeBytes);
    // Against a copy of every entry, which the exchanges made before.
    resetPeak();
    Memory beforeCopy = readMemory();
    size_t copied = store->Entries().size();
    double copyPeak = mib(readMemory().hwmKiB - beforeCopy.rssKiB);
    std::printf(
        "Entries() copy  : %.1f MiB above the resident size before for %zu entries "
        "(%.0fx the folder exchange)\n",
        copyPeak, copied, folderPeak > 0 ? copyPeak / folderPeak : 0.0);
  }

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
  size_t bodyBytes = AuditEntriesReplyBody(*store, AuditEntriesQuery{}, Json::object()).size();
  double body = since(t);
  std::printf("entries reply   : %.3f s as a JSON value, %.3f s written directly (%s)\n", reply,
              body, bodyBytes == replyBytes ? "same size" : "SIZE DIFFERS");
  t = std::chrono::steady_clock::now();
  size_t csvBytes = 0;
  AuditCsvWriter csv(*store);
  for (std::string piece; csv.Next(&piece); piece.clear()) csvBytes += piece.size();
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
    auto appended = store->Append(row, RowStatus::kUpdated, "Data updated", "clerk1");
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
