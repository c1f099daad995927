// The cloud exchange: pushes to and pulls from the sync service over HTTPS
// (plain HTTP to a loopback address only), and the pull answer's format.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_record.h"
#include "base/status.h"
#include "platform/curl_trust.h"
#include "sync/sync_manager.h"

namespace tarvo {

// Limits of one request and of the answers read.
inline constexpr long kSyncRequestTimeoutMs = 10000;
inline constexpr size_t kMaxPullAnswer = 16u << 20;
inline constexpr size_t kMaxPushAnswer = 512;
// The pull's page size, and the most pages one exchange asks for.
inline constexpr int kPullLimit = 2000;
inline constexpr int kMaxPullPages = 1000;

// The base URL of the service: trimmed, trailing "/" removed. Fails with
// "sync URL is blank", or "sync URL must use https" for anything but
// https:// and http:// to a loopback address (the key would travel in the
// clear).
Result<std::string> CloudBaseURL(std::string_view syncUrl);

// One page of the pull answer. next is where the following page starts,
// when the service says.
struct PullPage {
  std::vector<AuditEntry> entries;
  std::vector<BatchRun> runs;
  std::optional<int64_t> next;
};
// Decodes a pull answer of status below 400: "invalid cloud sync JSON: %w"
// when it is not an object with lists of records, "cloud sync error: %s"
// when "ok" is not true. Records that do not decode fail the whole answer.
Result<PullPage> ParsePullAnswer(std::string_view body);

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most the limit given
};

// The manager's HTTP client on libcurl: one request at a time, 10 s each,
// certificates verified, redirects not followed. A set cancel flag aborts a
// transfer in progress.
class SyncHttpClient {
 public:
  explicit SyncHttpClient(const std::atomic<bool>* cancel);
  ~SyncHttpClient();
  SyncHttpClient(const SyncHttpClient&) = delete;
  SyncHttpClient& operator=(const SyncHttpClient&) = delete;

  // Sends the workspace headers with every request; body non-null makes it a
  // POST of JSON. An error means no answer arrived (its text is libcurl's).
  // With failOverLimit, an answer longer than maxBody is an error; otherwise
  // the rest is dropped.
  Result<HttpAnswer> Send(const std::string& url, const SyncSettings& settings,
                          const std::string* body, size_t maxBody, bool failOverLimit);

 private:
  void* curl_;
  const std::atomic<bool>* cancel_;
  platform::CurlTrust trust_;
  std::string caFile_;  // the trust the kept connection was made with
};

// The whole cloud exchange: pushes the outbox (or this machine's recent
// records when it holds none of a kind), then pulls page by page, merging
// each page into the store. *merged is the number of records new to the
// store, also when a later page failed.
Status RunCloudExchange(SyncHttpClient& http, const SyncSettings& settings, AuditStore& store,
                        const std::vector<outboxItem>& outbox, int* merged);

}  // namespace tarvo
