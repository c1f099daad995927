// The audit store: loading, indexing, appending and merging audit records.
#include "audit/audit_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "audit/audit_csv.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

bool entryBefore(const AuditEntry* a, const AuditEntry* b) {
  if (a->CreatedAt != b->CreatedAt) return a->CreatedAt < b->CreatedAt;
  return a->Timestamp < b->Timestamp;
}

bool runBefore(const BatchRun* a, const BatchRun* b) {
  if (a->CreatedAt != b->CreatedAt) return a->CreatedAt < b->CreatedAt;
  return a->StartedAt < b->StartedAt;
}

// Sorts the unsorted tail of list and merges it into the sorted head.
template <typename T, typename Less>
void sortTail(std::vector<T>* list, size_t* sorted, Less less) {
  auto mid = list->begin() + static_cast<std::ptrdiff_t>(*sorted);
  if (mid != list->end()) {
    if (!std::is_sorted(mid, list->end(), less)) std::stable_sort(mid, list->end(), less);
    if (mid != list->begin() && less(*mid, *(mid - 1))) {
      std::inplace_merge(list->begin(), mid, list->end(), less);
    }
  }
  *sorted = list->size();
}

// The last byte of a file; nullopt when it is missing or empty.
std::optional<char> lastByte(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::optional<char> out;
  if (std::fseek(f, -1, SEEK_END) == 0) {
    int c = std::fgetc(f);
    if (c != EOF) out = static_cast<char>(c);
  }
  std::fclose(f);
  return out;
}

// The whole file in one buffer; nullopt when it cannot be read.
std::optional<std::string> readWhole(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  if (!ec) out.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::nullopt;
  return out;
}

size_t countLines(std::string_view data) {
  return static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
}

}  // namespace

AuditStore::AuditStore(std::string dirIn, std::string machineNameIn, Clock& clockIn)
    : dir(std::move(dirIn)),
      filePath(JoinPath(dir, kAuditLogFileName)),
      runsPath(JoinPath(dir, kRunsFileName)),
      remotePath(JoinPath(dir, kRemoteCacheFileName)),
      machineName(std::move(machineNameIn)),
      clock(clockIn) {
  machineNames.insert(machineName);
}

std::unique_ptr<AuditStore> NewAuditStore(std::string dir, std::string machineName, Clock& clock) {
  if (machineName.empty()) {
    auto host = platform::HostName();
    machineName = NonEmpty(host ? *host : std::string(), "WORKSTATION");
  }
  std::unique_ptr<AuditStore> store(new AuditStore(std::move(dir), std::move(machineName), clock));
  std::lock_guard<std::mutex> lock(store->mu);
  store->loadExistingLocked();
  return store;
}

bool AuditStore::indexEntryLocked(AuditEntry entry, const AuditEntry** stored) {
  if (entry.MeterKey.empty())
    entry.MeterKey = makeMeterKey(entry.Service, entry.Meter, entry.Month);
  if (entry.ID.empty()) entry.ID = makeAuditEntryID(entry);
  if (entry.CreatedAt == 0 && !entry.Timestamp.empty()) {
    if (auto ms = ParseLocalTimestampMillis(entry.Timestamp)) entry.CreatedAt = *ms;
  }
  const AuditEntry* e = &entryStore.emplace_back(std::move(entry));
  if (!entryByID.Insert(e->ID, e)) {
    entryStore.pop_back();
    return false;
  }
  entries.push_back(e);
  noteMachineLocked(e->MachineName);
  if (e->Status == "UPDATED") {
    if (!e->Key.empty()) doneKeys.Assign(e->Key, e);
    if (!e->MeterKey.empty() && !e->Meter.empty()) doneMeters.Assign(e->MeterKey, e);
  }
  if (stored) *stored = e;
  return true;
}

bool AuditStore::indexRunLocked(BatchRun run, const BatchRun** stored) {
  if (run.ID.empty()) run.ID = makeBatchRunID(run);
  const BatchRun* r = &runStore.emplace_back(std::move(run));
  if (!runByID.Insert(r->ID, r)) {
    runStore.pop_back();
    return false;
  }
  runs.push_back(r);
  noteMachineLocked(r->MachineName);
  if (stored) *stored = r;
  return true;
}

void AuditStore::noteMachineLocked(std::string_view name) {
  if (!name.empty() && machineNames.find(name) == machineNames.end()) {
    machineNames.emplace(name);
  }
}

void AuditStore::sortLocked() {
  sortTail(&entries, &sortedEntries, entryBefore);
  sortTail(&runs, &sortedRuns, runBefore);
}

void AuditStore::loadExistingLocked() {
  if (auto csv = readWhole(filePath)) {
    size_t expect = countLines(*csv);
    entryByID.Reserve(expect);
    doneKeys.Reserve(expect);
    doneMeters.Reserve(expect);
    entries.reserve(expect);
    AuditCsvCounts counts = ParseAuditCsv(
        *csv, machineName, [this](AuditEntry&& e) { indexEntryLocked(std::move(e), nullptr); });
    damagedRecords = counts.damaged;
  }
  loadJsonLinesLocked(remotePath, false);
  loadJsonLinesLocked(runsPath, true);
  sortLocked();
}

void AuditStore::loadJsonLinesLocked(const std::string& path, bool runsFile) {
  auto data = readWhole(path);
  if (!data) return;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxJsonLine) return;
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto json = ParseJson(line);
    if (!json) continue;
    if (runsFile) {
      auto run = BatchRunFromJson(*json);
      if (run && !run->ID.empty()) indexRunLocked(std::move(*run), nullptr);
    } else {
      auto entry = AuditEntryFromJson(*json);
      if (entry && !entry->Key.empty()) indexEntryLocked(std::move(*entry), nullptr);
    }
  }
}

void AuditStore::appendRecordLocked(const std::string& path, std::string_view bytes,
                                    bool withHeader) {
  std::optional<char> last = lastByte(path);
  std::string data;
  if (withHeader && !last) AppendAuditCsvHeader(&data);
  if (last && *last != '\n') data.push_back('\n');
  data.append(bytes);
  Status st = platform::AppendFileSynced(path, data);
  if (!st.ok()) lastWriteError = st;
}

void AuditStore::appendJSONLLocked(const std::string& path, const Json& value) {
  appendRecordLocked(path, DumpJson(value) + "\n", false);
}

AuditEntry AuditStore::Append(const WorkRow& row, std::string_view status, std::string_view message,
                              std::string_view operatorName) {
  AuditEntry fields;
  fields.Key = row.Key;
  fields.FileName = row.FileName;
  fields.SheetName = row.SheetName;
  fields.ExcelRow = row.ExcelRow;
  fields.Service = row.Service;
  fields.Meter = row.Meter;
  fields.Month = row.Month;
  fields.NewReading = row.NewReading;
  fields.Reason = row.Reason;
  return AppendAttempt(fields, status, message, operatorName);
}

AuditEntry AuditStore::AppendAttempt(const AuditEntry& row, std::string_view status,
                                     std::string_view message, std::string_view operatorName) {
  std::lock_guard<std::mutex> lock(mu);
  auto now = clock.Now();
  AuditEntry e;
  e.Timestamp = LocalDateTime(now);
  e.CreatedAt = UnixMillis(now);
  e.Key = row.Key;
  e.FileName = row.FileName;
  e.SheetName = row.SheetName;
  e.ExcelRow = row.ExcelRow;
  e.Service = row.Service;
  e.Meter = row.Meter;
  e.Month = row.Month;
  e.NewReading = row.NewReading;
  e.Reason = row.Reason;
  e.MeterKey = makeMeterKey(row.Service, row.Meter, row.Month);
  e.MachineName = machineName;
  e.Operator = TrimSpaceCopy(operatorName);
  e.Status = std::string(status);
  e.Message = std::string(message);
  e.ID = makeAuditEntryID(e);
  indexEntryLocked(e, nullptr);
  sortLocked();
  std::string record;
  AppendAuditCsvRecord(&record, e);
  appendRecordLocked(filePath, record, true);
  return e;
}

BatchRun AuditStore::AppendRun(BatchRun run) {
  std::lock_guard<std::mutex> lock(mu);
  if (run.MachineName.empty()) run.MachineName = machineName;
  if (run.CreatedAt == 0) run.CreatedAt = UnixMillis(clock.Now());
  if (run.ID.empty()) run.ID = makeBatchRunID(run);
  if (indexRunLocked(run, nullptr)) {
    sortLocked();
    appendJSONLLocked(runsPath, BatchRunToJson(run));
  }
  return run;
}

int AuditStore::MergeRemote(const std::vector<AuditEntry>& newEntries,
                            const std::vector<BatchRun>& newRuns) {
  std::lock_guard<std::mutex> lock(mu);
  int count = 0;
  // One write and one flush per file for the whole batch.
  std::string entryLines, runLines;
  for (const AuditEntry& in : newEntries) {
    const AuditEntry* e = nullptr;
    if (!indexEntryLocked(in, &e)) continue;
    entryLines += DumpJson(AuditEntryToJson(*e));
    entryLines += '\n';
    ++count;
  }
  for (const BatchRun& in : newRuns) {
    const BatchRun* r = nullptr;
    if (!indexRunLocked(in, &r)) continue;
    runLines += DumpJson(BatchRunToJson(*r));
    runLines += '\n';
    ++count;
  }
  if (!entryLines.empty()) appendRecordLocked(remotePath, entryLines, false);
  if (!runLines.empty()) appendRecordLocked(runsPath, runLines, false);
  if (count > 0) sortLocked();
  return count;
}

std::optional<AuditEntry> AuditStore::IsDone(std::string_view rowKey,
                                             std::string_view meterKey) const {
  std::lock_guard<std::mutex> lock(mu);
  if (const AuditEntry* e = doneKeys.Find(rowKey)) return *e;
  if (!meterKey.empty()) {
    if (const AuditEntry* e = doneMeters.Find(meterKey)) return *e;
  }
  return std::nullopt;
}

int AuditStore::FileUpdatedCount(std::string_view fileName) const {
  std::lock_guard<std::mutex> lock(mu);
  int count = 0;
  std::unordered_set<std::string_view> counted;
  doneKeys.ForEach([&](std::string_view, const AuditEntry* e) {
    if (e->FileName != fileName) return;
    ++count;
    counted.insert(e->MeterKey);
  });
  doneMeters.ForEach([&](std::string_view, const AuditEntry* e) {
    if (e->FileName == fileName && counted.count(e->MeterKey) == 0) ++count;
  });
  return count;
}

std::vector<AuditEntry> AuditStore::Entries() const {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<AuditEntry> out;
  out.reserve(entries.size());
  for (const AuditEntry* e : entries) out.push_back(*e);
  return out;
}

void AuditStore::AppendEntriesJson(std::string* out) const {
  std::lock_guard<std::mutex> lock(mu);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendAuditEntryJson(out, *entries[i]);
  }
}

std::vector<BatchRun> AuditStore::Runs() const {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<BatchRun> out;
  out.reserve(runs.size());
  for (const BatchRun* r : runs) out.push_back(*r);
  return out;
}

size_t AuditStore::EntryCount() const {
  std::lock_guard<std::mutex> lock(mu);
  return entries.size();
}

size_t AuditStore::RunCount() const {
  std::lock_guard<std::mutex> lock(mu);
  return runs.size();
}

std::vector<std::string> AuditStore::Machines() const {
  std::lock_guard<std::mutex> lock(mu);
  return std::vector<std::string>(machineNames.begin(), machineNames.end());
}

std::string AuditStore::ReadCSVBytes() const {
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  AppendExportCsvHeader(&out);
  for (const AuditEntry* e : entries) AppendExportCsvRecord(&out, *e);
  return out;
}

int AuditStore::DamagedRecords() const {
  std::lock_guard<std::mutex> lock(mu);
  return damagedRecords;
}

Status AuditStore::LastWriteError() const {
  std::lock_guard<std::mutex> lock(mu);
  return lastWriteError;
}

}  // namespace tarvo
