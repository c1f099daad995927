// The audit store: this machine's audit log, its runs and the peers' records,
// loaded at start and only ever appended to, with the index of done meters.
//
// Lock order of the application: the AppState mutex, then the sync manager's,
// then the audit store's `mu`. The store never calls out while holding `mu`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audit/audit_record.h"
#include "audit/entry_filter.h"
#include "audit/entry_table.h"
#include "audit/string_index.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "records/work_row.h"

namespace tarvo {

// File names inside the store's folder.
inline constexpr char kAuditLogFileName[] = "qr417k_audit_log.csv";
inline constexpr char kRunsFileName[] = "tarvo_runs.jsonl";
inline constexpr char kRemoteCacheFileName[] = "tarvo_remote_cache.jsonl";

// The operator-log error (level "err") at start when LoadError() is set, and
// the refusal of a run that would key values while it is.
inline constexpr char kAuditUnreadLogFormat[] =
    "Audit trail not read whole at start: %v. Meters already updated may show as pending; runs "
    "that key values are refused until Tarvo restarts with a readable trail.";
inline constexpr char kAuditUnreadRunRefusal[] =
    "Audit trail not read whole at start (%v): restart Tarvo once it can be read";
// The operator-log line (level "err") for a record that was not saved, with
// the failed result's message.
inline constexpr char kRecordNotSavedLogFormat[] = "Audit record not saved: %s";

// Longest line read from the JSON-lines files; a longer one ends the file.
inline constexpr size_t kMaxJsonLine = 4 << 20;

// What the load found wrong in one of the store's files.
struct TrailFileDamage {
  std::string path;
  int damaged = 0;  // records that failed a check
  // Of those, the ones kept: entries for the meter their service, meter,
  // month and status name (done when "UPDATED"); for the runs file none.
  int kept = 0;
  std::vector<size_t> lines;  // 1-based lines of the first damaged records

  int skipped() const { return damaged - kept; }
};

// The operator-log warning (level "warn") for one file's damaged records,
// "Audit log <path>: 3 damaged record(s) at line 4, 9, 12: 2 kept for the
// meter they name, 1 skipped." (for the runs file only "skipped.") with at
// most kMaxListedDamagedLines lines and "and N more" after them.
std::string DamagedRecordsNote(const TrailFileDamage& damage);

// What the checks of the peers' records found since the store was opened.
struct PeerCheckCounts {
  // Records whose meter key or row key names another meter than their
  // service, meter and month: counted for the meter their fields name.
  int64_t keyMismatches = 0;
  // Records under an ID already held by a record with other content: kept
  // beside it.
  int64_t idConflicts = 0;
};

// A place in the store's sorted entries, for reading them in pieces with the
// store's lock released between pieces (AuditStore::AppendEntriesJsonFrom).
// Callers start from a default one and do not change it.
struct AuditEntryCursor {
  bool started = false;
  uint32_t end = 0;    // entries stored from this number on are left out
  size_t written = 0;  // entries written so far
  // The last entry passed, by its sort key and number.
  int64_t createdAt = 0;
  std::string timestamp;
  uint32_t number = 0;
};

class AuditStore {
 public:
  AuditStore(const AuditStore&) = delete;
  AuditStore& operator=(const AuditStore&) = delete;

  // Records an attempt on a work row, stamped now, with this machine's name
  // and the trimmed operator name, and returns the entry once its record is
  // on stable storage (written and synced); only then is it indexed, so an
  // "UPDATED" entry counts as done only after that. A failed open, write or
  // sync returns an error ("audit log: write <path>: <cause>"), indexes
  // nothing, and cuts the file back to its length before the write where it
  // can; the caller logs it (kRecordNotSavedLogFormat, level "err"). Of row
  // only Key, FileName, SheetName, ExcelRow, Service, Meter, Month,
  // NewReading and Reason are used.
  Result<AuditEntry> Append(const WorkRow& row, RowStatus status, std::string_view message,
                            std::string_view operatorName = {}) EXCLUDES(mu);
  // Append with the row's fields already in an entry.
  Result<AuditEntry> AppendAttempt(const AuditEntry& row, RowStatus status,
                                   std::string_view message, std::string_view operatorName = {})
      EXCLUDES(mu);

  // Records a live run; an empty machine name, a zero creation time and an
  // empty ID are filled in. A run already known by ID is returned without
  // being written again. As with Append, the run is indexed only after its
  // line is on stable storage; a failure returns "runs file: <cause>".
  Result<BatchRun> AppendRun(BatchRun run) EXCLUDES(mu);

  // The last UPDATED entry for the row key, else for the meter key when one
  // is given; nullopt when neither is done. Only our own status text counts:
  // a record whose status reads "updated" or anything else is not done.
  std::optional<AuditEntry> IsDone(std::string_view rowKey, std::string_view meterKey = {}) const
      EXCLUDES(mu);

  // Adds the peers' records not known yet, writes them to the remote cache
  // (entries) and the runs file (runs), and returns how many were new. A
  // record is known when one with its ID and the same content is held; one
  // under a held ID with other content is added beside it, so that an
  // "UPDATED" record always makes its meter done whatever came first. Meter
  // keys are rebuilt from the record's service, meter and month. Records
  // carrying this machine's name count as done like any other but are never
  // taken for this machine's own (EntryPages, LastEntriesOf).
  // Each file's batch is indexed only after it is on stable storage; when a
  // write fails, that batch is not indexed and the error is returned
  // ("remote cache: <cause>" or "runs file: <cause>").
  Result<int> MergeRemote(const std::vector<AuditEntry>& entries, const std::vector<BatchRun>& runs)
      EXCLUDES(mu);

  // Done meters of one workbook file: its done row keys, plus its done meter
  // keys not already counted through a row key.
  int FileUpdatedCount(std::string_view fileName) const EXCLUDES(mu);

  // Copies in sorted order (creation time, then timestamp or start time).
  std::vector<AuditEntry> Entries() const EXCLUDES(mu);
  std::vector<BatchRun> Runs() const EXCLUDES(mu);

  // A walk over the records in sorted order as they stand when it is made,
  // handed out a page at a time: records indexed later are not in it. Next
  // takes the store's lock for the copy of one page only, so the caller may
  // do file or network work between pages. The walk holds four bytes per
  // record it covers; the store must outlive it. One thread at a time.
  template <typename T>
  class Pages {
   public:
    // Replaces *page with the next at most PageSize records; false once
    // every record was given.
    bool Next(std::vector<T>* page);
    size_t size() const { return order_.size(); }

   private:
    friend class AuditStore;
    explicit Pages(const AuditStore* store) : store_(store) {}

    const AuditStore* store_;
    std::vector<uint32_t> order_;  // record numbers, sorted
    size_t next_ = 0;
  };
  static constexpr size_t kPageSize = 1000;
  // Every record, or only those whose machine name is exactly machine. For
  // this machine's name only its own records: those of its audit log and
  // runs it appended, not the peers' records that carry its name.
  Pages<AuditEntry> EntryPages(std::optional<std::string_view> machine = std::nullopt) const
      EXCLUDES(mu);
  Pages<BatchRun> RunPages(std::optional<std::string_view> machine = std::nullopt) const
      EXCLUDES(mu);
  // The last at most n records of one machine (as EntryPages), in sorted
  // order.
  std::vector<AuditEntry> LastEntriesOf(std::string_view machine, size_t n) const EXCLUDES(mu);
  std::vector<BatchRun> LastRunsOf(std::string_view machine, size_t n) const EXCLUDES(mu);
  // Appends every entry as JSON (AppendAuditEntryJson), separated by
  // commas, in sorted order, without copying the entries.
  void AppendEntriesJson(std::string* out) const EXCLUDES(mu);
  // Reads the sorted entries in pieces (for the page, with a peer's record
  // under this machine's name marked "via": "sync"): examines up to maxScan entries after
  // *at and appends the JSON of those that match, each after a comma unless
  // it is the first the cursor writes; false, with nothing appended, once no
  // entry is left. Entries stored after the first piece are left out, so the
  // pieces together are the trail as it was then, in order, each entry once.
  bool AppendEntriesJsonFrom(AuditEntryCursor* at, const EntryFilter& filter, size_t maxScan,
                             std::string* out) const EXCLUDES(mu);
  // The newest `limit` entries that match, oldest first, as JSON separated by
  // commas.
  void AppendNewestEntriesJson(const EntryFilter& filter, size_t limit, std::string* out) const
      EXCLUDES(mu);
  // The newest `limit` runs (all of them when absent), oldest first, as JSON
  // separated by commas.
  void AppendRunsJson(std::optional<size_t> limit, std::string* out) const EXCLUDES(mu);
  // The distinct non-empty machine names of the entries, sorted.
  std::vector<std::string> EntryMachines() const EXCLUDES(mu);
  // A number that changes whenever an entry or run is added.
  uint64_t Version() const EXCLUDES(mu);
  // Numbers of entries and runs, without copying them.
  size_t EntryCount() const EXCLUDES(mu);
  size_t RunCount() const EXCLUDES(mu);
  // This machine's name and every machine named by an entry or run, sorted
  // (kept as records are indexed, so this does not walk the entries).
  std::vector<std::string> Machines() const EXCLUDES(mu);

  // The whole export download: byte-order mark, header, then one record per
  // entry, oldest first.
  std::string ReadCSVBytes() const EXCLUDES(mu);
  // The export's records (AppendExportCsvRecord) of every entry, read in
  // pieces as AppendEntriesJsonFrom reads them.
  bool AppendExportCsvFrom(AuditEntryCursor* at, size_t maxScan, std::string* out) const
      EXCLUDES(mu);

  const std::string& Dir() const { return dir; }
  const std::string& Path() const { return filePath; }
  const std::string& RunsPath() const { return runsPath; }
  const std::string& RemotePath() const { return remotePath; }
  const std::string& MachineName() const { return machineName; }

  // Records of the audit log that failed a check at load (see
  // ParseAuditCsv), kept or skipped.
  int DamagedRecords() const EXCLUDES(mu);
  // Damaged records found at load in each file of the store, in the order
  // audit log, remote cache, runs file; files without any are left out.
  std::vector<TrailFileDamage> LoadDamage() const EXCLUDES(mu);
  // Damaged records of the audit log and the remote cache, found at load,
  // that name a service code, a meter and a month (their meter key rebuilt
  // from them) but no readable status: each may have recorded an update.
  std::vector<AuditEntry> DamagedWithoutStatus() const EXCLUDES(mu);
  PeerCheckCounts PeerChecks() const EXCLUDES(mu);
  // True for an entry that came from the peers (the remote cache or a
  // merge) although it carries this machine's name.
  bool FromServiceAsOwn(const AuditEntry& entry) const EXCLUDES(mu);
  // Why the audit log or the remote cache could not be read whole at load
  // (a missing file is no error). The done index then lacks what was not
  // read, so a meter already updated may look pending.
  Status LoadError() const EXCLUDES(mu);

 private:
  friend std::unique_ptr<AuditStore> NewAuditStore(std::string dir, std::string machineName,
                                                   Clock& clock);
  AuditStore(std::string dir, std::string machineName, Clock& clock);

  // Passes the number of each entry of the next piece after *at to emit,
  // under the lock (see AppendEntriesJsonFrom).
  bool walkEntriesFrom(AuditEntryCursor* at, const EntryFilter& filter, size_t maxScan,
                       const std::function<void(uint32_t)>& emit) const EXCLUDES(mu);
  // Index a record unless it is known (see MergeRemote); false when it was.
  // fromPeer marks records of the remote cache and of merges.
  bool indexEntryLocked(AuditEntry entry, bool fromPeer) REQUIRES(mu);
  bool indexRunLocked(BatchRun run, bool fromPeer) REQUIRES(mu);
  // indexEntryLocked of an entry completeEntry has completed.
  bool addEntryLocked(const AuditEntry& entry, bool fromPeer, bool mismatch) REQUIRES(mu);
  bool knownEntryLocked(const AuditEntry& entry) const REQUIRES(mu);
  // An entry or run as indexEntryLocked and indexRunLocked would store it;
  // true when the entry's carried meter key or row key named another meter.
  static bool completeEntry(AuditEntry* entry);
  static void completeRun(BatchRun* run);
  bool ownLocked(uint32_t entry) const REQUIRES(mu);
  // The JSON of an entry for the page, marked "via": "sync" when it came
  // from the peers under this machine's name.
  void appendPageEntryLocked(uint32_t entry, AuditEntry* scratch, std::string* out) const
      REQUIRES(mu);
  void sortLocked() REQUIRES(mu);
  void noteMachineLocked(std::string_view name) REQUIRES(mu);
  void loadExistingLocked() REQUIRES(mu);
  Status loadJsonLinesLocked(const std::string& path, bool runsFile, TrailFileDamage* damage)
      REQUIRES(mu);
  Status appendJSONLLocked(const std::string& path, const Json& value) REQUIRES(mu);
  // Appends bytes and syncs them, first ending a torn last line with a line
  // feed (and, for the audit log, writing the header into an empty file).
  Status appendRecordLocked(const std::string& path, std::string_view bytes, bool withHeader)
      REQUIRES(mu);

  // Immutable after construction.
  const std::string dir;
  const std::string filePath;
  const std::string runsPath;
  const std::string remotePath;
  const std::string machineName;
  Clock& clock;

  // The keys of the indexes below, read from the records they number.
  struct EntryKeyOf {
    const EntryTable* table;
    std::string_view (EntryTable::*field)(uint32_t) const;
    std::string_view operator()(uint32_t i) const { return (table->*field)(i); }
  };
  struct RunIDOf {
    const std::deque<BatchRun>* runs;
    std::string_view operator()(uint32_t i) const { return (*runs)[i].ID; }
  };

  mutable Mutex mu;
  // Records are numbered in the order they are stored (never removed); the
  // indexes and sorted lists hold numbers.
  EntryTable entryTable GUARDED_BY(mu);
  std::deque<BatchRun> runStore GUARDED_BY(mu);
  StringIndex<EntryKeyOf> doneKeys GUARDED_BY(mu){EntryKeyOf{&entryTable, &EntryTable::Key}};
  StringIndex<EntryKeyOf> doneMeters GUARDED_BY(mu){EntryKeyOf{&entryTable, &EntryTable::MeterKey}};
  StringIndex<EntryKeyOf> entryByID GUARDED_BY(mu){EntryKeyOf{&entryTable, &EntryTable::ID}};
  StringIndex<RunIDOf> runByID GUARDED_BY(mu){RunIDOf{&runStore}};
  std::vector<uint32_t> entries GUARDED_BY(mu);  // sorted up to sortedEntries
  std::vector<uint32_t> runs GUARDED_BY(mu);     // sorted up to sortedRuns
  size_t sortedEntries GUARDED_BY(mu) = 0;
  size_t sortedRuns GUARDED_BY(mu) = 0;
  std::set<std::string, std::less<>> machineNames GUARDED_BY(mu);
  std::set<std::string, std::less<>> entryMachineNames GUARDED_BY(mu);
  // Entries added under an ID that another entry holds, by that ID.
  std::unordered_multimap<std::string, uint32_t> sharedIDs GUARDED_BY(mu);
  std::vector<bool> entryFromPeer GUARDED_BY(mu);  // by entry number
  std::vector<bool> runFromPeer GUARDED_BY(mu);    // by run number
  uint64_t version GUARDED_BY(mu) = 0;
  TrailFileDamage logDamage GUARDED_BY(mu);
  TrailFileDamage remoteDamage GUARDED_BY(mu);
  TrailFileDamage runsDamage GUARDED_BY(mu);
  std::vector<AuditEntry> withoutStatus GUARDED_BY(mu);
  PeerCheckCounts peerChecks GUARDED_BY(mu);
  Status loadError GUARDED_BY(mu);
};

template <>
bool AuditStore::Pages<AuditEntry>::Next(std::vector<AuditEntry>* page);
template <>
bool AuditStore::Pages<BatchRun>::Next(std::vector<BatchRun>* page);

// Opens the store on the three files in dir and loads them. An empty machine
// name becomes the host name, or "WORKSTATION" when it has none. Missing files
// are an empty store; damaged audit log records are skipped and counted.
std::unique_ptr<AuditStore> NewAuditStore(std::string dir, std::string machineName,
                                          Clock& clock = Clock::Real());

}  // namespace tarvo
