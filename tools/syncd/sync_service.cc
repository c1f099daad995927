// The sync service's requests.
#include "tools/syncd/sync_service.h"

#include <charconv>

#include "base/format.h"
#include "base/json.h"

namespace tarvo::syncd {

namespace {

// Answers pushes and pulls of records over HTTP. Each handler first calls authorise, which has
// already written the refusal when it returns nothing, and then checks the input before it touches
// the records. A push turns a JSON list into StoredRecords and hands them to the store in one
// call; a pull reads one page and joins the stored JSON into two lists. The handlers keep no state
// of their own and run on the server's worker threads, so the store has to be thread-safe.
void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(DumpJson(body), "application/json; charset=utf-8");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why, "text/plain; charset=utf-8");
}

// The request's workspace when its key matches; otherwise answers 401 (or
// 503 when the store cannot be read) and returns nullopt.
std::optional<std::string> authorise(RecordStore& store, const httplib::Request& req,
                                     httplib::Response& res) {
  // A missing header reads as an empty string, which the checks below turn into a 401.
  std::string ws = req.get_header_value("X-Tarvo-Workspace");
  std::string key = req.get_header_value("X-Tarvo-Key");
  auto stored = store.Workspace(ws);
  if (!stored.ok()) {
    refuse(res, 503, "store unavailable");
    return std::nullopt;
  }
  // An unknown workspace costs the same hash as a wrong key.
  KeyHash h = stored->value_or(KeyHash{"0", std::string(64, '0')});
  bool match = KeyMatches(h, key);
  // A match alone is not enough: the workspace must exist, and an empty key is refused even if its
  // hash was stored. The three cases share one answer, so it does not tell whether the workspace
  // exists.
  if (!stored->has_value() || !match || key.empty()) {
    refuse(res, 401, "bad key");
    return std::nullopt;
  }
  return ws;
}

// The whole text must be one decimal number that fits. "12x", "+5", an empty string and an
// overflowing number give nullopt; "-3" is read, and the callers refuse it by range.
std::optional<int64_t> number(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Both push routes end here; member names the list in the body and kind is what its records are
// stored under. All records are checked before the store is called, so one bad record means that
// none is stored.
void push(RecordStore& store, const httplib::Request& req, httplib::Response& res,
          const char* member, const char* kind) {
  auto ws = authorise(store, req, res);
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
  for (const Json& r : *list) {
    // find is only called on an object; for other values the end iterator stands in, and the test
    // below refuses the record before id is read.
    auto id = r.is_object() ? r.find("id") : r.end();
    if (!r.is_object() || id == r.end() || !id->is_string() || id->get<std::string>().empty()) {
      return refuse(res, 400, Format("a record of \"%s\" has no \"id\"", member));
    }
    // The whole record is kept as compact JSON, its "id" included, so a pull can return it without
    // parsing it.
    records.push_back(StoredRecord{kind, id->get<std::string>(), DumpJson(r)});
  }
  auto added = store.Put(*ws, records);
  if (!added.ok()) return refuse(res, 503, "store unavailable");
  // added can be smaller than the list, since records already held are skipped. Sending the same
  // push again is harmless and gives 0.
  reply(res, 200, Json{{"ok", true}, {"added", *added}});
}

void pull(RecordStore& store, const httplib::Request& req, httplib::Response& res) {
  auto ws = authorise(store, req, res);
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
    // A larger limit is cut, not refused: 5000 becomes 2000. This also makes the cast to int below
    // lossless.
    limit = std::min<int64_t>(*v, kMaxPageRecords);
  }
  auto page = store.Pull(*ws, since, static_cast<int>(limit));
  if (!page.ok()) return reply(res, 503, Json{{"ok", false}, {"error", "store unavailable"}});
  // Written as text: the stored records are compact JSON already.
  std::string entries, runs;
  for (const StoredRecord& r : page->records) {
    // Entries and runs share one sequence, so a page can hold both and a single next covers them.
    // Entry A, run B and entry C come out as entries A,C and runs B.
    std::string& out = r.kind == "run" ? runs : entries;
    if (!out.empty()) out += ',';
    out += r.json;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(
      Format("{\"ok\":true,\"entries\":[%s],\"runs\":[%s],\"next\":%d}", entries, runs, page->next),
      "application/json; charset=utf-8");
}

}  // namespace

void InstallSyncService(httplib::Server& server, RecordStore& store,
                        const std::function<void(const std::string&)>& log) {
  server.Post("/api/sync/entries", [&store](const httplib::Request& q, httplib::Response& r) {
    push(store, q, r, "entries", "entry");
  });
  server.Post("/api/sync/runs", [&store](const httplib::Request& q, httplib::Response& r) {
    push(store, q, r, "runs", "run");
  });
  server.Get("/api/sync/pull",
             [&store](const httplib::Request& q, httplib::Response& r) { pull(store, q, r); });
  // Lets the server turn away a larger body while reading it, before a handler runs.
  server.set_payload_max_length(kMaxPushBody);
  if (log) {
    // log is captured by value because the caller may pass a temporary, which would be gone by the
    // first request.
    server.set_logger([log](const httplib::Request& q, const httplib::Response& r) {
      log(Format("%s %s workspace=%q %d", q.method, q.path, q.get_header_value("X-Tarvo-Workspace"),
                 static_cast<int64_t>(r.status)));
    });
  }
}

}  // namespace tarvo::syncd
