// The sync manager: outbox, background task, one exchange at a time.
#include "sync/sync_manager.h"

#include "base/files.h"
#include "base/text.h"
#include "platform/files.h"
#include "sync/cloud_exchange.h"
#include "sync/folder_exchange.h"
#include "sync/outbox.h"

namespace tarvo {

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

SyncManager::SyncManager(AuditStore* s, SyncSettings settings, MergeCallback merged,
                         SyncOptions opts)
    : store(s),
      outboxPath(JoinPath(s->Dir(), kOutboxFileName)),
      options(opts),
      onMerged(std::move(merged)),
      httpClient(std::make_unique<SyncHttpClient>(&cancel)),
      folder(std::make_unique<FolderExchange>(&cancel)) {
  MutexLock lock(mu);
  cfg = std::move(settings);
  status.Mode = cfg.Mode;
  status.State = "INITIALIZING";
  status.MachineName = store->MachineName();
  loadOutbox();
  refreshCountsLocked();
}

SyncManager::~SyncManager() {
  cancel = true;
  Stop();
  if (task.joinable()) task.join();
}

void SyncManager::loadOutbox() {
  auto data = platform::ReadFileBytes(outboxPath);
  if (!data.ok()) return;
  outbox = ParseOutbox(*data);
}

void SyncManager::rewriteOutboxLocked() {
  // Small (emptied by every successful exchange), so written under the lock
  // to keep the file in the order of the list.
  if (outbox.empty()) {
    std::remove(outboxPath.c_str());
    return;
  }
  (void)RewriteFileAtomically(outboxPath, EncodeOutbox(outbox));
}

void SyncManager::refreshCountsLocked() {
  status.PendingOutbox = static_cast<int>(outbox.size());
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
    if (triggers >= kMaxPendingTriggers) return;
    ++triggers;
  }
  wake.NotifyAll();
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
  copy.PendingOutbox = static_cast<int>(outbox.size());
  copy.Machines = store->Machines();
  copy.TotalEntries = static_cast<int>(store->EntryCount());
  copy.TotalRuns = static_cast<int>(store->RunCount());
  return copy;
}

void SyncManager::pushItem(outboxItem item) {
  {
    MutexLock lock(mu);
    outbox.push_back(std::move(item));
    rewriteOutboxLocked();
    status.PendingOutbox = static_cast<int>(outbox.size());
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
        while (!stopped && triggers == 0) {
          if (!wake.WaitUntil(mu, next)) break;  // the tick
        }
      }
      first = false;
      if (stopped) return;
      if (triggers > 0) --triggers;
    }
    next = std::chrono::steady_clock::now() + options.tick;
    (void)SyncNow();
  }
}

tarvo::Status SyncManager::SyncNow() {
  MutexLock one(exchangeMu);
  SyncSettings settings;
  std::vector<outboxItem> snapshot;
  {
    MutexLock lock(mu);
    settings = cfg;
    snapshot = outbox;
    status.Mode = settings.Mode;
    if (settings.Mode == "local") {
      status.State = "LOCAL_ONLY";
      status.LastError.clear();
      refreshCountsLocked();
      return Status::OK();
    }
    status.State = "SYNCING";
  }

  int merged = 0;
  tarvo::Status st = settings.Mode == "folder"
                         ? folder->Run(settings, *store, &merged)
                         : RunCloudExchange(*httpClient, settings, *store, snapshot, &merged);
  {
    MutexLock lock(mu);
    if (st.ok()) {
      size_t n = snapshot.size();
      if (n > 0 && outbox.size() >= n) {
        outbox.erase(outbox.begin(), outbox.begin() + static_cast<ptrdiff_t>(n));
        rewriteOutboxLocked();
      }
      status.State = "SYNCED";
      status.LastSyncAt = LocalClockTime(std::chrono::system_clock::now());
      status.LastError.clear();
    } else {
      status.State = "OFFLINE";
      status.LastError = st.message();
    }
    refreshCountsLocked();
  }
  // Records merged before a failure still change what is done here.
  if (merged > 0 && onMerged) onMerged(merged);
  return st;
}

}  // namespace tarvo
