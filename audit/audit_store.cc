// The audit store: loading, indexing, appending and merging audit records.
#include "audit/audit_store.h"

#include <algorithm>
#include <unordered_set>

#include "audit/audit_csv.h"
#include "audit/line_reader.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

// Marks a run line of the runs file that came from the peers.
constexpr char kViaMember[] = "via";
// MergeRemote writes this value into each run line it stores, and loading compares with it to set
// the run's peer flag again.
constexpr char kViaSync[] = "sync";

// Sorts the unsorted tail of list and merges it into the sorted head.
template <typename T, typename Less>
void sortTail(std::vector<T>* list, size_t* sorted, Less less) {
  // Everything before *sorted is already in order from the last call, so only the records added
  // since then need sorting.
  auto mid = list->begin() + static_cast<std::ptrdiff_t>(*sorted);
  if (mid != list->end()) {
    if (!std::is_sorted(mid, list->end(), less)) std::stable_sort(mid, list->end(), less);
    // The merge is skipped when the tail starts at or after the end of the head, the usual case
    // for records added in time order. With head 1, 3, 5 a tail 6, 7 needs nothing, while a tail
    // 4, 6 is merged. Equal elements keep the head's first, so ties stay in the order they were
    // added.
    if (mid != list->begin() && less(*mid, *(mid - 1))) {
      std::inplace_merge(list->begin(), mid, list->end(), less);
    }
  }
  *sorted = list->size();
}

// The files are read at start in pieces of this size.
constexpr size_t kLoadPiece = 1 << 20;

// Counts line feeds, not records; the result is only used to reserve room, so it need not be
// exact.
size_t countLines(std::string_view data) {
  return static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
}

}  // namespace

// The paths are built from the member dir because dirIn has been moved from by then, so dir must
// stay declared before them. This machine's name is entered at once, so Machines() lists it even
// when there are no records.
AuditStore::AuditStore(std::string dirIn, std::string machineNameIn, Clock& clockIn)
    : dir(std::move(dirIn)),
      filePath(JoinPath(dir, kAuditLogFileName)),
      runsPath(JoinPath(dir, kRunsFileName)),
      remotePath(JoinPath(dir, kRemoteCacheFileName)),
      machineName(std::move(machineNameIn)),
      clock(clockIn) {
  machineNames.insert(machineName);
}

// Builds the store and loads its files before the caller gets it. An empty machine name is
// replaced by the host name, or by a fixed word when that is missing or empty too.
std::unique_ptr<AuditStore> NewAuditStore(std::string dir, std::string machineName, Clock& clock) {
  if (machineName.empty()) {
    auto host = platform::HostName();
    machineName = NonEmpty(host ? *host : std::string(), "WORKSTATION");
  }
  std::unique_ptr<AuditStore> store(new AuditStore(std::move(dir), std::move(machineName), clock));
  // The loading functions assert that the lock is held, so it is taken even though no other thread
  // can know the store yet.
  MutexLock lock(store->mu);
  store->loadExistingLocked();
  return store;
}

// Brings an entry into the form in which it is compared and indexed. Returns true when the record
// contradicts itself: its stated meter key differs from the one its fields give, or its row key
// names another meter.
bool AuditStore::completeEntry(AuditEntry* entry) {
  // The meter key is always the one the record's own fields give.
  std::string meterKey = makeMeterKey(entry->Service, entry->Meter, entry->Month);
  bool mismatch = !entry->MeterKey.empty() && entry->MeterKey != meterKey;
  entry->MeterKey = std::move(meterKey);
  // The ID is made before CreatedAt is filled in, so a record that came without a creation time is
  // hashed with 0. Swapping the two steps would give such records other IDs.
  if (entry->ID.empty()) entry->ID = makeAuditEntryID(*entry);
  if (entry->CreatedAt == 0 && !entry->Timestamp.empty()) {
    // A timestamp that can't be read leaves CreatedAt at 0, which sorts the entry before those
    // with a positive time.
    if (auto ms = ParseLocalTimestampMillis(entry->Timestamp)) entry->CreatedAt = *ms;
  }
  return mismatch || RowKeyNamesOtherMeter(*entry);
}

void AuditStore::completeRun(BatchRun* run) {
  if (run->ID.empty()) run->ID = makeBatchRunID(*run);
}

// Looks for an equal record, not just an equal ID: two different records under one ID are both
// kept. The entry must have gone through completeEntry first, or its meter key, ID or time could
// differ from the stored form and a repeat would pass as new.
bool AuditStore::knownEntryLocked(const AuditEntry& entry) const {
  auto held = entryByID.Find(entry.ID);
  if (!held) return false;
  AuditEntry scratch;
  entryTable.Get(*held, &scratch);
  if (scratch == entry) return true;
  // entryByID holds the first record of an ID; later, different ones with the same ID are found
  // here.
  auto [from, to] = sharedIDs.equal_range(entry.ID);
  for (auto it = from; it != to; ++it) {
    entryTable.Get(it->second, &scratch);
    if (scratch == entry) return true;
  }
  return false;
}

// The way in for single records: complete, drop if known, add. Returns false for a repeat, which
// leaves the indexes, the counts and the version unchanged. Callers sort afterwards.
bool AuditStore::indexEntryLocked(AuditEntry entry, bool fromPeer) {
  bool mismatch = completeEntry(&entry);
  if (knownEntryLocked(entry)) return false;
  return addEntryLocked(entry, fromPeer, mismatch);
}

// Expects a completed entry that knownEntryLocked has refused, and does not check again. The new
// number goes at the end of the entries list, which is out of order until sortLocked runs.
bool AuditStore::addEntryLocked(const AuditEntry& entry, bool fromPeer, bool mismatch) {
  if (mismatch) ++peerChecks.keyMismatches;
  uint32_t i = entryTable.Add(entry);
  // The first record keeps its place in the ID index. A second one with the same ID but other
  // content counts as a conflict and goes to sharedIDs, so neither hides the other.
  if (entryByID.Find(entry.ID)) {
    ++peerChecks.idConflicts;
    sharedIDs.emplace(entry.ID, i);
  } else {
    entryByID.Insert(i);
  }
  // This list is read by entry number, so it must grow by exactly one with each entryTable.Add.
  entryFromPeer.push_back(fromPeer);
  entries.push_back(i);
  ++version;
  noteMachineLocked(entry.MachineName);
  if (!entry.MachineName.empty() &&
      entryMachineNames.find(entry.MachineName) == entryMachineNames.end()) {
    entryMachineNames.insert(entry.MachineName);
  }
  // Only an update marks anything done. A later SKIPPED or ERROR record for the same row does not
  // take the mark away.
  if (entry.Status == RowStatus::kUpdated) {
    // A row key naming another meter marks no row done; the meter key,
    // rebuilt from the fields, marks the meter the record is about.
    if (!entry.Key.empty() && !RowKeyNamesOtherMeter(entry)) doneKeys.Assign(i);
    // An entry with an empty meter marks no meter done, whatever text its meter key has.
    if (!entry.MeterKey.empty() && !entry.Meter.empty()) doneMeters.Assign(i);
  }
  return true;
}

// The scratch entry belongs to the caller and is overwritten on each call, so one can serve a
// whole page.
void AuditStore::appendPageEntryLocked(uint32_t i, AuditEntry* scratch, std::string* out) const {
  entryTable.Get(i, scratch);
  AppendAuditEntryJson(out, *scratch);
  // A peer's record under this machine's name is shown as the service's.
  if (entryFromPeer[i] && entryTable.MachineName(i) == machineName && out->back() == '}') {
    // The closing brace is taken off and the extra member put in its place, so {"id":"a"} would
    // become {"id":"a","via":"sync"}.
    out->pop_back();
    out->append(",\"via\":\"sync\"}");
  }
}

// The name alone does not make a record this machine's own: a peer's record can carry the same
// name, and the flag tells them apart.
bool AuditStore::ownLocked(uint32_t i) const {
  return entryTable.MachineName(i) == machineName && !entryFromPeer[i];
}

// Runs are known by ID alone, unlike entries: the first run with an ID stays and a later one is
// dropped even when its fields differ. The run is stored before its number goes into the index,
// and runFromPeer must grow in step with runStore.
bool AuditStore::indexRunLocked(BatchRun run, bool fromPeer) {
  completeRun(&run);
  if (runByID.Find(run.ID)) return false;
  runStore.push_back(std::move(run));
  uint32_t i = static_cast<uint32_t>(runStore.size() - 1);
  runByID.Insert(i);
  runFromPeer.push_back(fromPeer);
  runs.push_back(i);
  ++version;
  noteMachineLocked(runStore.back().MachineName);
  return true;
}

// Looks the name up first, so a name already held costs no new string. Empty names are not listed.
void AuditStore::noteMachineLocked(std::string_view name) {
  if (!name.empty() && machineNames.find(name) == machineNames.end()) {
    machineNames.emplace(name);
  }
}

// Must follow each batch of additions, since the cursor search and the newest-first walks rely on
// the order. Records with equal creation time and timestamp stay in number order.
void AuditStore::sortLocked() {
  // The comparisons run within this function, under its lock.
  sortTail(&entries, &sortedEntries, [this](uint32_t a, uint32_t b) {
    mu.AssertHeld();
    int64_t ca = entryTable.CreatedAt(a), cb = entryTable.CreatedAt(b);
    if (ca != cb) return ca < cb;
    return entryTable.Timestamp(a) < entryTable.Timestamp(b);
  });
  sortTail(&runs, &sortedRuns, [this](uint32_t a, uint32_t b) {
    mu.AssertHeld();
    const BatchRun& ra = runStore[a];
    const BatchRun& rb = runStore[b];
    if (ra.CreatedAt != rb.CreatedAt) return ra.CreatedAt < rb.CreatedAt;
    return ra.StartedAt < rb.StartedAt;
  });
}

// Reads the log, then the remote cache, then the runs, and sorts once at the end. The log comes
// first because the first copy of a record decides its peer flag: an entry found in both files
// stays this machine's own.
void AuditStore::loadExistingLocked() {
  // Records are at most one a line: the indexes get their final size before
  // the first record, so none of them grows while the log is read.
  size_t lines = 0;
  // A missing log is a normal first start and leaves no load error; a log that exists but can't be
  // read does.
  const bool logExists = platform::FileExists(filePath);
  // The first of two passes over the log: this one only counts lines, the second parses the
  // records.
  Status counted = platform::ReadFilePieces(filePath, kLoadPiece, [&](std::string_view piece) {
    lines += countLines(piece);
    return true;
  });
  if (logExists && !counted.ok()) loadError = counted;
  if (counted.ok()) {
    entryByID.Reserve(lines);
    doneKeys.Reserve(lines);
    doneMeters.Reserve(lines);
    entries.reserve(lines);
    AuditCsvParser parser(machineName, [this](AuditEntry&& e) {
      mu.AssertHeld();  // called within Feed and Finish, under this function's lock
      indexEntryLocked(std::move(e), false);
    });
    Status read = platform::ReadFilePieces(filePath, kLoadPiece, [&](std::string_view piece) {
      parser.Feed(piece);
      return true;
    });
    // A read that fails part way keeps the records before it; the rest of
    // the file is not seen, as if it ended there.
    AuditCsvCounts counts = parser.Finish();
    logDamage.path = filePath;
    logDamage.damaged = counts.damaged;
    logDamage.kept = counts.kept;
    logDamage.lines = std::move(counts.lines);
    withoutStatus = std::move(counts.withoutStatus);
    if (!read.ok()) loadError = read;
  }
  Status remote = loadJsonLinesLocked(remotePath, false, &remoteDamage);
  // One error is kept, and one from the log takes precedence over one from the remote cache.
  if (loadError.ok() && !remote.ok()) loadError = remote;
  // Run history only: no meter depends on it.
  (void)loadJsonLinesLocked(runsPath, true, &runsDamage);
  sortLocked();
}

// Reads either JSON lines file; runsFile chooses the record type. Entries read here are marked as
// a peer's, while a run is marked so only when its line says it came by sync. Damage is counted
// per file, and a missing file is no error.
Status AuditStore::loadJsonLinesLocked(const std::string& path, bool runsFile,
                                       TrailFileDamage* damage) {
  damage->path = path;
  size_t lineNo = 0;
  // The counts go on past the limit; only the list of line numbers stops growing, so a badly
  // damaged file can't fill it without bound.
  auto damaged = [&](bool kept) {
    ++damage->damaged;
    if (kept) ++damage->kept;
    if (damage->lines.size() < kMaxListedDamagedLines) damage->lines.push_back(lineNo);
  };
  LineReader lines(kMaxJsonLine, [&](std::string_view line) {
    mu.AssertHeld();  // called within Feed and Finish, under this function's lock
    // Blank lines are counted before they are skipped, so the reported numbers match the lines of
    // the file.
    ++lineNo;
    if (TrimSpace(line).empty()) return;
    auto json = ParseJson(line);
    if (runsFile) {
      // A run without an ID gets the one its fields give.
      auto run = json ? BatchRunFromJson(*json) : std::nullopt;
      if (!run) return damaged(false);
      // The member is tested for first, because the subscript on a non-const object would insert a
      // missing one. A run line without it counts as this machine's own.
      bool viaSync = json->contains(kViaMember) && (*json)[kViaMember] == kViaSync;
      indexRunLocked(std::move(*run), viaSync);
      return;
    }
    // Entries fail toward "done": what a damaged line still names of its
    // meter is kept.
    std::optional<AuditEntry> entry = json ? AuditEntryFromJson(*json) : std::nullopt;
    // Decoding is not enough: an object such as {"message":"x"} is valid but names neither a row
    // nor a meter, so it goes on as damaged.
    if (entry && (!entry->Key.empty() || NamesMeter(*entry))) {
      indexEntryLocked(std::move(*entry), true);
      return;
    }
    // A line that decoded but names too little is used as it is; one that did not decode is
    // searched for the members before its first fault.
    AuditEntry salvaged = entry ? std::move(*entry) : SalvageAuditEntryJson(line);
    bool kept = NamesMeter(salvaged);
    damaged(kept);
    if (kept) {
      indexEntryLocked(std::move(salvaged), true);
    } else if (!runsFile && TrimSpace(salvaged.Status.Text()).empty() &&
               !TrimSpace(salvaged.Service).empty() && !TrimSpace(salvaged.Meter).empty() &&
               !TrimSpace(salvaged.Month).empty()) {
      // The entry is not indexed, so completeEntry never sees it and the meter key is made here.
      // With no status it can't be said whether the meter was updated, so the entry is set aside
      // for DamagedWithoutStatus.
      salvaged.MeterKey = makeMeterKey(salvaged.Service, salvaged.Meter, salvaged.Month);
      withoutStatus.push_back(std::move(salvaged));
    }
  });
  // A read that fails part way keeps the lines before it.
  const bool exists = platform::FileExists(path);
  Status read = platform::ReadFilePieces(path, kLoadPiece,
                                         [&](std::string_view piece) { return lines.Feed(piece); });
  // The line callback can still run in here, so the damage counts are complete only after this
  // call, also when the read failed.
  lines.Finish();
  return exists ? read : Status::OK();
}

// Puts header, separator and records into one buffer, so that each call makes a single synced
// append. The bytes must end in a line feed of their own.
Status AuditStore::appendRecordLocked(const std::string& path, std::string_view bytes,
                                      bool withHeader) {
  std::optional<char> last = platform::LastByte(path);
  std::string data;
  // No last byte means there is nothing in the file yet, the only case in which the header is
  // written.
  if (withHeader && !last) AppendAuditCsvHeader(&data);
  // A file that ends in the middle of a line, as after an interrupted write, gets a line feed
  // first, so the new record starts on its own line and is not joined to the broken one.
  if (last && *last != '\n') data.push_back('\n');
  data.append(bytes);
  return platform::AppendFileSynced(path, data);
}

Status AuditStore::appendJSONLLocked(const std::string& path, const Json& value) {
  return appendRecordLocked(path, DumpJson(value) + "\n", false);
}

// Only copies the row's fields; AppendAttempt takes the lock, so it must not be held here.
Result<AuditEntry> AuditStore::Append(const WorkRow& row, RowStatus status,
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

// Takes from row only what describes the work: key, file, sheet, row number, service, meter,
// month, reading and reason. Its ID, times, machine, operator, status and message are not used but
// set anew.
Result<AuditEntry> AuditStore::AppendAttempt(const AuditEntry& row, RowStatus status,
                                             std::string_view message,
                                             std::string_view operatorName) {
  MutexLock lock(mu);
  // The clock is read once, so that Timestamp and CreatedAt name the same instant.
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
  e.Status = status;
  e.Message = std::string(message);
  // The ID comes after the fields it hashes, among them machine, status and both times; made
  // earlier, it would not match the finished record.
  e.ID = makeAuditEntryID(e);
  std::string record;
  AppendAuditCsvRecord(&record, e);
  // The file is written before the indexes change. If the write fails, the error returns from here
  // and IsDone does not report an attempt that was not stored.
  TARVO_RETURN_IF_ERROR(appendRecordLocked(filePath, record, true).Wrap("audit log"));
  indexEntryLocked(e, false);
  sortLocked();
  return e;
}

// Fills machine and creation time before the ID, because both are part of its hash. Returns the
// completed run.
Result<BatchRun> AuditStore::AppendRun(BatchRun run) {
  MutexLock lock(mu);
  if (run.MachineName.empty()) run.MachineName = machineName;
  if (run.CreatedAt == 0) run.CreatedAt = UnixMillis(clock.Now());
  completeRun(&run);
  // A run whose ID is already held is returned without a write, so passing a returned run in again
  // adds no second line.
  if (runByID.Find(run.ID)) return run;
  TARVO_RETURN_IF_ERROR(appendJSONLLocked(runsPath, BatchRunToJson(run)).Wrap("runs file"));
  indexRunLocked(run, false);
  sortLocked();
  return run;
}

// Stores what the peers sent and returns how many entries and runs were new, added together. Each
// file is written before its records are indexed, so a failed write leaves those records out of
// memory and a later merge can bring them again.
Result<int> AuditStore::MergeRemote(const std::vector<AuditEntry>& newEntries,
                                    const std::vector<BatchRun>& newRuns) {
  MutexLock lock(mu);
  // The new records in the form they are indexed in, known ones and repeats
  // within the batch left out; one write and one sync per file.
  struct Fresh {
    AuditEntry entry;
    bool mismatch;
  };
  std::vector<Fresh> freshEntries;
  std::unordered_set<std::string> seen;
  std::string entryLines;
  for (AuditEntry e : newEntries) {
    bool mismatch = completeEntry(&e);
    if (knownEntryLocked(e)) continue;
    std::string line = DumpJson(AuditEntryToJson(e));
    // knownEntryLocked sees only indexed records, so repeats within the batch are caught by their
    // JSON text. Two different records with one ID have different lines and both go in.
    if (!seen.insert(line).second) continue;
    entryLines += line;
    entryLines += '\n';
    freshEntries.push_back({std::move(e), mismatch});
  }
  std::vector<BatchRun> freshRuns;
  // The set is used again, now for run IDs.
  seen.clear();
  std::string runLines;
  for (BatchRun r : newRuns) {
    completeRun(&r);
    if (runByID.Find(r.ID) || !seen.insert(r.ID).second) continue;
    Json j = BatchRunToJson(r);
    // Without this mark the run would be loaded as this machine's own at the next start.
    j[kViaMember] = kViaSync;
    runLines += DumpJson(j);
    runLines += '\n';
    freshRuns.push_back(std::move(r));
  }
  int count = 0;
  if (!freshEntries.empty()) {
    TARVO_RETURN_IF_ERROR(appendRecordLocked(remotePath, entryLines, false).Wrap("remote cache"));
    for (Fresh& f : freshEntries) {
      // These entries are already completed and checked, so they go straight in with the mismatch
      // found above; completing them again would compare the rebuilt meter key with itself and
      // lose it.
      count += addEntryLocked(f.entry, true, f.mismatch) ? 1 : 0;
    }
    sortLocked();
  }
  if (!freshRuns.empty()) {
    // When this write fails the entries above are already stored and stay. The caller gets the
    // error, not the count, and a repeated merge skips those entries as known.
    TARVO_RETURN_IF_ERROR(appendRecordLocked(runsPath, runLines, false).Wrap("runs file"));
    for (BatchRun& r : freshRuns) count += indexRunLocked(std::move(r), true) ? 1 : 0;
    sortLocked();
  }
  return count;
}

// The row key is tried first. The meter key then finds an update of the same meter and month
// recorded under another row key, such as from another workbook. Returns the entry that marks it
// done.
std::optional<AuditEntry> AuditStore::IsDone(std::string_view rowKey,
                                             std::string_view meterKey) const {
  MutexLock lock(mu);
  if (auto i = doneKeys.Find(rowKey)) return entryTable.Get(*i);
  if (!meterKey.empty()) {
    if (auto i = doneMeters.Find(meterKey)) return entryTable.Get(*i);
  }
  return std::nullopt;
}

int AuditStore::FileUpdatedCount(std::string_view fileName) const {
  MutexLock lock(mu);
  int count = 0;
  // The views point into the entry table's text, so they are used only while the lock is held.
  std::unordered_set<std::string_view> counted;
  doneKeys.ForEach([&](uint32_t i) {
    mu.AssertHeld();  // called within ForEach, under this function's lock
    if (entryTable.FileName(i) != fileName) return;
    ++count;
    counted.insert(entryTable.MeterKey(i));
  });
  // Adds done meters of the file that no row counted above stands for. With one done row for meter
  // A and done meters A and B, the result is 1 + 1 = 2.
  doneMeters.ForEach([&](uint32_t i) {
    mu.AssertHeld();
    if (entryTable.FileName(i) == fileName && counted.count(entryTable.MeterKey(i)) == 0) ++count;
  });
  return count;
}

std::vector<AuditEntry> AuditStore::Entries() const {
  MutexLock lock(mu);
  std::vector<AuditEntry> out;
  out.reserve(entries.size());
  for (uint32_t i : entries) out.push_back(entryTable.Get(i));
  return out;
}

template <>
bool AuditStore::Pages<AuditEntry>::Next(std::vector<AuditEntry>* page) {
  // The order was fixed when the pages were made; the lock is held for one page at a time, so
  // writers can get in between pages. Entry numbers stay valid because the table is only added to.
  size_t n = std::min(kPageSize, order_.size() - next_);
  page->resize(n);
  // At the end the page has been emptied and false is returned without taking the lock.
  if (n == 0) return false;
  MutexLock lock(store_->mu);
  for (size_t k = 0; k < n; ++k) store_->entryTable.Get(order_[next_ + k], &(*page)[k]);
  next_ += n;
  return true;
}

template <>
bool AuditStore::Pages<BatchRun>::Next(std::vector<BatchRun>* page) {
  size_t n = std::min(kPageSize, order_.size() - next_);
  page->resize(n);
  if (n == 0) return false;
  MutexLock lock(store_->mu);
  // Copies the runs out, so the page stays usable after the lock is released.
  for (size_t k = 0; k < n; ++k) (*page)[k] = store_->runStore[order_[next_ + k]];
  next_ += n;
  return true;
}

// Takes a snapshot of entry numbers, not of entries: records added later are not in these pages.
// The pages point back to the store, which must outlive them. No machine means every entry.
AuditStore::Pages<AuditEntry> AuditStore::EntryPages(
    std::optional<std::string_view> machine) const {
  Pages<AuditEntry> pages(this);
  MutexLock lock(mu);
  if (!machine) {
    pages.order_ = entries;
    return pages;
  }
  // Under this machine's own name, records that came from peers are left out; for another name the
  // machine name alone decides.
  const bool own = *machine == machineName;
  for (uint32_t i : entries) {
    if (own ? ownLocked(i) : entryTable.MachineName(i) == *machine) pages.order_.push_back(i);
  }
  pages.order_.shrink_to_fit();
  return pages;
}

// The same snapshot for runs, with the same rule for this machine's name.
AuditStore::Pages<BatchRun> AuditStore::RunPages(std::optional<std::string_view> machine) const {
  Pages<BatchRun> pages(this);
  MutexLock lock(mu);
  for (uint32_t i : runs) {
    if (!machine ||
        (runStore[i].MachineName == *machine && (*machine != machineName || !runFromPeer[i]))) {
      pages.order_.push_back(i);
    }
  }
  return pages;
}

// Walks back from the newest entry until n match, then reverses, so the result runs from oldest to
// newest. With five matching entries and n = 2 it gives the fourth and fifth.
std::vector<AuditEntry> AuditStore::LastEntriesOf(std::string_view machine, size_t n) const {
  MutexLock lock(mu);
  std::vector<AuditEntry> out;
  const bool own = machine == machineName;
  for (size_t k = entries.size(); k > 0 && out.size() < n; --k) {
    uint32_t i = entries[k - 1];
    if (own ? ownLocked(i) : entryTable.MachineName(i) == machine) out.push_back(entryTable.Get(i));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<BatchRun> AuditStore::LastRunsOf(std::string_view machine, size_t n) const {
  MutexLock lock(mu);
  std::vector<BatchRun> out;
  for (size_t k = runs.size(); k > 0 && out.size() < n; --k) {
    uint32_t i = runs[k - 1];
    if (runStore[i].MachineName == machine && (machine != machineName || !runFromPeer[i])) {
      out.push_back(runStore[i]);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Writes the elements with commas between them but no brackets, which are left to the caller. Peer
// records get no "via" member here, unlike in the paged form.
void AuditStore::AppendEntriesJson(std::string* out) const {
  MutexLock lock(mu);
  AuditEntry scratch;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) out->push_back(',');
    entryTable.Get(entries[k], &scratch);
    AppendAuditEntryJson(out, scratch);
  }
}

bool AuditStore::AppendEntriesJsonFrom(AuditEntryCursor* at, const EntryFilter& filter,
                                       size_t maxScan, std::string* out) const {
  AuditEntry scratch;
  return walkEntriesFrom(at, filter, maxScan, [&](uint32_t i) {
    mu.AssertHeld();  // called within walkEntriesFrom, under its lock
    // The count lives in the cursor and not in this call, so the first entry of a later piece gets
    // its comma even when earlier pieces matched nothing.
    if (at->written++ > 0) out->push_back(',');
    appendPageEntryLocked(i, &scratch, out);
  });
}

bool AuditStore::AppendExportCsvFrom(AuditEntryCursor* at, size_t maxScan, std::string* out) const {
  AuditEntry scratch;
  return walkEntriesFrom(at, EntryFilter{}, maxScan, [&](uint32_t i) {
    mu.AssertHeld();  // called within walkEntriesFrom, under its lock
    ++at->written;
    entryTable.Get(i, &scratch);
    AppendExportCsvRecord(out, scratch);
  });
}

// Does one piece of a walk over the sorted entries and leaves the place in the cursor, so the lock
// is free between pieces. True means entries were scanned, even if none matched; false means the
// end was reached before this call.
bool AuditStore::walkEntriesFrom(AuditEntryCursor* at, const EntryFilter& filter, size_t maxScan,
                                 const std::function<void(uint32_t)>& emit) const {
  MutexLock lock(mu);
  size_t pos = 0;
  if (!at->started) {
    at->started = true;
    // Entries added after the walk began have numbers from this value up and are skipped below, so
    // the walk shows the records held at its start.
    at->end = static_cast<uint32_t>(entryTable.size());
  } else {
    // The list is sorted by creation time, timestamp and number (the sorts
    // are stable and numbers grow), so the cursor's key finds its place
    // even when records were merged in before it since the last piece.
    auto after = [this](const AuditEntryCursor* c, uint32_t i) {
      mu.AssertHeld();  // called within upper_bound, under this function's lock
      int64_t ci = entryTable.CreatedAt(i);
      if (c->createdAt != ci) return c->createdAt < ci;
      std::string_view ti = entryTable.Timestamp(i);
      if (c->timestamp != ti) return c->timestamp < ti;
      return c->number < i;
    };
    pos = static_cast<size_t>(std::upper_bound(entries.begin(), entries.end(), at, after) -
                              entries.begin());
  }
  if (pos >= entries.size()) return false;
  // maxScan limits the entries looked at, not those emitted, which bounds the time under the lock
  // when a filter matches little. Zero is taken as one so that the walk moves on.
  size_t stop = std::min(entries.size(), pos + std::max<size_t>(maxScan, 1));
  for (; pos < stop; ++pos) {
    uint32_t i = entries[pos];
    if (i >= at->end) continue;
    if (!filter.MatchesAll() &&
        !filter.Matches(entryTable.MachineName(i), entryTable.Status(i), entryTable.Meter(i),
                        entryTable.FileName(i), entryTable.Operator(i))) {
      continue;
    }
    emit(i);
  }
  // The cursor takes the last entry scanned, also when it was filtered out; otherwise the next
  // piece would scan the same entries again. At least one was scanned, so stop - 1 is a valid
  // index.
  uint32_t last = entries[stop - 1];
  at->createdAt = entryTable.CreatedAt(last);
  at->timestamp.assign(entryTable.Timestamp(last));
  at->number = last;
  return true;
}

// Picks up to limit matching entries from the newest back, then writes them in reverse, oldest
// first.
void AuditStore::AppendNewestEntriesJson(const EntryFilter& filter, size_t limit,
                                         std::string* out) const {
  MutexLock lock(mu);
  std::vector<uint32_t> newest;
  // The limit can be far larger than the list, so the reservation is capped by the number of
  // entries.
  newest.reserve(std::min(limit, entries.size()));
  for (size_t pos = entries.size(); pos > 0 && newest.size() < limit; --pos) {
    uint32_t i = entries[pos - 1];
    if (filter.MatchesAll() ||
        filter.Matches(entryTable.MachineName(i), entryTable.Status(i), entryTable.Meter(i),
                       entryTable.FileName(i), entryTable.Operator(i))) {
      newest.push_back(i);
    }
  }
  AuditEntry scratch;
  for (size_t k = newest.size(); k > 0; --k) {
    if (k < newest.size()) out->push_back(',');
    appendPageEntryLocked(newest[k - 1], &scratch, out);
  }
}

void AuditStore::AppendRunsJson(std::optional<size_t> limit, std::string* out) const {
  MutexLock lock(mu);
  // With five runs and a limit of 2 this starts at index 3. A missing limit, or one not below the
  // number of runs, starts at 0.
  size_t from = limit && *limit < runs.size() ? runs.size() - *limit : 0;
  for (size_t pos = from; pos < runs.size(); ++pos) {
    if (pos > from) out->push_back(',');
    AppendBatchRunJson(out, runStore[runs[pos]]);
  }
}

// Names found in entries only. Machines() also has those from runs and this machine's own name.
std::vector<std::string> AuditStore::EntryMachines() const {
  MutexLock lock(mu);
  return std::vector<std::string>(entryMachineNames.begin(), entryMachineNames.end());
}

// Goes up by one with each entry or run indexed and not for repeats, so an unchanged number means
// that no record was added.
uint64_t AuditStore::Version() const {
  MutexLock lock(mu);
  return version;
}

std::vector<BatchRun> AuditStore::Runs() const {
  MutexLock lock(mu);
  std::vector<BatchRun> out;
  out.reserve(runs.size());
  for (uint32_t i : runs) out.push_back(runStore[i]);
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

// Takes no lock itself, because each piece of the walk does. With 10000 entries the loop reads
// 4096, 4096 and 1808, and the fourth call ends it.
std::string AuditStore::ReadCSVBytes() const {
  std::string out = kUtf8ByteOrderMark;
  AppendExportCsvHeader(&out);
  AuditEntryCursor at;
  while (AppendExportCsvFrom(&at, 4096, &out)) {
  }
  return out;
}

// Counts the audit log only; LoadDamage also covers the remote cache and the runs file.
int AuditStore::DamagedRecords() const {
  MutexLock lock(mu);
  return logDamage.damaged;
}

std::vector<TrailFileDamage> AuditStore::LoadDamage() const {
  MutexLock lock(mu);
  std::vector<TrailFileDamage> out;
  for (const TrailFileDamage* d : {&logDamage, &remoteDamage, &runsDamage}) {
    if (d->damaged > 0) out.push_back(*d);
  }
  return out;
}

std::vector<AuditEntry> AuditStore::DamagedWithoutStatus() const {
  MutexLock lock(mu);
  return withoutStatus;
}

PeerCheckCounts AuditStore::PeerChecks() const {
  MutexLock lock(mu);
  return peerChecks;
}

// Tells whether exactly this record, under this machine's name, came from a peer. The whole record
// is compared, since another one may share its ID with a different origin; a record not held gives
// false.
bool AuditStore::FromServiceAsOwn(const AuditEntry& entry) const {
  if (entry.MachineName != machineName) return false;
  MutexLock lock(mu);
  auto held = entryByID.Find(entry.ID);
  if (!held) return false;
  if (entryTable.Get(*held) == entry) return entryFromPeer[*held];
  auto [from, to] = sharedIDs.equal_range(entry.ID);
  for (auto it = from; it != to; ++it) {
    if (entryTable.Get(it->second) == entry) return entryFromPeer[it->second];
  }
  return false;
}

std::string DamagedRecordsNote(const TrailFileDamage& d) {
  const char* what = "Audit log";
  if (EndsWith(d.path, kRemoteCacheFileName)) what = "Remote cache";
  if (EndsWith(d.path, kRunsFileName)) what = "Runs file";
  std::string lines;
  for (size_t k = 0; k < d.lines.size(); ++k) {
    if (k > 0) lines += ", ";
    lines += std::to_string(d.lines[k]);
  }
  if (static_cast<size_t>(d.damaged) > d.lines.size()) {
    lines += Format(" and %d more", d.damaged - static_cast<int>(d.lines.size()));
  }
  // Damaged run lines are never kept, so their note leaves out the kept count.
  if (EndsWith(d.path, kRunsFileName)) {
    return Format("%s %s: %d damaged record(s) at line %s: skipped.", what, d.path, d.damaged,
                  lines);
  }
  return Format(
      "%s %s: %d damaged record(s) at line %s: %d kept for the meter they name, %d "
      "skipped.",
      what, d.path, d.damaged, lines, d.kept, d.skipped());
}

Status AuditStore::LoadError() const {
  MutexLock lock(mu);
  return loadError;
}

}  // namespace tarvo
