// The outbox file: one queued record per line, oldest first. New records are
// appended; the file is rewritten whole, through a temporary file, only when
// records leave it or a damaged tail is cut off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "sync/sync_manager.h"

namespace tarvo {

// Decodes outbox lines. A line that is not an outboxItem, or that holds
// neither "entry" nor "run", is skipped; a line longer than kMaxJsonLine ends
// the reading (what came before is kept).
// A torn last line does not decode and is skipped with the rest.
std::vector<outboxItem> ParseOutbox(std::string_view data);
// The file's bytes for the items; items that cannot be encoded are left out.
std::string EncodeOutbox(const std::vector<outboxItem>& items);

// One line of the file, with its line feed.
std::string EncodeOutboxLine(const outboxItem& item);

// What a reading of the outbox file found. Reading stops after maxItems
// records, at a line longer than kMaxJsonLine, or at the end of the file.
struct OutboxScan {
  std::vector<outboxItem> items;  // the first records read, at most keepItems
  size_t count = 0;               // records in the lines read
  uint64_t end = 0;               // offset just past the last line read
  uint64_t wholeEnd = 0;          // offset just past the last line feed read
  uint64_t size = 0;              // the file's length
  bool stoppedAtLongLine = false;
  bool lastLineUnterminated = false;  // the last line read has no line feed
  bool lastLineDecoded = false;       // ... and holds a whole record
};
// Reads the file's first limit bytes from its start in blocks; a missing file
// reads as empty.
Result<OutboxScan> ScanOutboxFile(const std::string& path, size_t keepItems, size_t maxItems,
                                  uint64_t limit = UINT64_MAX);
// The file's bytes from offset from to its end.
Result<std::string> ReadFileFrom(const std::string& path, uint64_t from);
// The file's length; 0 when it is missing.
Result<uint64_t> FileLength(const std::string& path);

// Replaces the file's content: the data goes to "<path>.tmp", is flushed to
// stable storage, then renamed over path.
Status RewriteFileAtomically(const std::string& path, std::string_view data);

}  // namespace tarvo
