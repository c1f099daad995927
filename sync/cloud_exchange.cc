// The cloud exchange on libcurl.
#include "sync/cloud_exchange.h"

#include <curl/curl.h>

#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "platform/curl_trust.h"
#include "platform/files.h"

namespace tarvo {

namespace {

constexpr size_t kMaxPushedEntries = 200;
constexpr size_t kMaxPushedRuns = 50;

// Judges the host by its text alone, with no name lookup. Both "::1" and "[::1]" are accepted
// because libcurl returns an IPv6 host in brackets.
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

// An absent part and a part that cannot be read both come back as an empty string, so callers test
// for empty. libcurl allocated v, hence the copy and curl_free.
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

namespace {

bool looksLikeWebPage(std::string_view text) { return StartsWith(TrimSpace(text), "<"); }

}  // namespace

std::string ServiceReason(long status, std::string_view body) {
  std::string_view text = TrimSpace(body);
  if (auto j = ParseJson(text); j && j->is_object()) {
    auto e = j->find("error");
    if (e != j->end() && e->is_string() && !e->get<std::string>().empty()) {
      return e->get<std::string>();
    }
  } else if (!text.empty() && !looksLikeWebPage(text)) {
    std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    constexpr size_t kMaxReason = 200;
    if (line.size() > kMaxReason) return std::string(line.substr(0, kMaxReason)) + "...";
    return std::string(line);
  }
  switch (status) {
    case 401:
    case 403:
      return "the service refused the workspace or key";
    case 404:
      return "no sync service at this address (check the sync URL, and that the service is "
             "upgraded)";
    case 413:
      return "the service refused a request this large";
    case 502:
    case 503:
    case 504:
      return "the sync service is unavailable";
    default:
      break;
  }
  if (looksLikeWebPage(text)) return "the answer is a web page, not the sync service's";
  return "the service gave no reason";
}

Result<PullPage> ParsePullAnswer(std::string_view body) {
  auto j = DecodeJson(body);
  if (!j.ok()) {
    // The parser's own words help nobody at a workstation.
    if (looksLikeWebPage(body)) {
      return Error(
          "invalid cloud sync JSON: the answer is a web page, not the sync service's (check the "
          "sync URL)");
    }
    return Error("invalid cloud sync JSON: the answer is not JSON");
  }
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
  if (auto m = j->find("more"); m != j->end() && m->is_boolean()) page.more = m->get<bool>();
  if (auto l = j->find("last"); l != j->end() && l->is_number_integer()) {
    page.last = l->get<int64_t>();
  }
  if (auto safe = j->find("safeNext"); safe != j->end() && safe->is_boolean()) {
    page.safeNext = safe->get<bool>() && page.next.has_value();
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
  // The min keeps the subtraction from wrapping below zero. With max 512 and 500 bytes held, room
  // is 12: a block of 100 then adds 12 bytes and drops 88, or aborts under failOverLimit.
  size_t room = s->max - std::min(s->max, s->out->size());
  if (len > room) {
    s->over = true;
    if (s->failOverLimit) return 0;  // aborts the transfer
    s->out->append(data, room);
    // Reports the full length although part was dropped, since libcurl takes a smaller count as a
    // write failure.
    return len;
  }
  s->out->append(data, len);
  return len;
}

// libcurl calls this during the transfer; a nonzero return ends it with CURLE_ABORTED_BY_CALLBACK,
// which Send reports as "cancelled".
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

}  // namespace

// The flag is borrowed and must outlive the client. call_once covers clients created on several
// threads, as libcurl's global setup has to come before the first handle.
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
    return Errorf(ErrorKind::kTooLarge, "answer larger than %d bytes",
                  static_cast<int64_t>(maxBody));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error(ErrorKind::kCancelled, "cancelled");
  if (rc != CURLE_OK) {
    return Error(trust_.Explain(rc, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

namespace {

// Pushes one body; *refused collects what the service names in the
// answer's "refused" list ("id: reason").
Status postCloudJSON(SyncHttpClient& http, const std::string& url, const SyncSettings& settings,
                     const std::string& body, std::vector<std::string>* refused) {
  auto answer = http.Send(url, settings, &body, kMaxPushAnswer, false);
  if (!answer.ok()) return answer.status().Wrap("cloud push failed");
  if (answer->status >= 400) {
    return Errorf("cloud push HTTP %d: %s", static_cast<int64_t>(answer->status),
                  ServiceReason(answer->status, answer->body));
  }
  if (auto j = ParseJson(answer->body); j && j->is_object()) {
    auto list = j->find("refused");
    if (list != j->end() && list->is_array()) {
      for (const Json& r : *list) {
        std::string id = r.is_object() && r.contains("id") && r["id"].is_string()
                             ? r["id"].get<std::string>()
                             : std::string("?");
        std::string why = r.is_object() && r.contains("error") && r["error"].is_string()
                              ? r["error"].get<std::string>()
                              : std::string("refused");
        id += ": ";
        id += why;
        refused->push_back(std::move(id));
      }
    }
  }
  return Status::OK();
}

std::string refusedWarning(const std::vector<std::string>& refused) {
  constexpr size_t kNamed = 3;
  std::string out = Format("cloud push: the service refused %d record(s): ",
                           static_cast<int64_t>(refused.size()));
  for (size_t i = 0; i < refused.size() && i < kNamed; ++i) {
    if (i > 0) out += "; ";
    out += refused[i];
  }
  if (refused.size() > kNamed) out += "; ...";
  return out;
}

}  // namespace

CloudPositions::CloudPositions(std::string path) : path_(std::move(path)) {
  auto bytes = platform::ReadFileBytes(path_);
  if (!bytes.ok()) return;
  auto j = ParseJson(*bytes);
  if (!j || !j->is_array()) return;
  for (const Json& p : *j) {
    if (!p.is_object()) continue;
    auto text = [&](const char* k) {
      auto it = p.find(k);
      return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* k) -> std::optional<int64_t> {
      auto it = p.find(k);
      if (it == p.end() || !it->is_number_integer()) return std::nullopt;
      return it->get<int64_t>();
    };
    auto next = number("next"), fullReadAt = number("fullReadAt");
    if (text("url").empty() || !next || !fullReadAt || *next < 0) continue;
    positions_[{text("url"), text("workspace")}] = Position{*next, *fullReadAt};
  }
}

std::optional<CloudPositions::Position> CloudPositions::Get(const std::string& base,
                                                            const std::string& workspace) const {
  auto it = positions_.find({base, workspace});
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

Status CloudPositions::Put(const std::string& base, const std::string& workspace,
                           std::optional<Position> position) {
  auto key = std::make_pair(base, workspace);
  auto it = positions_.find(key);
  if (!position) {
    if (it == positions_.end()) return Status::OK();
    positions_.erase(it);
  } else {
    if (it != positions_.end() && it->second.next == position->next &&
        it->second.fullReadAt == position->fullReadAt) {
      return Status::OK();
    }
    positions_[key] = *position;
  }
  Json out = Json::array();
  for (const auto& [k, p] : positions_) {
    out.push_back(Json{
        {"url", k.first}, {"workspace", k.second}, {"next", p.next}, {"fullReadAt", p.fullReadAt}});
  }
  return platform::ReplaceFileAtomic(path_, DumpJson(out) + "\n");
}

Status RunCloudExchange(SyncHttpClient& http, const SyncSettings& settings, AuditStore& store,
                        const std::vector<outboxItem>& outbox, int* merged,
                        CloudPositions* positions, Clock& clock, std::string* warning, bool pull) {
  *merged = 0;
  if (warning != nullptr) warning->clear();
  if (!settings.KeyUnreadable.empty()) return Error(settings.KeyUnreadable);
  auto base = CloudBaseURL(settings.URL);
  if (!base.ok()) return base.status();

  std::vector<AuditEntry> entries;
  std::vector<BatchRun> runs;
  for (const outboxItem& item : outbox) {
    if (item.Entry) entries.push_back(*item.Entry);
    if (item.Run) runs.push_back(*item.Run);
  }
  // Where the pull starts: the kept position of a service with a safe
  // cursor, unless everything is due to be read again.
  int64_t now = UnixMillis(clock.Now());
  std::optional<CloudPositions::Position> kept;
  if (positions != nullptr) kept = positions->Get(*base, settings.Workspace);
  bool full = !kept || now - kept->fullReadAt >= kFullPullEveryMs || now < kept->fullReadAt;
  // This machine's recent records go again with every whole reading (the
  // service may have lost them); in between only the outbox is sent.
  if (full) {
    if (entries.empty()) entries = store.LastEntriesOf(store.MachineName(), kMaxPushedEntries);
    if (runs.empty()) runs = store.LastRunsOf(store.MachineName(), kMaxPushedRuns);
  }
  std::vector<std::string> refused;
  if (!entries.empty()) {
    std::string body = "{\"entries\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) body += ',';
      AppendAuditEntryJson(&body, entries[i]);
    }
    body += "]}";
    TARVO_RETURN_IF_ERROR(
        postCloudJSON(http, *base + "/api/sync/entries", settings, body, &refused));
  }
  if (!runs.empty()) {
    std::string body = "{\"runs\":[";
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) body += ',';
      AppendBatchRunJson(&body, runs[i]);
    }
    body += "]}";
    TARVO_RETURN_IF_ERROR(postCloudJSON(http, *base + "/api/sync/runs", settings, body, &refused));
  }
  if (!refused.empty() && warning != nullptr) *warning = refusedWarning(refused);
  if (!pull) return Status::OK();

  int64_t since = full ? 0 : kept->next;
  bool safe = true;         // every page so far declared a safe cursor
  bool restarted = false;   // the service held less than the kept position
  int64_t reached = since;  // the position after the last page merged
  auto remember = [&](bool whole) -> Status {
    if (positions == nullptr) return Status::OK();
    if (!safe) return positions->Put(*base, settings.Workspace, std::nullopt);
    // After a restart the next exchange reads whole again, sending this
    // machine's recent records along.
    int64_t fullReadAt = restarted ? 0 : whole && full ? now : (kept ? kept->fullReadAt : 0);
    if (!kept && !(whole && full)) return Status::OK();
    return positions->Put(*base, settings.Workspace, CloudPositions::Position{reached, fullReadAt});
  };

  // A page is followed by the next one from where the service says it
  // continues, while the service says more follow (an older service: while
  // pages are full), the place moves on, and the page bound is not reached.
  for (int page = 0; page < kMaxPullPages; ++page) {
    std::string url = Format("%s/api/sync/pull?since=%d&limit=%d", *base, since,
                             static_cast<int64_t>(kPullLimit));
    auto answer = http.Send(url, settings, nullptr, kMaxPullAnswer, true);
    if (!answer.ok()) {
      (void)remember(false);
      if (answer.Is(ErrorKind::kTooLarge)) {
        return answer.status().Wrap("cloud sync read");
      }
      return answer.status().Wrap("cloud sync unreachable");
    }
    if (answer->status >= 400) {
      (void)remember(false);
      return Errorf("cloud sync HTTP %d: %s", static_cast<int64_t>(answer->status),
                    ServiceReason(answer->status, answer->body));
    }
    auto parsed = ParsePullAnswer(answer->body);
    if (!parsed.ok()) {
      (void)remember(false);
      return parsed.status();
    }
    size_t records = parsed->entries.size() + parsed->runs.size();
    auto added = store.MergeRemote(parsed->entries, parsed->runs);
    if (!added.ok()) {
      (void)remember(false);
      return added.status();
    }
    *merged += *added;
    // The service holds less than this station read from it: its store was
    // restored or replaced, so everything is read from its start.
    if (records == 0 && since > 0 && parsed->last && *parsed->last < since) {
      since = reached = 0;
      full = true;
      restarted = true;
      continue;
    }
    safe = safe && parsed->safeNext;
    if (parsed->next && *parsed->next > reached) reached = *parsed->next;
    bool more = parsed->more ? *parsed->more : records >= static_cast<size_t>(kPullLimit);
    if (!more) break;
    if (!parsed->next || *parsed->next <= since) break;
    since = *parsed->next;
  }
  Status kept_ = remember(true);
  if (!kept_.ok()) return kept_.Wrap("sync position");
  return Status::OK();
}

}  // namespace tarvo
