/*
 * Grants, renews and releases claims, by which one station at a time holds a key, through a shared
 * folder or the sync service. In the folder a claim is one file: creating it exclusively decides
 * who gets the key, and an existing claim is renewed for its own machine or reported with its
 * holder and whether it has expired. There an expired claim is only reported, and its file must be
 * released before another machine can claim the key. The service gets the same request fields and
 * decides by itself.
 */
#include "sync/meter_claims.h"

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/files.h"
#include "sync/cloud_exchange.h"

namespace tarvo {

namespace {

constexpr char kUpgradeFirst[] =
    "the sync service does not take meter claims: upgrade the sync service first, then every "
    "station";
constexpr size_t kMaxClaimAnswer = 64u << 10;

std::string member(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing field, another type or a fraction gives 0. A claim file without ttlMs has thus expired
// as soon as the share's time is past the file's time.
int64_t number(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string claimFileBody(const ClaimRequest& r, int64_t sinceMs) {
  return DumpJson(Json{{"key", r.key},
                       {"machine", r.machine},
                       {"operator", r.operatorName},
                       {"run", r.run},
                       {"since", sinceMs},
                       {"ttlMs", r.ttlMs}});
}

// The share's present time: the file time of a file written now.
Result<int64_t> shareNow(const std::string& claims, const std::string& machine) {
  // The time is taken from the share and not from this station, so stations whose clocks differ
  // judge a claim's expiry alike.
  std::string probe = JoinPath(claims, ".now-" + SyncFileTag(machine));
  if (Status st = platform::ReplaceFileAtomic(probe, "now\n"); !st.ok()) return st;
  auto info = platform::StatPath(probe);
  if (!info) return Errorf("stat %s: cannot be read", probe);
  return info->ModifiedMs;
}

}  // namespace

// Writes each byte other than ASCII letters, digits, '-' and '_' as '%' and two hex digits: "12/A
// b" becomes "12%2FA%20b.claim". '%' itself becomes %25, so an escape cannot be mistaken for part
// of a key.
std::string ClaimFileName(const std::string& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because where char is signed a byte such as 0xC3 would be negative and c >> 4 would
  // index before the start of kHex.
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".claim";
}

Result<ClaimAnswer> ClaimInFolder(const std::string& folder, const ClaimRequest& request) {
  std::string claims = JoinPath(folder, kClaimsFolderName);
  if (Status st = platform::CreateDirectories(claims); !st.ok()) {
    return Errorf("claim %s: %w", request.key, st);
  }
  std::string path = JoinPath(claims, ClaimFileName(request.key));
  int64_t now = UnixMillis(Clock::Real().Now());
  // Creating and checking are one step, so of two stations claiming at once only one gets true.
  // False means that the file was there already, which is no error.
  auto created = platform::CreateFileExclusive(path, claimFileBody(request, now));
  if (!created.ok()) return Errorf("claim %s: %w", request.key, created.status());
  ClaimAnswer answer;
  if (*created) {
    answer.granted = true;
    answer.holder = ClaimHolder{request.machine, request.operatorName, request.run, now};
    return answer;
  }
  auto info = platform::StatPath(path);
  auto bytes = platform::ReadFileBytes(path);
  if (!info || !bytes.ok()) {
    // Removed between the create and the read: its holder released it.
    return Errorf("claim %s: the claim file changed while it was read; try again", request.key);
  }
  auto j = ParseJson(*bytes);
  int64_t ttl = request.ttlMs;
  if (!j || !j->is_object()) {
    // Still being written by its creator, or left half written by one that
    // died: someone else's, past its expiry by this claim's time.
    answer.holder.machine = "another station";
  } else {
    answer.holder = ClaimHolder{member(*j, "machine"), member(*j, "operator"), member(*j, "run"),
                                number(*j, "since")};
    ttl = number(*j, "ttlMs");
  }
  if (answer.holder.machine == request.machine) {
    // A renewal by the same run keeps its first time: claimed at 1000 and renewed at 5000, since
    // stays 1000, while another run on this machine starts at 5000. Writing the file also renews
    // its file time, from which expiry is counted.
    int64_t since = answer.holder.run == request.run ? answer.holder.sinceMs : now;
    if (Status st = platform::ReplaceFileAtomic(path, claimFileBody(request, since)); !st.ok()) {
      return Errorf("renew claim %s: %w", request.key, st);
    }
    answer.granted = true;
    answer.holder = ClaimHolder{request.machine, request.operatorName, request.run, since};
    return answer;
  }
  auto shareTime = shareNow(claims, request.machine);
  if (!shareTime.ok()) return Errorf("claim %s: %w", request.key, shareTime.status());
  // With a file time of 100000 and a ttl of 60000 the claim still holds at share time 160000 and
  // has expired at 160001. The since field plays no part.
  answer.expired = info->ModifiedMs + ttl < *shareTime;
  return answer;
}

Status ReleaseInFolder(const std::string& folder, const std::string& key,
                       const std::string& machine) {
  std::string path = JoinPath(JoinPath(folder, kClaimsFolderName), ClaimFileName(key));
  // A claim that is gone already counts as released. An empty machine skips the holder check and
  // removes anyone's claim; a named one leaves another machine's claim in place and still returns
  // OK.
  if (!platform::FileExists(path)) return Status::OK();
  if (!machine.empty()) {
    auto bytes = platform::ReadFileBytes(path);
    if (!bytes.ok()) return Errorf("release %s: %w", key, bytes.status());
    auto j = ParseJson(*bytes);
    if (j && j->is_object() && member(*j, "machine") != machine) return Status::OK();
  }
  if (Status st = platform::RemoveFile(path); !st.ok()) return Errorf("release %s: %w", key, st);
  return Status::OK();
}

namespace {

Result<Json> post(SyncHttpClient& http, const SyncSettings& settings, const char* path,
                  const Json& body) {
  auto base = CloudBaseURL(settings.URL);
  if (!base.ok()) return base.status();
  std::string text = DumpJson(body);
  auto answer = http.Send(*base + path, settings, &text, kMaxClaimAnswer, true);
  if (!answer.ok()) return Errorf("sync service unreachable: %w", answer.status());
  // Tested before the other statuses, so that a service without the claim paths leads to the
  // upgrade advice.
  if (answer->status == 404) return Error(kUpgradeFirst);
  if (answer->status != 200) return Error(ServiceReason(answer->status, answer->body));
  auto j = ParseJson(answer->body);
  if (!j || !j->is_object()) return Error("the sync service's answer is not a claim answer");
  return *j;
}

}  // namespace

Result<ClaimAnswer> ClaimInCloud(SyncHttpClient& http, const SyncSettings& settings,
                                 const ClaimRequest& request) {
  auto j = post(http, settings, "/api/sync/claim",
                Json{{"key", request.key},
                     {"machine", request.machine},
                     {"operator", request.operatorName},
                     {"run", request.run},
                     {"ttlMs", request.ttlMs}});
  if (!j.ok()) return Errorf("claim %s: %w", request.key, j.status());
  auto granted = j->find("granted");
  auto claim = j->find("claim");
  // Both granted and claim must be there; expired may be missing and then counts as false.
  if (granted == j->end() || !granted->is_boolean() || claim == j->end() || !claim->is_object()) {
    return Errorf("claim %s: the sync service's answer is not a claim answer", request.key);
  }
  ClaimAnswer answer;
  answer.granted = granted->get<bool>();
  auto expired = j->find("expired");
  answer.expired = expired != j->end() && expired->is_boolean() && expired->get<bool>();
  answer.holder = ClaimHolder{member(*claim, "machine"), member(*claim, "operator"),
                              member(*claim, "run"), number(*claim, "since")};
  return answer;
}

Status ReleaseInCloud(SyncHttpClient& http, const SyncSettings& settings, const std::string& key,
                      const std::string& machine) {
  Json body{{"key", key}};
  // Releasing whoever holds the claim is asked for outright: the body carries either anyHolder or
  // machine, not both.
  if (machine.empty()) {
    body["anyHolder"] = true;
  } else {
    body["machine"] = machine;
  }
  auto j = post(http, settings, "/api/sync/release", body);
  if (!j.ok()) return Errorf("release %s: %w", key, j.status());
  return Status::OK();
}

}  // namespace tarvo
