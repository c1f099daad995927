// The sync manager: outbox, background task, one exchange at a time.
#include "sync/sync_manager.h"

#include <iterator>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"
#include "sync/cloud_exchange.h"
#include "sync/folder_exchange.h"
#include "sync/meter_claims.h"
#include "sync/outbox.h"

namespace tarvo {

// Each run of bytes other than letters, digits, "_" and "-" becomes a single underscore, while
// underscores of the name itself are kept: "PC 01/B" gives PC_01_B and "a/_b" gives a__b. Any byte
// leaves at least one character behind, so the fallback is for the empty name alone.
std::string SyncFileTag(std::string_view machineName) {
  std::string tag;
  bool inRun = false;
  for (char c : machineName) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (keep) {
      tag.push_back(c);
      inRun = false;
    } else if (!inRun) {
      tag.push_back('_');
      inRun = true;
    }
  }
  return tag.empty() ? "WORKSTATION" : tag;
}

std::shared_ptr<SyncManager> NewSyncManager(AuditStore* store, SyncSettings settings,
                                            SyncManager::MergeCallback onMerged,
                                            SyncOptions options) {
  return std::shared_ptr<SyncManager>(
      new SyncManager(store, std::move(settings), std::move(onMerged), options));
}

// store and opts.clock are dereferenced here and must not be null; store is kept as a bare
// pointer, so it must outlive the manager. The HTTP client and the folder exchange get the address
// of cancel, through which the destructor reaches an exchange under way.
SyncManager::SyncManager(AuditStore* s, SyncSettings settings, MergeCallback merged,
                         SyncOptions opts)
    : store(s),
      outboxPath(JoinPath(s->Dir(), kOutboxFileName)),
      options(opts),
      onMerged(std::move(merged)),
      httpClient(std::make_unique<SyncHttpClient>(&cancel)),
      folder(std::make_unique<FolderExchange>(&cancel, JoinPath(s->Dir(), kFolderPositionsFileName),
                                              *opts.clock)),
      positions(std::make_unique<CloudPositions>(JoinPath(s->Dir(), kCloudPositionsFileName))) {
  MutexLock lock(mu);
  cfg = std::move(settings);
  status.Mode = cfg.Mode;
  status.State = "INITIALIZING";
  status.MachineName = store->MachineName();
  loadOutbox();
  refreshCountsLocked();
}

// cancel comes first so that a running exchange can break off, then Stop wakes the task from its
// wait. The join must be last: the task uses this object until run returns.
SyncManager::~SyncManager() {
  cancel = true;
  Stop();
  if (task.joinable()) task.join();
}

void SyncManager::loadOutbox() {
  auto scan = ScanOutboxFile(outboxPath, 0, SIZE_MAX);
  if (!scan.ok()) return;
  outboxCount = scan->count;
  // A last line without its line feed (cut by a crash) is mended now, so the
  // next record does not join it; lines past an over-long one are dropped.
  if (scan->stoppedAtLongLine) {
    auto head = ReadFileFrom(outboxPath, 0);
    if (head.ok()) {
      head->resize(static_cast<size_t>(scan->end));
      (void)RewriteFileAtomically(outboxPath, *head);
    }
  } else if (scan->lastLineUnterminated) {
    // Take a file of 130 bytes with wholeEnd 100. If the last 30 bytes are a whole record, a line
    // feed completes it; if not, the file is cut to 100. Past the size limit a torn tail gets a
    // line feed too, which avoids a large rewrite: it becomes a line of its own that readers skip.
    if (scan->lastLineDecoded || scan->wholeEnd > kOutboxRepairRewriteLimit) {
      (void)platform::AppendFileSynced(outboxPath, "\n");
    } else {
      auto head = ReadFileFrom(outboxPath, 0);
      if (head.ok()) {
        head->resize(static_cast<size_t>(scan->wholeEnd));
        (void)RewriteFileAtomically(outboxPath, *head);
      }
    }
  }
}

// Needs mu. When the append fails, text and count stay as they are for the next call.
bool SyncManager::flushUnwrittenLocked() {
  if (unwrittenCount == 0) return true;
  if (!platform::AppendFileSynced(outboxPath, unwritten).ok()) return false;
  outboxCount += unwrittenCount;
  unwritten.clear();
  unwrittenCount = 0;
  return true;
}

// Needs mu, so that no append falls between reading the rest and replacing the file. If a step
// fails, the count stays and the next exchange starts from the same records again.
void SyncManager::removeOutboxHeadLocked(uint64_t end, size_t records) {
  // Everything after end was appended during the exchange; it stays.
  auto rest = ReadFileFrom(outboxPath, end);
  if (!rest.ok()) return;
  tarvo::Status st =
      rest->empty() ? platform::RemoveFile(outboxPath) : RewriteFileAtomically(outboxPath, *rest);
  if (!st.ok()) return;
  // Limited because size_t would wrap: 5 records off a count of 3 gives 0.
  outboxCount -= std::min(records, outboxCount);
}

void SyncManager::refreshCountsLocked() {
  status.PendingOutbox = static_cast<int>(outboxCount + unwrittenCount);
  status.Machines = store->Machines();
  status.TotalEntries = static_cast<int>(store->EntryCount());
  status.TotalRuns = static_cast<int>(store->RunCount());
}

void SyncManager::Start() {
  MutexLock lock(mu);
  if (initialized || stopped) return;
  initialized = true;
  task = std::thread([this] { run(); });
}

void SyncManager::Stop() {
  {
    MutexLock lock(mu);
    stopped = true;
  }
  wake.NotifyAll();
}

void SyncManager::TriggerAsync() {
  {
    MutexLock lock(mu);
    // Dropping a trigger at the cap loses no records: the exchanges still pending read the outbox
    // as it stands then.
    if (triggers >= kMaxPendingTriggers) return;
    ++triggers;
  }
  wake.NotifyAll();
}

namespace {

// A station with no service address or folder set shares nothing, so it
// has no one to claim a meter from.
bool sharesSomething(const SyncSettings& s) {
  return !TrimSpace(s.Mode == SyncMode::kFolder ? s.Folder : s.URL).empty();
}

}  // namespace

// The settings are copied so that mu is free during network or share access, which would otherwise
// hold up queueing and Status. withPeers is set for refusals as well as grants, and stays false
// for a local grant.
Result<ClaimAnswer> SyncManager::ClaimMeter(const ClaimRequest& request) {
  SyncSettings settings;
  {
    MutexLock lock(mu);
    settings = cfg;
  }
  const bool folder = settings.Mode == SyncMode::kFolder && sharesSomething(settings);
  const bool cloud = settings.Mode == SyncMode::kCloud && sharesSomething(settings);
  if (!folder && !cloud) {
    ClaimAnswer local;
    local.granted = true;
    return local;
  }
  Result<ClaimAnswer> answer = folder ? ClaimInFolder(settings.Folder, request) : [&] {
    SyncHttpClient http(&cancel);
    return ClaimInCloud(http, settings, request);
  }();
  if (answer.ok()) answer->withPeers = true;
  return answer;
}

tarvo::Status SyncManager::ReleaseMeter(const std::string& key, const std::string& machine) {
  SyncSettings settings;
  {
    MutexLock lock(mu);
    settings = cfg;
  }
  if (settings.Mode == SyncMode::kFolder && sharesSomething(settings)) {
    return ReleaseInFolder(settings.Folder, key, machine);
  }
  if (settings.Mode == SyncMode::kCloud && sharesSomething(settings)) {
    SyncHttpClient http(&cancel);
    return ReleaseInCloud(http, settings, key, machine);
  }
  return tarvo::Status::OK();
}

// Queue the meter's records before calling this: SyncNow takes the releases and the outbox length
// under one lock, so those records are within the length it sends up to.
void SyncManager::ReleaseAfterSharing(const std::string& key, const std::string& machine) {
  {
    MutexLock lock(mu);
    releases.emplace_back(key, machine);
  }
  TriggerAsync();
}

int SyncManager::PendingTriggers() const {
  MutexLock lock(mu);
  return triggers;
}

void SyncManager::SetConfig(const SyncSettings& settings) {
  MutexLock lock(mu);
  cfg = settings;
  status.Mode = cfg.Mode;
}

void SyncManager::UpdateConfig(const SyncSettings& settings) {
  SetConfig(settings);
  TriggerAsync();
}

SyncStatus SyncManager::Status() const {
  MutexLock lock(mu);
  SyncStatus copy = status;
  copy.PendingOutbox = static_cast<int>(outboxCount + unwrittenCount);
  copy.Machines = store->Machines();
  copy.TotalEntries = static_cast<int>(store->EntryCount());
  copy.TotalRuns = static_cast<int>(store->RunCount());
  return copy;
}

void SyncManager::pushItem(const outboxItem& item) {
  std::string line = EncodeOutboxLine(item);
  {
    MutexLock lock(mu);
    // Lines that failed to reach the file go first, keeping the order.
    if (unwrittenCount == 0 || unwritten.size() + line.size() <= kMaxUnwrittenOutboxBytes) {
      // The bound applies while lines from failed writes are waiting; a line that arrives when
      // none wait is accepted at any length.
      unwritten += line;
      ++unwrittenCount;
    }
    (void)flushUnwrittenLocked();
    status.PendingOutbox = static_cast<int>(outboxCount + unwrittenCount);
  }
  TriggerAsync();
}

void SyncManager::QueueEntry(const AuditEntry& entry) { pushItem(outboxItem{"entry", entry, {}}); }

void SyncManager::QueueRun(const BatchRun& run) { pushItem(outboxItem{"run", {}, run}); }

void SyncManager::run() {
  auto next = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    {
      MutexLock lock(mu);
      if (!first) {
        // A wake-up alone proves nothing, so stopped and triggers are tested again; WaitUntil
        // returning false means next has come.
        while (!stopped && triggers == 0) {
          if (!wake.WaitUntil(mu, next)) break;  // the tick
        }
      }
      first = false;
      if (stopped) return;
      // One trigger pays for one exchange: with 3 pending, three run back to back. A tick takes
      // none.
      if (triggers > 0) --triggers;
    }
    next = std::chrono::steady_clock::now() + options.tick;
    (void)SyncNow();
  }
}

tarvo::Status SyncManager::SyncNow() {
  // Held to the end, onMerged included, so exchanges never overlap. It is taken before mu, and mu
  // is held just for the snapshot and the booking of results, which lets records be queued
  // meanwhile.
  MutexLock one(exchangeMu);
  SyncSettings settings;
  uint64_t limit = 0;
  size_t recordsBefore = 0;
  // Their records are in the outbox now: they go once it has been sent.
  std::vector<std::pair<std::string, std::string>> due;
  {
    MutexLock lock(mu);
    settings = cfg;
    status.Mode = settings.Mode;
    due.swap(releases);
    if (settings.Mode == SyncMode::kLocal) {
      status.State = "LOCAL_ONLY";
      status.LastError.clear();
      refreshCountsLocked();
      return Status::OK();  // nothing is claimed in local mode
    }
    (void)flushUnwrittenLocked();
    // Records are appended under mu, so the length now ends on a line feed;
    // only an exchange (holding exchangeMu) takes lines away.
    auto length = FileLength(outboxPath);
    // With an unknown length, 0 makes the scan take nothing, and the end > 0 test below keeps the
    // outbox untouched.
    limit = length.ok() ? *length : 0;
    recordsBefore = outboxCount;
    status.State = "SYNCING";
  }

  // Both exchanges send the outbox's first records: the cloud exchange
  // pushes them, the folder exchange appends them to this machine's files.
  // A folder exchange that rewrote those files whole has shared every record
  // of the store, so the whole outbox goes.
  bool cloudMode = settings.Mode != SyncMode::kFolder;
  uint64_t end = limit;
  size_t records = recordsBefore;
  bool more = false;
  int merged = 0;
  std::string warning;
  tarvo::Status st;
  // Past its bound the remote cache takes nothing more; the pushes still go.
  auto cache = platform::StatPath(store->RemotePath());
  bool full = cache && cache->Size > options.remoteCacheBound;
  auto batch = ScanOutboxFile(outboxPath, kOutboxBatch, kOutboxBatch, limit);
  if (!batch.ok()) {
    st = Status::Error("outbox: " + batch.message());
  } else {
    end = batch->end;
    records = batch->count;
    // A full batch with bytes left before limit calls for a further exchange; a batch that ends
    // exactly at limit does not.
    more = batch->count == kOutboxBatch && end < limit;
    if (cloudMode) {
      st = RunCloudExchange(*httpClient, settings, *store, batch->items, &merged, positions.get(),
                            *options.clock, &warning, !full);
    } else {
      st = folder->Run(settings, *store, batch->items, &merged, !full);
      warning = folder->Warning();
      if (folder->RewroteOwn()) {
        end = limit;
        records = recordsBefore;
        more = false;
      }
    }
  }
  bool sent = st.ok();
  // The exchange itself succeeded, so sent stays true and the outbox is still shortened, while the
  // status shows the full cache as an error. The shift turns bytes into MiB: 209715200 >> 20 is
  // 200.
  if (sent && full) {
    st = Status::Error(Format(kRemoteCacheFullFormat, static_cast<int64_t>(cache->Size >> 20),
                              static_cast<int64_t>(options.remoteCacheBound >> 20)));
  }
  {
    MutexLock lock(mu);
    if (sent && end > 0) removeOutboxHeadLocked(end, records);
    if (st.ok()) {
      status.State = "SYNCED";
      status.LastSyncAt = LocalClockTime(std::chrono::system_clock::now());
      status.LastError.clear();
    } else {
      status.State = "OFFLINE";
      status.LastError = st.message();
    }
    status.Warning = warning;
    refreshCountsLocked();
  }
  if (sent && more) TriggerAsync();
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& release : due) {
    // A claim is released only after its records have gone out. With a failed exchange or more
    // batches to come ReleaseMeter is not even called; when it fails, the pair is kept for the
    // next exchange. The loop runs without mu because ReleaseMeter locks it.
    if (!sent || more || !ReleaseMeter(release.first, release.second).ok()) {
      kept.push_back(std::move(release));
    }
  }
  if (!kept.empty()) {
    MutexLock lock(mu);
    releases.insert(releases.begin(), std::make_move_iterator(kept.begin()),
                    std::make_move_iterator(kept.end()));
  }
  // Records merged before a failure still change what is done here.
  if (merged > 0 && onMerged) onMerged(merged);
  return st;
}

}  // namespace tarvo
