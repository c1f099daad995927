// The cloud exchange: pushes to and pulls from the sync service over HTTPS
// (plain HTTP to a loopback address only), and the pull answer's format.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_record.h"
#include "base/clock.h"
#include "base/status.h"
#include "platform/curl_trust.h"
#include "sync/sync_manager.h"

namespace tarvo {

// Limits of one request and of the answers read.
inline constexpr long kSyncRequestTimeoutMs = 10000;
inline constexpr size_t kMaxPullAnswer = 16u << 20;
inline constexpr size_t kMaxPushAnswer = 64u << 10;
// The pull's page size, and the most pages one exchange asks for.
inline constexpr int kPullLimit = 2000;
inline constexpr int kMaxPullPages = 1000;

// The base URL of the service: trimmed, trailing "/" removed. Fails with
// "sync URL is blank", or "sync URL must use https" for anything but
// https:// and http:// to a loopback address (the key would travel in the
// clear).
Result<std::string> CloudBaseURL(std::string_view syncUrl);

// Everything is read again from the start when the last whole read is this
// old, even from a service whose position is kept.
inline constexpr int64_t kFullPullEveryMs = 3600 * 1000;

// One page of the pull answer. next is where the following page starts,
// when the service says; more, when it says whether another page follows;
// safeNext, when it declares that no record is ever stored below a position
// it handed out, so that next can be kept for later exchanges.
struct PullPage {
  std::vector<AuditEntry> entries;
  std::vector<BatchRun> runs;
  std::optional<int64_t> next;
  std::optional<bool> more;
  bool safeNext = false;
  // On a page with nothing after since: the service's highest position.
  std::optional<int64_t> last;
};
// Decodes a pull answer of status below 400: "invalid cloud sync JSON: %w"
// when it is not an object with lists of records, "cloud sync error: %s"
// when "ok" is not true. Records that do not decode fail the whole answer.
Result<PullPage> ParsePullAnswer(std::string_view body);

// The service's reason for a refusal in plain words: the "error" text of a
// JSON answer, the first line of a text answer, or what the status means
// when the answer says nothing useful (an empty answer, a web page).
std::string ServiceReason(long status, std::string_view body);

// Where this station stopped reading each service, per base URL and
// workspace, kept in a small JSON file in the audit store's folder. A
// missing or damaged file knows no position (everything is read again).
// Not thread-safe; the manager runs one exchange at a time.
class CloudPositions {
 public:
  struct Position {
    int64_t next = 0;        // the "since" of the next pull
    int64_t fullReadAt = 0;  // when everything was last read, ms since the epoch
  };
  explicit CloudPositions(std::string path);
  std::optional<Position> Get(const std::string& base, const std::string& workspace) const;
  // Sets or (with nullopt) forgets a position and rewrites the file.
  Status Put(const std::string& base, const std::string& workspace,
             std::optional<Position> position);

 private:
  const std::string path_;
  std::map<std::pair<std::string, std::string>, Position> positions_;
};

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
  // POST of JSON. An error means no answer arrived (its text is libcurl's);
  // a cancelled transfer is of kind kCancelled. With failOverLimit, an answer
  // longer than maxBody is an error of kind kTooLarge; otherwise the rest is
  // dropped.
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
//
// With positions, a service that declares a safe "next" is pulled from
// where the last exchange stopped, and everything is read again the first
// time and once kFullPullEveryMs has passed by clock; any other service is
// read from the start every time, and so is a service whose highest
// position is below the kept one (restored or replaced). This machine's recent records (when the
// outbox holds none of a kind) are sent with the whole readings only. *warning (when given) is set
// to what the service refused of the pushes, or cleared. Without pull only the pushes are made.
Status RunCloudExchange(SyncHttpClient& http, const SyncSettings& settings, AuditStore& store,
                        const std::vector<outboxItem>& outbox, int* merged,
                        CloudPositions* positions = nullptr, Clock& clock = Clock::Real(),
                        std::string* warning = nullptr, bool pull = true);

}  // namespace tarvo
