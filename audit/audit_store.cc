// The audit store: loading, indexing, appending and merging audit records.
#include "audit/audit_store.h"

#include <algorithm>
#include <unordered_set>

#include "audit/audit_csv.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/files.h"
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
  MutexLock lock(store->mu);
  store->loadExistingLocked();
  return store;
}

void AuditStore::completeEntry(AuditEntry* entry) {
  if (entry->MeterKey.empty())
    entry->MeterKey = makeMeterKey(entry->Service, entry->Meter, entry->Month);
  if (entry->ID.empty()) entry->ID = makeAuditEntryID(*entry);
  if (entry->CreatedAt == 0 && !entry->Timestamp.empty()) {
    if (auto ms = ParseLocalTimestampMillis(entry->Timestamp)) entry->CreatedAt = *ms;
  }
}

void AuditStore::completeRun(BatchRun* run) {
  if (run->ID.empty()) run->ID = makeBatchRunID(*run);
}

bool AuditStore::indexEntryLocked(AuditEntry entry, const AuditEntry** stored) {
  completeEntry(&entry);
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
  completeRun(&run);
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
  if (auto csv = platform::ReadFileBytes(filePath); csv.ok()) {
    size_t expect = countLines(*csv);
    entryByID.Reserve(expect);
    doneKeys.Reserve(expect);
    doneMeters.Reserve(expect);
    entries.reserve(expect);
    AuditCsvCounts counts = ParseAuditCsv(*csv, machineName, [this](AuditEntry&& e) {
      mu.AssertHeld();  // called within ParseAuditCsv, under this function's lock
      indexEntryLocked(std::move(e), nullptr);
    });
    damagedRecords = counts.damaged;
  }
  loadJsonLinesLocked(remotePath, false);
  loadJsonLinesLocked(runsPath, true);
  sortLocked();
}

void AuditStore::loadJsonLinesLocked(const std::string& path, bool runsFile) {
  auto data = platform::ReadFileBytes(path);
  if (!data.ok()) return;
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

Status AuditStore::appendRecordLocked(const std::string& path, std::string_view bytes,
                                      bool withHeader) {
  std::optional<char> last = platform::LastByte(path);
  std::string data;
  if (withHeader && !last) AppendAuditCsvHeader(&data);
  if (last && *last != '\n') data.push_back('\n');
  data.append(bytes);
  return platform::AppendFileSynced(path, data);
}

Status AuditStore::appendJSONLLocked(const std::string& path, const Json& value) {
  return appendRecordLocked(path, DumpJson(value) + "\n", false);
}

Result<AuditEntry> AuditStore::Append(const WorkRow& row, std::string_view status,
                                      std::string_view message, std::string_view operatorName) {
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

Result<AuditEntry> AuditStore::AppendAttempt(const AuditEntry& row, std::string_view status,
                                             std::string_view message,
                                             std::string_view operatorName) {
  MutexLock lock(mu);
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
  std::string record;
  AppendAuditCsvRecord(&record, e);
  TARVO_RETURN_IF_ERROR(appendRecordLocked(filePath, record, true).Wrap("audit log"));
  indexEntryLocked(e, nullptr);
  sortLocked();
  return e;
}

Result<BatchRun> AuditStore::AppendRun(BatchRun run) {
  MutexLock lock(mu);
  if (run.MachineName.empty()) run.MachineName = machineName;
  if (run.CreatedAt == 0) run.CreatedAt = UnixMillis(clock.Now());
  completeRun(&run);
  if (runByID.Find(run.ID)) return run;
  TARVO_RETURN_IF_ERROR(appendJSONLLocked(runsPath, BatchRunToJson(run)).Wrap("runs file"));
  indexRunLocked(run, nullptr);
  sortLocked();
  return run;
}

Result<int> AuditStore::MergeRemote(const std::vector<AuditEntry>& newEntries,
                                    const std::vector<BatchRun>& newRuns) {
  MutexLock lock(mu);
  // The new records in the form they are indexed in, known IDs and repeats
  // within the batch left out; one write and one sync per file.
  std::vector<AuditEntry> freshEntries;
  std::unordered_set<std::string> seen;
  std::string entryLines;
  for (AuditEntry e : newEntries) {
    completeEntry(&e);
    if (entryByID.Find(e.ID) || !seen.insert(e.ID).second) continue;
    entryLines += DumpJson(AuditEntryToJson(e));
    entryLines += '\n';
    freshEntries.push_back(std::move(e));
  }
  std::vector<BatchRun> freshRuns;
  seen.clear();
  std::string runLines;
  for (BatchRun r : newRuns) {
    completeRun(&r);
    if (runByID.Find(r.ID) || !seen.insert(r.ID).second) continue;
    runLines += DumpJson(BatchRunToJson(r));
    runLines += '\n';
    freshRuns.push_back(std::move(r));
  }
  int count = 0;
  if (!freshEntries.empty()) {
    TARVO_RETURN_IF_ERROR(appendRecordLocked(remotePath, entryLines, false).Wrap("remote cache"));
    for (AuditEntry& e : freshEntries) count += indexEntryLocked(std::move(e), nullptr) ? 1 : 0;
    sortLocked();
  }
  if (!freshRuns.empty()) {
    TARVO_RETURN_IF_ERROR(appendRecordLocked(runsPath, runLines, false).Wrap("runs file"));
    for (BatchRun& r : freshRuns) count += indexRunLocked(std::move(r), nullptr) ? 1 : 0;
    sortLocked();
  }
  return count;
}

std::optional<AuditEntry> AuditStore::IsDone(std::string_view rowKey,
                                             std::string_view meterKey) const {
  MutexLock lock(mu);
  if (const AuditEntry* e = doneKeys.Find(rowKey)) return *e;
  if (!meterKey.empty()) {
    if (const AuditEntry* e = doneMeters.Find(meterKey)) return *e;
  }
  return std::nullopt;
}

int AuditStore::FileUpdatedCount(std::string_view fileName) const {
  MutexLock lock(mu);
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
  MutexLock lock(mu);
  std::vector<AuditEntry> out;
  out.reserve(entries.size());
  for (const AuditEntry* e : entries) out.push_back(*e);
  return out;
}

void AuditStore::AppendEntriesJson(std::string* out) const {
  MutexLock lock(mu);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendAuditEntryJson(out, *entries[i]);
  }
}

std::vector<BatchRun> AuditStore::Runs() const {
  MutexLock lock(mu);
  std::vector<BatchRun> out;
  out.reserve(runs.size());
  for (const BatchRun* r : runs) out.push_back(*r);
  return out;
}

size_t AuditStore::EntryCount() const {
  MutexLock lock(mu);
  return entries.size();
}

size_t AuditStore::RunCount() const {
  MutexLock lock(mu);
  return runs.size();
}

std::vector<std::string> AuditStore::Machines() const {
  MutexLock lock(mu);
  return std::vector<std::string>(machineNames.begin(), machineNames.end());
}

std::string AuditStore::ReadCSVBytes() const {
  MutexLock lock(mu);
  std::string out;
  AppendExportCsvHeader(&out);
  for (const AuditEntry* e : entries) AppendExportCsvRecord(&out, *e);
  return out;
}

int AuditStore::DamagedRecords() const {
  MutexLock lock(mu);
  return damagedRecords;
}

}  // namespace tarvo
