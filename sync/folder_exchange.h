// The folder exchange: this machine's two files in the shared folder, and
// the peers' files read back into the audit store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "audit/audit_store.h"
#include "audit/line_reader.h"
#include "base/status.h"
#include "sync/sync_manager.h"

namespace tarvo {

// Records handed to the store per merge while a file is read.
inline constexpr size_t kFolderMergeBatch = 5000;

// Decodes JSON lines of one shared-folder file into the batches given to
// emit: lines that are not a record of the kind, or whose "id" is empty, are
// skipped, and so are entries without a "key" (the store would drop them on
// reload). Feed takes the file in pieces of any size; a line longer than
// kMaxJsonLine ends the file (Feed then returns false).
class FolderFileReader {
 public:
  FolderFileReader(bool runs,
                   std::function<void(std::vector<AuditEntry>*, std::vector<BatchRun>*)> emit);
  bool Feed(std::string_view bytes);
  // The last line, even without its line feed, and the last batch.
  void Finish();

 private:
  void line(std::string_view text);
  void flush();

  const bool runs_;
  std::function<void(std::vector<AuditEntry>*, std::vector<BatchRun>*)> emit_;
  LineReader lines_;
  std::vector<AuditEntry> entries_;
  std::vector<BatchRun> batchRuns_;
};

// Holds what the last exchange saw of each file, so a file that did not
// change (same size and modification time) is not read again: its records
// are in the store already. Not thread-safe; the manager runs one exchange
// at a time.
class FolderExchange {
 public:
  explicit FolderExchange(const std::atomic<bool>* cancel) : cancel_(cancel) {}

  // Writes this machine's files (when its records changed), reads the
  // changed files and merges them into the store. *merged counts the records
  // new to the store, also when the exchange failed later.
  Status Run(const SyncSettings& settings, AuditStore& store, int* merged);

  // Files read by the last Run (for tests and the benchmark).
  int FilesRead() const { return filesRead_; }

 private:
  struct stamp {
    uint64_t size = 0;
    int64_t modified = 0;
    bool operator==(const stamp&) const = default;
  };
  Status writeOwn(const std::string& folder, AuditStore& store);
  Status readFile(const std::string& path, bool runs, AuditStore& store, int* merged);

  const std::atomic<bool>* cancel_;
  std::string folder_;
  std::map<std::string, stamp> seen_;  // by file name; one per file in the folder
  size_t storeEntries_ = SIZE_MAX;     // the store's counts when the own files were written
  size_t storeRuns_ = SIZE_MAX;
  int filesRead_ = 0;
};

}  // namespace tarvo
