// The sync manager: the outbox of audit records not yet shared, the
// background exchange with the other workstations, and the status the page
// shows.
//
// Lock order of the application: the AppState mutex, then SyncManager::mu,
// then the audit store's. The manager never holds mu during network or
// folder work, while the store merges, or while the merge callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit/audit_record.h"
#include "audit/audit_store.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/status.h"
#include "records/modes.h"
#include "sync/sync_status.h"

namespace tarvo {

// Outbox file name inside the audit store's folder.
inline constexpr char kOutboxFileName[] = "tarvo_sync_outbox.jsonl";
// Where the station stopped reading each sync service, and each peer file
// of the shared folder; in the audit store's folder.
inline constexpr char kCloudPositionsFileName[] = "tarvo_sync_positions.json";
inline constexpr char kFolderPositionsFileName[] = "tarvo_sync_folder_positions.json";
// The remote cache's bound (see SyncOptions).
inline constexpr uint64_t kMaxRemoteCacheBytes = 2ull << 30;
// The exchange's error while the remote cache is past its bound, with its
// size and the bound in MiB.
inline constexpr char kRemoteCacheFullFormat[] =
    "remote cache is %d MiB, past its bound of %d MiB: records of other stations are not taken "
    "until it is made smaller (none were dropped); this machine's records are still sent";
// Pending exchange requests kept; further requests are dropped.
inline constexpr int kMaxPendingTriggers = 4;
// Records one cloud exchange reads from the outbox file and pushes; a longer
// outbox is sent by the exchanges that follow.
inline constexpr size_t kOutboxBatch = 5000;
// Encoded records held in memory while the outbox file cannot be appended
// to; written ahead of the next record. Records beyond it are not queued.
inline constexpr size_t kMaxUnwrittenOutboxBytes = 4u << 20;
// A torn last line in a file up to this size is cut off by a rewrite; a
// larger file gets a line feed after it instead, so it reads as one damaged
// line.
inline constexpr uint64_t kOutboxRepairRewriteLimit = 16u << 20;

// The settings the exchange uses, already cleaned by the application.
struct SyncSettings {
  SyncMode Mode = SyncMode::kCloud;
  std::string URL;
  std::string Workspace;
  std::string Key;  // the workspace's shared key; never logged or shown
  std::string Folder;
  std::string CAFile{};  // PEM certificates trusted besides the system's
  // The stored key could not be read: the cloud exchange sends nothing and
  // fails with this text.
  std::string KeyUnreadable{};

  bool operator==(const SyncSettings&) const = default;
};

// One queued record: Kind "entry" with Entry, or "run" with Run.
struct outboxItem {
  std::string Kind;
  std::optional<AuditEntry> Entry;
  std::optional<BatchRun> Run;
};
Json outboxItemToJson(const outboxItem& item);
// nullopt for anything but an object holding a decodable "entry" or "run".
std::optional<outboxItem> outboxItemFromJson(const Json& j);

// Timing of the background task; tests shorten the tick. The clock decides
// when everything is read again.
struct SyncOptions {
  std::chrono::milliseconds tick{30000};
  Clock* clock = &Clock::Real();
  // Past this size of the store's remote cache file, exchanges stop taking
  // peer records (they still send this machine's) and say why; nothing is
  // dropped to make room.
  uint64_t remoteCacheBound = kMaxRemoteCacheBytes;
};

class SyncHttpClient;
class FolderExchange;
struct ClaimRequest;
struct ClaimAnswer;
class CloudPositions;

class SyncManager {
 public:
  using MergeCallback = std::function<void(int merged)>;

  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;
  // Stops the background task and waits for it; an exchange in progress is
  // cancelled at its next transfer or file.
  ~SyncManager();

  // Starts the background task once (a first exchange at once, then one per
  // tick or trigger); later calls do nothing.
  void Start() EXCLUDES(mu);
  // Asks the background task to end; safe to call more than once. Does not
  // wait for it.
  void Stop() EXCLUDES(mu);
  // Asks for an exchange without waiting; dropped when kMaxPendingTriggers
  // requests are already pending.
  void TriggerAsync() EXCLUDES(mu);
  // Takes new settings and asks for an exchange.
  void UpdateConfig(const SyncSettings& settings) EXCLUDES(mu);
  // Takes new settings without asking for an exchange, for a caller that
  // runs SyncNow itself next.
  void SetConfig(const SyncSettings& settings) EXCLUDES(mu);
  // A copy of the status with fresh counts.
  SyncStatus Status() const EXCLUDES(mu);

  // Appends the record to the outbox file (synced) and asks for an
  // exchange. Costs the same however long the outbox is; never waits for an
  // exchange or the network. Callers may hold the AppState mutex.
  void QueueEntry(const AuditEntry& entry) EXCLUDES(mu);
  void QueueRun(const BatchRun& run) EXCLUDES(mu);

  // Runs one exchange now and returns its error. Exchanges never overlap: a
  // second caller waits until the first has finished. Must not be called
  // with the AppState mutex held (the merge callback takes it).
  tarvo::Status SyncNow() EXCLUDES(mu, exchangeMu);

  // Claims a meter through the present mode's service or folder; "local"
  // mode, and a mode without its URL or folder set, claims nothing and
  // grants at once. Takes no lock during the
  // request; may run beside an exchange.
  Result<ClaimAnswer> ClaimMeter(const ClaimRequest& request) EXCLUDES(mu);
  // Releases this machine's claim (any holder's with machine empty).
  tarvo::Status ReleaseMeter(const std::string& key, const std::string& machine) EXCLUDES(mu);
  // Releases machine's claim on key once the records queued before this
  // call have been shared: after the next exchange that sends the whole
  // outbox as it stood when it began. Asks for an exchange and never waits;
  // while the records cannot be sent, or the release fails, the claim is
  // kept and asked for again after each exchange (it runs out meanwhile).
  void ReleaseAfterSharing(const std::string& key, const std::string& machine) EXCLUDES(mu);

  // Pending trigger requests (for tests and diagnostics).
  int PendingTriggers() const EXCLUDES(mu);
  const std::string& OutboxPath() const { return outboxPath; }

 private:
  friend std::shared_ptr<SyncManager> NewSyncManager(AuditStore* store, SyncSettings settings,
                                                     MergeCallback onMerged, SyncOptions options);
  SyncManager(AuditStore* store, SyncSettings settings, MergeCallback onMerged,
              SyncOptions options);

  void loadOutbox() REQUIRES(mu);
  bool flushUnwrittenLocked() REQUIRES(mu);
  void removeOutboxHeadLocked(uint64_t end, size_t records) REQUIRES(mu);
  void refreshCountsLocked() REQUIRES(mu);
  void run() EXCLUDES(mu, exchangeMu);
  void pushItem(const outboxItem& item) EXCLUDES(mu);

  AuditStore* const store;
  const std::string outboxPath;
  const SyncOptions options;
  const MergeCallback onMerged;

  Mutex exchangeMu ACQUIRED_BEFORE(mu);  // one exchange at a time
  std::unique_ptr<SyncHttpClient> httpClient PT_GUARDED_BY(exchangeMu);
  std::unique_ptr<FolderExchange> folder PT_GUARDED_BY(exchangeMu);
  std::unique_ptr<CloudPositions> positions PT_GUARDED_BY(exchangeMu);

  mutable Mutex mu;
  // The outbox lives in its file; memory holds its record count and the
  // lines that could not be appended yet.
  size_t outboxCount GUARDED_BY(mu) = 0;
  std::string unwritten GUARDED_BY(mu);
  size_t unwrittenCount GUARDED_BY(mu) = 0;
  SyncSettings cfg GUARDED_BY(mu);
  SyncStatus status GUARDED_BY(mu);
  int triggers GUARDED_BY(mu) = 0;
  // Claims to release once an exchange has shared the outbox: key, machine.
  std::vector<std::pair<std::string, std::string>> releases GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  bool initialized GUARDED_BY(mu) = false;
  CondVar wake;  // signalled on trigger and stop

  std::atomic<bool> cancel{false};  // read by transfers and file loops
  std::thread task GUARDED_BY(mu);  // started once by Start, joined by the destructor
};

// Creates the manager with its outbox loaded from the store's folder; starts
// nothing. store must outlive the manager. onMerged may be empty.
std::shared_ptr<SyncManager> NewSyncManager(AuditStore* store, SyncSettings settings,
                                            SyncManager::MergeCallback onMerged = {},
                                            SyncOptions options = {});

// The shared-folder file tag of a machine name: runs of characters other than
// letters, digits, "_" and "-" become one "_"; "WORKSTATION" when empty.
std::string SyncFileTag(std::string_view machineName);

}  // namespace tarvo
