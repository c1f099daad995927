// The sync service's requests.
#include "tools/syncd/sync_service.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/json.h"

namespace tarvo::syncd {

namespace {

// Answers with JSON that caches may not keep, so a later pull or claim is never answered with an
// old position or holder.
void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(DumpJson(body), "application/json; charset=utf-8");
}

// Answers in plain text instead of JSON; a station's sync error quotes this text after the status,
// as in "cloud sync HTTP 401: wrong key for workspace".
void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why, "text/plain; charset=utf-8");
}

// The request's workspace when its key matches, the old key during a
// change-over included; otherwise answers 401 saying what is wrong (or 503
// when the store cannot be read) and returns nullopt.
std::optional<std::string> authorise(RecordStore& store, Clock& clock, const httplib::Request& req,
                                     httplib::Response& res) {
  std::string ws = req.get_header_value("X-Tarvo-Workspace");
  std::string key = req.get_header_value("X-Tarvo-Key");
  if (ws.empty()) {
    refuse(res, 401, "no workspace given");
    return std::nullopt;
  }
  // The store is asked on each request, so a key changed by another process counts from the next
  // request on. The result has two layers: a failed read answers 503, while a read that finds no
  // such workspace answers 401.
  auto stored = store.Workspace(ws);
  if (!stored.ok()) {
    refuse(res, 503, "store unavailable");
    return std::nullopt;
  }
  if (!stored->has_value()) {
    refuse(res, 401, Format("unknown workspace %q", ws));
    return std::nullopt;
  }
  if (key.empty()) {
    refuse(res, 401, Format("no key given for workspace %q", ws));
    return std::nullopt;
  }
  const WorkspaceKeys& keys = **stored;
  if (KeyMatches(keys.key, key)) return ws;
  // The comparison is strict: at the very millisecond of oldUntil the old key no longer counts.
  // The header set here goes out with the answer and is also what the logger looks for to mark the
  // line.
  if (keys.oldKey && UnixMillis(clock.Now()) < keys.oldUntil && KeyMatches(*keys.oldKey, key)) {
    res.set_header("X-Tarvo-Key-State", "old");
    return ws;
  }
  refuse(res, 401, Format("wrong key for workspace %q", ws));
  return std::nullopt;
}

// Takes only text that is a whole decimal number. "2x" stops the parse before its end, and empty
// text or a value beyond 64 bits sets ec, so each of them gives nullopt rather than a partial
// value.
std::optional<int64_t> number(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Stores the push's records; one over kMaxRecordBytes is refused alone and
// named in the answer's "refused" list, so an older station's outbox keeps
// moving.
void push(RecordStore& store, Clock& clock, const httplib::Request& req, httplib::Response& res,
          const char* member, const char* kind) {
  auto ws = authorise(store, clock, req, res);
  if (!ws) return;
  if (req.body.size() > kMaxPushBody) return refuse(res, 413, "body too large");
  auto j = ParseJson(req.body);
  if (!j || !j->is_object()) return refuse(res, 400, "body is not a JSON object");
  auto list = j->find(member);
  if (list == j->end() || !list->is_array()) {
    return refuse(res, 400, Format("\"%s\" is not a list", member));
  }
  if (list->size() > kMaxPushRecords) return refuse(res, 413, "too many records");
  std::vector<StoredRecord> records;
  Json refused = Json::array();
  for (const Json& r : *list) {
    // One record without a usable id refuses the whole push: Put runs only after this loop, so the
    // good records before it are not stored either. An oversized record, in contrast, is only
    // skipped.
    auto id = r.is_object() ? r.find("id") : r.end();
    if (!r.is_object() || id == r.end() || !id->is_string() || id->get<std::string>().empty()) {
      return refuse(res, 400, Format("a record of \"%s\" has no \"id\"", member));
    }
    // The limit is applied to the text as it will be stored, not as it was sent. A record of
    // exactly 65536 bytes still passes.
    std::string body = DumpJson(r);
    if (body.size() > kMaxRecordBytes) {
      refused.push_back(Json{
          {"id", id->get<std::string>()},
          {"error", Format("record larger than %d bytes", static_cast<int64_t>(kMaxRecordBytes))}});
      continue;
    }
    records.push_back(StoredRecord{kind, id->get<std::string>(), std::move(body)});
  }
  // The list may be empty here, when the push was empty or all its records were refused; the
  // answer is still 200. The count covers new records only, so a station that repeats a push after
  // a lost answer gets 0 for what is already stored.
  auto added = store.Put(*ws, records);
  if (!added.ok()) return refuse(res, 503, "store unavailable");
  Json answer{{"ok", true}, {"added", *added}};
  if (!refused.empty()) answer["refused"] = std::move(refused);
  reply(res, 200, answer);
}

void pull(RecordStore& store, Clock& clock, const httplib::Request& req, httplib::Response& res) {
  auto ws = authorise(store, clock, req, res);
  if (!ws) return;
  int64_t since = 0;
  int64_t limit = kMaxPageRecords;
  if (req.has_param("since")) {
    auto v = number(req.get_param_value("since"));
    if (!v || *v < 0) return reply(res, 400, Json{{"ok", false}, {"error", "bad since"}});
    since = *v;
  }
  if (req.has_param("limit")) {
    auto v = number(req.get_param_value("limit"));
    if (!v || *v < 1) return reply(res, 400, Json{{"ok", false}, {"error", "bad limit"}});
    // A larger limit is cut, not refused: 100000 becomes 2000. This also keeps the cast to int
    // below in range.
    limit = std::min<int64_t>(*v, kMaxPageRecords);
  }
  auto page = store.Pull(*ws, since, static_cast<int>(limit));
  if (!page.ok()) return reply(res, 503, Json{{"ok", false}, {"error", "store unavailable"}});
  // Written as text: the stored records are compact JSON already. The page
  // ends where its records pass kMaxPageBytes, after at least one.
  std::string entries, runs;
  size_t bytes = 0;
  int64_t next = since;
  // A full page is taken to have a successor. With exactly 2000 records left and a limit of 2000,
  // "more" is true and the next page comes back empty.
  bool more = page->records.size() == static_cast<size_t>(limit);
  for (const StoredRecord& r : page->records) {
    // The first record passes whatever its size, or a record above the bound would stop every
    // later pull at the same place. With records of 1.5 MiB two fit, and the third would make 4.5
    // MiB, so it opens the next page.
    if (bytes > 0 && bytes + r.json.size() > kMaxPageBytes) {
      more = true;
      break;
    }
    // Both kinds share one sequence of positions but go out in separate lists, so a station can't
    // rebuild the order between an entry and a run from the answer.
    std::string& out = r.kind == "run" ? runs : entries;
    if (!out.empty()) out += ',';
    out += r.json;
    bytes += r.json.size();
    // Moves only with records that were written out. After a stop at the byte bound it names the
    // last one sent, so the following pull begins with the record left out; on an empty page it
    // stays at since.
    next = r.seq;
  }
  // "safeNext" tells a station that "next" may be kept and followed later:
  // no record is ever stored below a position handed out. "last", on a page
  // with nothing after since, is the workspace's highest position.
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  std::string last = page->last ? Format(",\"last\":%d", *page->last) : std::string();
  res.set_content(Format("{\"ok\":true,\"entries\":[%s],\"runs\":[%s],\"next\":%d,\"more\":%s,"
                         "\"safeNext\":true%s}",
                         entries, runs, next, more ? "true" : "false", last),
                  "application/json; charset=utf-8");
}

// A member that is absent and one of another type both give an empty string, so {"key": 7} is
// refused just like a missing key.
std::string stringMember(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json claimJson(const MeterClaim& c) {
  return Json{{"key", c.key}, {"machine", c.machine}, {"operator", c.operatorName},
              {"run", c.run}, {"since", c.since},     {"expires", c.expires}};
}

// Takes or renews a meter's claim: {"key", "machine", "operator", "run",
// "ttlMs"}. The answer says whether it was granted and names the claim as
// held; "expired" marks another machine's claim past its expiry, which is
// never handed over.
void claim(RecordStore& store, Clock& clock, const httplib::Request& req, httplib::Response& res) {
  auto ws = authorise(store, clock, req, res);
  if (!ws) return;
  auto j = ParseJson(req.body);
  if (!j || !j->is_object()) return refuse(res, 400, "body is not a JSON object");
  MeterClaim want{stringMember(*j, "key"), stringMember(*j, "machine"),
                  stringMember(*j, "operator"), stringMember(*j, "run")};
  // Operator and run may stay empty; only the key and the machine are required.
  if (want.key.empty() || want.machine.empty()) {
    return refuse(res, 400, "a claim needs \"key\" and \"machine\"");
  }
  int64_t ttl = kDefaultClaimTtlMs;
  if (auto t = j->find("ttlMs"); t != j->end()) {
    if (!t->is_number_integer()) return refuse(res, 400, "\"ttlMs\" is not a number");
    // Out-of-range times are moved to the nearest bound: 500 becomes 1000, and 7200000 becomes
    // 3600000.
    ttl = std::clamp<int64_t>(t->get<int64_t>(), kMinClaimTtlMs, kMaxClaimTtlMs);
  }
  int64_t now = UnixMillis(clock.Now());
  auto out = store.Claim(*ws, want, now, ttl);
  if (!out.ok()) return refuse(res, 503, "store unavailable");
  // A claim held by another machine is a normal 200 answer with "granted" false. "expired" uses
  // the same now that the store was given, and "now" lets the station read the expiry against the
  // service's clock instead of its own.
  reply(res, 200,
        Json{{"ok", true},
             {"granted", out->granted},
             {"expired", !out->granted && out->holder.expires <= now},
             {"now", now},
             {"claim", claimJson(out->holder)}});
}

// Removes a claim: {"key", "machine"}, or {"key", "anyHolder": true} for a
// claim an operator has closed.
void release(RecordStore& store, Clock& clock, const httplib::Request& req,
             httplib::Response& res) {
  auto ws = authorise(store, clock, req, res);
  if (!ws) return;
  auto j = ParseJson(req.body);
  if (!j || !j->is_object()) return refuse(res, 400, "body is not a JSON object");
  std::string key = stringMember(*j, "key"), machine = stringMember(*j, "machine");
  auto any = j->find("anyHolder");
  // Only the JSON value true counts. With "true" as a string or 1 the request still needs a
  // machine.
  bool anyHolder = any != j->end() && any->is_boolean() && any->get<bool>();
  if (key.empty() || (machine.empty() && !anyHolder)) {
    return refuse(res, 400, "a release needs \"key\" and \"machine\"");
  }
  // An empty machine tells the store to remove the claim whoever holds it. The check above
  // therefore has to refuse a request that merely forgot its machine.
  auto removed = store.ReleaseClaim(*ws, key, anyHolder ? std::string() : machine);
  if (!removed.ok()) return refuse(res, 503, "store unavailable");
  reply(res, 200, Json{{"ok", true}, {"released", *removed}});
}

// Needs no workspace or key, so a monitor can call it; a store that doesn't respond gives 503 with
// the store's message.
void health(RecordStore& store, httplib::Response& res) {
  Status st = store.Ping();
  if (!st.ok()) {
    return reply(res, 503, Json{{"ok", false}, {"store", store.Kind()}, {"error", st.message()}});
  }
  reply(res, 200, Json{{"ok", true}, {"store", store.Kind()}});
}

}  // namespace

void InstallSyncService(httplib::Server& server, RecordStore& store,
                        const std::function<void(const std::string&)>& log, Clock& clock) {
  // The handlers keep references to store and clock and run on the server's own threads, so both
  // must bear calls from several threads at once.
  server.Post("/api/sync/entries",
              [&store, &clock](const httplib::Request& q, httplib::Response& r) {
                push(store, clock, q, r, "entries", "entry");
              });
  server.Post("/api/sync/runs", [&store, &clock](const httplib::Request& q, httplib::Response& r) {
    push(store, clock, q, r, "runs", "run");
  });
  server.Get("/api/sync/pull", [&store, &clock](const httplib::Request& q, httplib::Response& r) {
    pull(store, clock, q, r);
  });
  server.Post("/api/sync/claim", [&store, &clock](const httplib::Request& q, httplib::Response& r) {
    claim(store, clock, q, r);
  });
  server.Post("/api/sync/release",
              [&store, &clock](const httplib::Request& q, httplib::Response& r) {
                release(store, clock, q, r);
              });
  server.Get("/api/health",
             [&store](const httplib::Request&, httplib::Response& r) { health(store, r); });
  // The limit holds for all routes, so it also bounds the bodies of claim and release, which check
  // no size themselves.
  server.set_payload_max_length(kMaxPushBody);
  if (log) {
    // log is copied into the logger, so the caller's function object may go away, but it is called
    // from the server's threads and has to do its own locking.
    server.set_logger([log, &clock](const httplib::Request& q, const httplib::Response& r) {
      std::string line =
          Format("%s %s %s %s workspace=%q %d", LocalDateTime(clock.Now()), q.remote_addr, q.method,
                 q.path, q.get_header_value("X-Tarvo-Workspace"), static_cast<int64_t>(r.status));
      // Shows which requests still come with the old key, and so whether a change-over can be
      // ended.
      if (r.get_header_value("X-Tarvo-Key-State") == "old") line += " old-key";
      log(line);
    });
  }
}

}  // namespace tarvo::syncd
