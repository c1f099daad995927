// The cloud exchange on libcurl.
#include "sync/cloud_exchange.h"

#include <curl/curl.h>

#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "platform/curl_trust.h"

namespace tarvo {

namespace {

constexpr size_t kMaxPushedEntries = 200;
constexpr size_t kMaxPushedRuns = 50;

bool isLoopbackHost(std::string_view host) {
  if (EqualsIgnoreCase(host, "localhost") || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal, four parts.
  if (!StartsWith(host, "127.")) return false;
  int parts = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

std::string urlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return std::string();
  std::string out(v);
  curl_free(v);
  return out;
}

}  // namespace

Result<std::string> CloudBaseURL(std::string_view syncUrl) {
  std::string base(TrimSpace(syncUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error("sync URL is blank");
  CURLU* u = curl_url();
  // No scheme guessing: a URL without one is refused like plain http.
  bool parsed = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  std::string scheme = parsed ? AsciiLower(urlPart(u, CURLUPART_SCHEME)) : std::string();
  std::string host = parsed ? urlPart(u, CURLUPART_HOST) : std::string();
  curl_url_cleanup(u);
  if (scheme == "https" && !host.empty()) return base;
  if (scheme == "http" && isLoopbackHost(host)) return base;
  return Error("sync URL must use https");
}

Result<PullPage> ParsePullAnswer(std::string_view body) {
  auto j = DecodeJson(body);
  if (!j.ok()) return j.status().Wrap("invalid cloud sync JSON");
  if (!j->is_object()) return Error("invalid cloud sync JSON: answer is not an object");
  auto ok = j->find("ok");
  if (ok != j->end() && !ok->is_boolean())
    return Error("invalid cloud sync JSON: \"ok\" is not a boolean");
  if (ok == j->end() || !ok->get<bool>()) {
    auto e = j->find("error");
    std::string why = e != j->end() && e->is_string() ? e->get<std::string>() : std::string();
    return Errorf("cloud sync error: %s", why);
  }
  PullPage page;
  auto list = [&](const char* key) -> Result<const Json*> {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return static_cast<const Json*>(nullptr);
    if (!it->is_array()) return Errorf("invalid cloud sync JSON: \"%s\" is not a list", key);
    return &*it;
  };
  auto entries = list("entries");
  if (!entries.ok()) return entries.status();
  auto runs = list("runs");
  if (!runs.ok()) return runs.status();
  if (*entries) {
    for (const Json& e : **entries) {
      auto entry = AuditEntryFromJson(e);
      if (!entry) return Error("invalid cloud sync JSON: an entry is not an audit entry");
      page.entries.push_back(std::move(*entry));
    }
  }
  if (*runs) {
    for (const Json& r : **runs) {
      auto run = BatchRunFromJson(r);
      if (!run) return Error("invalid cloud sync JSON: a run is not a batch run");
      page.runs.push_back(std::move(*run));
    }
  }
  if (auto n = j->find("next"); n != j->end() && n->is_number_integer()) {
    page.next = n->get<int64_t>();
  }
  return page;
}

namespace {

struct Sink {
  std::string* out;
  size_t max;
  bool failOverLimit;
  bool over = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->max - std::min(s->max, s->out->size());
  if (len > room) {
    s->over = true;
    if (s->failOverLimit) return 0;  // aborts the transfer
    s->out->append(data, room);
    return len;
  }
  s->out->append(data, len);
  return len;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

}  // namespace

SyncHttpClient::SyncHttpClient(const std::atomic<bool>* cancel) : cancel_(cancel) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

SyncHttpClient::~SyncHttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<HttpAnswer> SyncHttpClient::Send(const std::string& url, const SyncSettings& settings,
                                        const std::string* body, size_t maxBody,
                                        bool failOverLimit) {
  if (settings.CAFile != caFile_ && curl_ != nullptr) {
    // A kept connection was verified against the trust in force before.
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = curl_easy_init();
  }
  caFile_ = settings.CAFile;
  CURL* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return Error("cannot start an HTTP client");
  curl_easy_reset(c);
  HttpAnswer answer;
  Sink sink{&answer.body, maxBody, failOverLimit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The headers hold the key: the list is freed on every way out and never
  // shown. Sent as they are, even when empty ("Name;" is curl's form for an
  // empty header).
  std::string ws = settings.Workspace.empty() ? "X-Tarvo-Workspace;"
                                              : "X-Tarvo-Workspace: " + settings.Workspace;
  std::string key = settings.Key.empty() ? "X-Tarvo-Key;" : "X-Tarvo-Key: " + settings.Key;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ws.c_str());
  headers = curl_slist_append(headers, key.c_str());
  headers = curl_slist_append(headers, "Expect:");
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kSyncRequestTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  trust_.Apply(c, settings.CAFile);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel_));
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (sink.over && failOverLimit) {
    return Errorf("answer larger than %d bytes", static_cast<int64_t>(maxBody));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("cancelled");
  if (rc != CURLE_OK) {
    return Error(trust_.Explain(rc, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

namespace {

Status postCloudJSON(SyncHttpClient& http, const std::string& url, const SyncSettings& settings,
                     const std::string& body) {
  auto answer = http.Send(url, settings, &body, kMaxPushAnswer, false);
  if (!answer.ok()) return answer.status().Wrap("cloud push failed");
  if (answer->status < 400) return Status::OK();
  return Errorf("cloud push HTTP %d: %s", static_cast<int64_t>(answer->status),
                TrimSpace(answer->body));
}

}  // namespace

Status RunCloudExchange(SyncHttpClient& http, const SyncSettings& settings, AuditStore& store,
                        const std::vector<outboxItem>& outbox, int* merged) {
  *merged = 0;
  auto base = CloudBaseURL(settings.URL);
  if (!base.ok()) return base.status();

  std::vector<AuditEntry> entries;
  std::vector<BatchRun> runs;
  for (const outboxItem& item : outbox) {
    if (item.Entry) entries.push_back(*item.Entry);
    if (item.Run) runs.push_back(*item.Run);
  }
  if (entries.empty()) entries = store.LastEntriesOf(store.MachineName(), kMaxPushedEntries);
  if (runs.empty()) runs = store.LastRunsOf(store.MachineName(), kMaxPushedRuns);
  if (!entries.empty()) {
    std::string body = "{\"entries\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) body += ',';
      AppendAuditEntryJson(&body, entries[i]);
    }
    body += "]}";
    TARVO_RETURN_IF_ERROR(postCloudJSON(http, *base + "/api/sync/entries", settings, body));
  }
  if (!runs.empty()) {
    std::string body = "{\"runs\":[";
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) body += ',';
      AppendBatchRunJson(&body, runs[i]);
    }
    body += "]}";
    TARVO_RETURN_IF_ERROR(postCloudJSON(http, *base + "/api/sync/runs", settings, body));
  }

  // The first page asks for everything; a full page is followed by the next
  // one from where the service says it continues, until a page is short,
  // the service names no further place, or the page bound is reached.
  int64_t since = 0;
  for (int page = 0; page < kMaxPullPages; ++page) {
    std::string url = Format("%s/api/sync/pull?since=%d&limit=%d", *base, since,
                             static_cast<int64_t>(kPullLimit));
    auto answer = http.Send(url, settings, nullptr, kMaxPullAnswer, true);
    if (!answer.ok()) {
      if (StartsWith(answer.message(), "answer larger")) {
        return answer.status().Wrap("cloud sync read");
      }
      return answer.status().Wrap("cloud sync unreachable");
    }
    if (answer->status >= 400) {
      return Errorf("cloud sync HTTP %d: %s", static_cast<int64_t>(answer->status),
                    TrimSpace(answer->body));
    }
    auto parsed = ParsePullAnswer(answer->body);
    if (!parsed.ok()) return parsed.status();
    auto added = store.MergeRemote(parsed->entries, parsed->runs);
    if (!added.ok()) return added.status();
    *merged += *added;
    size_t records = parsed->entries.size() + parsed->runs.size();
    if (records < static_cast<size_t>(kPullLimit)) break;
    if (!parsed->next || *parsed->next <= since) break;
    since = *parsed->next;
  }
  return Status::OK();
}

}  // namespace tarvo
