// The folder exchange: this machine's two files in the shared folder, and
// the peers' files read back into the audit store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_store.h"
#include "audit/line_reader.h"
#include "base/clock.h"
#include "base/status.h"
#include "sync/sync_manager.h"

namespace tarvo {

// Records handed to the store per merge while a file is read.
inline constexpr size_t kFolderMergeBatch = 5000;
// Every file is read whole again when the last whole reading is this old.
inline constexpr int64_t kFullFolderReadEveryMs = 3600 * 1000;
// Bytes before a read position that must still be there for reading to go
// on from it: the last line read, or its end when it is longer.
inline constexpr size_t kFolderCheckBytes = 4096;

// Decodes JSON lines of one shared-folder file into the batches given to
// emit: lines that are not a record of the kind, or whose "id" is empty, are
// skipped, and so are entries without a "key" (the store would drop them on
// reload). A line longer than kMaxJsonLine is skipped and counted, and the
// lines after it are read. Feed takes the file in pieces of any size.
class FolderFileReader {
 public:
  FolderFileReader(bool runs,
                   std::function<void(std::vector<AuditEntry>*, std::vector<BatchRun>*)> emit);
  bool Feed(std::string_view bytes);
  // The last line, even without its line feed, and the last batch.
  void Finish();
  int LongLines() const { return longLines_; }

 private:
  void line(std::string_view text);
  void flush();

  const bool runs_;
  std::function<void(std::vector<AuditEntry>*, std::vector<BatchRun>*)> emit_;
  LineReader lines_;
  std::vector<AuditEntry> entries_;
  std::vector<BatchRun> batchRuns_;
  int longLines_ = 0;
};

// Where the last exchange stopped in each file of the folder, kept in a file
// of its own (positionsPath, beside the audit store) so that a restart does
// not read everything again. This machine's own files are appended to; a
// peer's file is read on from where the last reading stopped when the bytes
// before that place are unchanged, else whole. Not thread-safe; the manager
// runs one exchange at a time.
class FolderExchange {
 public:
  // An empty positionsPath keeps the positions in memory only.
  explicit FolderExchange(const std::atomic<bool>* cancel, std::string positionsPath = {},
                          Clock& clock = Clock::Real());

  // Writes this machine's new records (the outbox's, appended; or all of
  // them, rewritten, when the file is not as this machine left it), reads
  // what is new in the folder's files and merges it into the store. *merged
  // counts the records new to the store, also when the exchange failed
  // later. A file that cannot be read, a failed merge and a failed write of
  // an own file fail the exchange, after the other files were read.
  // Without readPeers only this machine's files are written. Once *cancel
  // is set the exchange stops with "cancelled", of kind kCancelled.
  Status Run(const SyncSettings& settings, AuditStore& store, const std::vector<outboxItem>& outbox,
             int* merged, bool readPeers = true);
  Status Run(const SyncSettings& settings, AuditStore& store, int* merged) {
    return Run(settings, store, {}, merged);
  }

  // Of the last Run: files read, bytes read from them, whether an own file
  // was rewritten whole (it then holds every record of the outbox), and what
  // was skipped (empty when nothing).
  int FilesRead() const { return filesRead_; }
  uint64_t BytesRead() const { return bytesRead_; }
  bool RewroteOwn() const { return rewroteOwn_; }
  const std::string& Warning() const { return warning_; }

  // Where a file's reading stands: bytes read up to the end of its last
  // whole line, and a check of the bytes before that place.
  struct Position {
    uint64_t offset = 0;
    uint64_t size = 0;  // the file's size and time when it was read
    int64_t modified = 0;
    uint64_t checkLength = 0;
    uint64_t check = 0;
    uint64_t records = 0;  // own files: the records written to it
    bool operator==(const Position&) const = default;
  };

 private:
  Status writeOwn(const std::string& folder, AuditStore& store,
                  const std::vector<outboxItem>& outbox);
  Status writeOwnFile(const std::string& folder, const std::string& name, AuditStore& store,
                      bool runs, const std::vector<std::string>& lines);
  Status readFile(const std::string& path, uint64_t size, int64_t modified, bool runs,
                  bool fromStart, AuditStore& store, int* merged, Position* at, int* longLines);
  void load();
  void save();

  const std::atomic<bool>* cancel_;
  const std::string positionsPath_;
  Clock& clock_;
  std::string folder_;
  int64_t fullReadAt_ = 0;
  std::map<std::string, Position> peers_;  // by file name, own files included
  std::map<std::string, Position> own_;    // this machine's files, as last written
  std::string saved_;                      // the positions file as last written
  int filesRead_ = 0;
  uint64_t bytesRead_ = 0;
  bool rewroteOwn_ = false;
  std::string warning_;
};

}  // namespace tarvo
