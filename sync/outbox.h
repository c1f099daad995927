// The outbox file: one queued record per line, oldest first, rewritten whole
// through a temporary file so a crash leaves either the old or the new file.
#pragma once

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

// Replaces the file's content: the data goes to "<path>.tmp", is flushed to
// stable storage, then renamed over path.
Status RewriteFileAtomically(const std::string& path, std::string_view data);

}  // namespace tarvo
