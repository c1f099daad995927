// tarvo-syncd's requests over a record store: push entries, push runs,
// pull, claim and release a meter, and a health request. Every sync request names its workspace and
// key in the headers "X-Tarvo-Workspace" and "X-Tarvo-Key"; a missing or unknown workspace and a
// key that does not match answer 401 with a short text saying which.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "tools/syncd/record_store.h"

namespace tarvo::syncd {

// Limits: the largest push body, the records of one push, the page size
// when "limit" is absent or larger, the largest record stored, and the
// bytes of records in one pull page (a page holds at least one record).
inline constexpr size_t kMaxPushBody = 8u << 20;
inline constexpr size_t kMaxPushRecords = 5000;
inline constexpr int kMaxPageRecords = 2000;
inline constexpr size_t kMaxRecordBytes = 64u << 10;
inline constexpr size_t kMaxPageBytes = 4u << 20;

// How long a claim lasts when the station names no time, and the bounds
// of the time it may name.
inline constexpr int64_t kDefaultClaimTtlMs = 120000;
inline constexpr int64_t kMinClaimTtlMs = 1000;
inline constexpr int64_t kMaxClaimTtlMs = 3600000;

// Registers the routes on server. store and clock must outlive the server;
// the clock judges how long an old key stays accepted and stamps the log.
// log gets one line per request: time, client address, method, path,
// workspace, status (never the key).
void InstallSyncService(httplib::Server& server, RecordStore& store,
                        const std::function<void(const std::string&)>& log,
                        Clock& clock = Clock::Real());

}  // namespace tarvo::syncd
