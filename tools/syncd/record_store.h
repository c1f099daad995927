// Where tarvo-syncd keeps its workspaces and records: one interface, kept in
// SQLite (one file) or PostgreSQL (a shared server).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace tarvo::syncd {

// A workspace's key as stored: a random salt and SHA-256 of salt and key,
// both in hexadecimal. The key itself is never stored.
struct KeyHash {
  std::string salt;
  std::string hash;
};
KeyHash HashWorkspaceKey(const std::string& key);
// Hashes key with the stored salt and compares in constant time.
bool KeyMatches(const KeyHash& stored, const std::string& key);

// A workspace's keys: the current one, and during a change-over the one
// before it, accepted until oldUntil (milliseconds since the epoch, by the
// service's clock).
struct WorkspaceKeys {
  KeyHash key;
  std::optional<KeyHash> oldKey;
  int64_t oldUntil = 0;
};

// One stored record: kind "entry" or "run", its ID and compact JSON, and its
// position in the workspace (set by Pull).
struct StoredRecord {
  std::string kind;
  std::string id;
  std::string json;
  int64_t seq = 0;
};

struct RecordPage {
  std::vector<StoredRecord> records;  // in the order they were first stored
  int64_t next = 0;                   // the "since" of the following page
  // With no record after since: the workspace's highest position (0 when
  // it holds none), so that a reader ahead of it (a store restored or
  // replaced) can tell.
  std::optional<int64_t> last;
};

// A station's claim on one meter key while it keys the meter. Times are
// milliseconds since the epoch by the service's clock.
struct MeterClaim {
  std::string key;
  std::string machine;
  std::string operatorName;
  std::string run;
  int64_t since = 0;
  int64_t expires = 0;
};

struct ClaimOutcome {
  bool granted = false;
  MeterClaim holder;  // the claim as stored after the request
};

// Thread-safe; every operation is one transaction. Positions are safe to
// follow: once Pull has handed out a position, no record below it is stored
// later, however pushes overlap.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // "sqlite" or "postgres".
  virtual const char* Kind() const = 0;
  // Creates the workspace or replaces its key. With oldUntil above 0 the
  // key it replaces stays accepted until then; otherwise only the new key is.
  virtual Status SetWorkspace(const std::string& name, const KeyHash& key,
                              int64_t oldUntil = 0) = 0;
  // nullopt for an unknown workspace.
  virtual Result<std::optional<WorkspaceKeys>> Workspace(const std::string& name) = 0;
  // Stores the records not held yet (by workspace, kind and ID); returns
  // how many were new.
  virtual Result<int> Put(const std::string& workspace,
                          const std::vector<StoredRecord>& records) = 0;
  // Records stored after position since, at most limit of them.
  virtual Result<RecordPage> Pull(const std::string& workspace, int64_t since, int limit) = 0;
  // Takes the claim on want.key until now + ttlMs, or renews it when the
  // same machine holds it (since is kept within one run). A claim of another
  // machine stays as it is, live or past its expiry, and is returned; of two
  // claims at once exactly one is granted.
  virtual Result<ClaimOutcome> Claim(const std::string& workspace, const MeterClaim& want,
                                     int64_t now, int64_t ttlMs) = 0;
  // Removes the claim on key when machine holds it, or whoever holds it
  // when machine is empty; returns whether one was removed.
  virtual Result<bool> ReleaseClaim(const std::string& workspace, const std::string& key,
                                    const std::string& machine) = 0;
  // Whether the store answers at all (for the health request).
  virtual Status Ping() = 0;
};

// path is the database file, created when missing.
Result<std::unique_ptr<RecordStore>> OpenSqliteStore(const std::string& path);
// A consistent copy of the SQLite store at path, made while the service may
// be running, written to target (which must not exist yet).
Status BackupSqliteStore(const std::string& path, const std::string& target);
// url is a libpq connection string or postgresql:// URL.
Result<std::unique_ptr<RecordStore>> OpenPostgresStore(const std::string& url);

}  // namespace tarvo::syncd
