// tarvo-syncd's three requests over a record store: push entries, push
// runs, pull. Every request names its workspace and key in the headers
// "X-Tarvo-Workspace" and "X-Tarvo-Key"; a missing workspace or a key that
// does not match answers 401 with a short text.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/syncd/record_store.h"

namespace tarvo::syncd {

// Limits: the largest push body, the records of one push, and the page
// size when "limit" is absent or larger.
inline constexpr size_t kMaxPushBody = 8u << 20;
inline constexpr size_t kMaxPushRecords = 5000;
inline constexpr int kMaxPageRecords = 2000;

// Registers the routes on server. store must outlive the server. log gets
// one line per request: method, path, workspace, status (never the key).
void InstallSyncService(httplib::Server& server, RecordStore& store,
                        const std::function<void(const std::string&)>& log);

}  // namespace tarvo::syncd
