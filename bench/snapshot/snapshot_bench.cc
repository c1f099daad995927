// The state snapshot's time per call with a large audit trail, beside the
// same snapshot over an empty trail measured in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app_state.h"
#include "audit/audit_csv.h"
#include "base/files.h"
#include "platform/files.h"

namespace tarvo {
namespace {

using Seconds = std::chrono::duration<double>;

// Writes an audit log of n simple entries into dir.
void writeLog(const std::string& dir, int n) {
  std::string out;
  AppendAuditCsvHeader(&out);
  for (int i = 0; i < n; ++i) {
    AuditEntry e;
    e.CreatedAt = 1767225600000 + static_cast<int64_t>(i) * 1000;
    e.Timestamp = "2026-01-01 00:00:00";
    e.FileName = "route.xlsx";
    e.SheetName = "S1";
    e.ExcelRow = 2 + i;
    e.Service = "0101";
    e.Meter = "M" + std::to_string(i);
    e.Month = "202601";
    e.Key = e.FileName + "|S1|" + std::to_string(e.ExcelRow) + "|0101|" + e.Meter + "|202601";
    e.MeterKey = makeMeterKey(e.Service, e.Meter, e.Month);
    e.Status = RowStatus::kUpdated;
    e.MachineName = "PC-1";
    e.ID = makeAuditEntryID(e);
    AppendAuditCsvRecord(&out, e);
  }
  (void)platform::ReplaceFileAtomic(JoinPath(dir, kAuditLogFileName), out);
}

// Seconds per snapshot call over the store in dir.
double perCall(const std::string& dir, int calls, size_t* bytes) {
  AppState s;
  s.audit = NewAuditStore(dir, "PC-1");
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) *bytes = DumpJson(s.snapshotResponse()).size();
  return Seconds(std::chrono::steady_clock::now() - t).count() / calls;
}

int run(int n) {
  std::string base =
      std::filesystem::temp_directory_path() / ("tarvo-snapshot-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(base + "/empty");
  std::filesystem::create_directories(base + "/large");
  writeLog(base + "/large", n);
  size_t bytes = 0;
  double empty = perCall(base + "/empty", 2000, &bytes);
  double large = perCall(base + "/large", 2000, &bytes);
  std::printf("snapshot per call, empty audit trail:     %8.1f us\n", empty * 1e6);
  std::printf("snapshot per call, %d entries: %8.1f us (%zu bytes)\n", n, large * 1e6, bytes);
  std::printf("ratio large/empty: %.2f\n", large / empty);
  std::filesystem::remove_all(base);
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  return tarvo::run(n);
}
