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

// One stored record: kind "entry" or "run", its ID and compact JSON.
struct StoredRecord {
  std::string kind;
  std::string id;
  std::string json;
};

struct RecordPage {
  std::vector<StoredRecord> records;  // in the order they were first stored
  int64_t next = 0;                   // the "since" of the following page
};

// Thread-safe; every operation is one transaction.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Creates the workspace or replaces its key.
  virtual Status SetWorkspace(const std::string& name, const KeyHash& key) = 0;
  // nullopt for an unknown workspace.
  virtual Result<std::optional<KeyHash>> Workspace(const std::string& name) = 0;
  // Stores the records not held yet (by workspace, kind and ID); returns
  // how many were new.
  virtual Result<int> Put(const std::string& workspace,
                          const std::vector<StoredRecord>& records) = 0;
  // Records stored after position since, at most limit of them.
  virtual Result<RecordPage> Pull(const std::string& workspace, int64_t since, int limit) = 0;
};

// path is the database file, created when missing.
Result<std::unique_ptr<RecordStore>> OpenSqliteStore(const std::string& path);
// url is a libpq connection string or postgresql:// URL.
Result<std::unique_ptr<RecordStore>> OpenPostgresStore(const std::string& url);

}  // namespace tarvo::syncd
