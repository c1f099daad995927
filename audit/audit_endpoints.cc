// Reply bodies of the audit endpoints.
#include "audit/audit_endpoints.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "audit/audit_csv.h"
#include "base/format.h"

namespace tarvo {

// Builds what the audit endpoints send: the JSON reply with entries and runs, either as one Json
// value or written in pieces, its parsed query and its ETag, and the export CSV. The parsed query
// drives both the reply writer and the tag, so whatever alters the reply through the query has to
// enter the tag too. Both writers append to the caller's string and keep their place between
// calls; the caller repeats Next until it returns false.
Json AuditEntriesReply(const AuditStore& store, Json syncStatus) {
  Json entries = Json::array();
  for (const AuditEntry& e : store.Entries()) {
    Json j = AuditEntryToJson(e);
    if (store.FromServiceAsOwn(e)) j["via"] = "sync";
    entries.push_back(std::move(j));
  }
  Json runs = Json::array();
  for (const BatchRun& r : store.Runs()) runs.push_back(BatchRunToJson(r));
  Json reply = Json::object();
  reply["entries"] = std::move(entries);
  reply["path"] = store.Path();
  reply["runs"] = std::move(runs);
  reply["sync"] = std::move(syncStatus);
  return reply;
}

// Refuses unknown names, repeated names and bad numbers with an error instead of ignoring them.
// Absent limits stay unset, which is different from 0.
Result<AuditEntriesQuery> ParseAuditEntriesQuery(
    const std::multimap<std::string, std::string>& params) {
  AuditEntriesQuery q;
  std::string machine, status, text;
  // upper_bound jumps to the next distinct name, so each name is handled once and its count
  // checked there.
  for (auto it = params.begin(); it != params.end(); it = params.upper_bound(it->first)) {
    const std::string& name = it->first;
    if (params.count(name) > 1) return Errorf("audit entries: parameter %q given twice", name);
    const std::string& value = it->second;
    if (name == "limit" || name == "runLimit") {
      // Five digits at most keep std::stoul from overflowing, and digits alone keep it from
      // throwing on text: "00042" gives 42, while "", "+5" and "100000" are refused.
      bool digits =
          !value.empty() && value.size() <= 5 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      size_t n = digits ? std::stoul(value) : 0;
      if (!digits || n > kMaxAuditEntriesLimit) {
        return Errorf("audit entries: %s %q is not a whole number from 0 to %d", name, value,
                      static_cast<int>(kMaxAuditEntriesLimit));
      }
      (name == "limit" ? q.limit : q.runLimit) = n;
    } else if (name == "machine") {
      machine = value;
    } else if (name == "status") {
      status = value;
    } else if (name == "q") {
      if (value.size() > kMaxEntrySearchBytes) {
        return Errorf("audit entries: q is longer than %d bytes",
                      static_cast<int>(kMaxEntrySearchBytes));
      }
      text = value;
    } else {
      return Errorf("audit entries: unknown parameter %q", name);
    }
  }
  q.filter = EntryFilter(std::move(machine), std::move(status), text);
  // Set by the presence of any parameter, even one with an empty value, and adds the counts and
  // the machine list to the reply.
  q.view = !params.empty();
  return q;
}

AuditEntriesReplyWriter::AuditEntriesReplyWriter(const AuditStore& store, AuditEntriesQuery query,
                                                 Json syncStatus)
    : store_(store), query_(std::move(query)), sync_(std::move(syncStatus)) {}

// Each call appends one piece and moves the phase on. With a limit the first call writes the
// opening and the entries, the second the rest, and the third returns false; without one, the
// entries take as many calls as they need in between.
bool AuditEntriesReplyWriter::Next(std::string* out) {
  switch (phase_) {
    case Phase::kStart:
      // Read before any entry is written; it serves as the count when a limit is set, since the
      // cursor is then never started.
      entryCount_ = store_.EntryCount();
      *out += "{\"entries\":[";
      // Tests whether a limit was given, not its value, so a limit of 0 also takes this branch
      // rather than listing every entry.
      if (query_.limit) {
        store_.AppendNewestEntriesJson(query_.filter, *query_.limit, out);
        phase_ = Phase::kRest;
      } else {
        phase_ = Phase::kEntries;
      }
      return true;
    case Phase::kEntries: {
      // Pieces in which nothing matched are not worth a write of their own.
      size_t before = out->size();
      while (out->size() == before) {
        // False means the entries are at their end, though this last call may still have appended
        // some.
        if (!store_.AppendEntriesJsonFrom(&cursor_, query_.filter, kEntriesPerPiece, out)) {
          phase_ = Phase::kRest;
          break;
        }
      }
      // Entries from the last scan go out as their own piece, and the next call starts at kRest.
      // Only when the scan ended with nothing appended does this call go on to write the tail.
      if (out->size() > before) return true;
      [[fallthrough]];
    }
    case Phase::kRest:
      *out += "]";
      if (query_.view) {
        // The count the trail had when the entries were read.
        *out += ",\"entryCount\":";
        *out += std::to_string(cursor_.started ? cursor_.end : entryCount_);
        *out += ",\"machines\":";
        *out += DumpJson(Json(store_.EntryMachines()));
      }
      *out += ",\"path\":";
      *out += DumpJson(Json(store_.Path()));
      if (query_.view) {
        *out += ",\"runCount\":";
        *out += std::to_string(store_.RunCount());
      }
      *out += ",\"runs\":[";
      store_.AppendRunsJson(query_.runLimit, out);
      *out += "],\"sync\":";
      *out += DumpJson(sync_);
      *out += "}";
      phase_ = Phase::kDone;
      return true;
    case Phase::kDone:
      return false;
  }
  return false;
}

std::string AuditEntriesReplyBody(const AuditStore& store, const AuditEntriesQuery& query,
                                  const Json& syncStatus) {
  AuditEntriesReplyWriter writer(store, query, syncStatus);
  std::string out;
  // Next compares sizes from where the string stood at its start, so one string can gather all the
  // pieces.
  while (writer.Next(&out)) {
  }
  return out;
}

// Hashes the store's version, every part of the query and the sync status, so that equal inputs
// give the same tag for as long as the program runs.
std::string AuditEntriesETag(const AuditStore& store, const AuditEntriesQuery& query,
                             const Json& syncStatus) {
  // Tags of an earlier start of the program never match.
  static const uint64_t start = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  // An absent limit is written as "-" so that it cannot share a key with a limit of 0.
  auto number = [](std::optional<size_t> n) { return n ? std::to_string(*n) : std::string("-"); };
  // The last mark matters on its own: a lone q with an empty value leaves the limits and filter as
  // without parameters, yet its reply carries the extra counts.
  std::string key = Format("%d|%s|%s|%q|%q|%q|%s", static_cast<int64_t>(store.Version()),
                           number(query.limit), number(query.runLimit), query.filter.machine(),
                           query.filter.status(), query.filter.text(), query.view ? "v" : "-");
  // The sync status is part of the reply body, so a change in it must change the tag even when the
  // store's version stands still.
  key += DumpJson(syncStatus);
  uint64_t h = 1469598103934665603ull ^ start;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Needs 19 bytes: 16 hex digits, the two quotes that belong to an entity tag, and the
  // terminating zero.
  char buf[24];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

// The first call writes just the byte-order mark and the header, so a trail without entries still
// downloads as a file with its column names.
bool AuditCsvWriter::Next(std::string* out) {
  if (!started_) {
    started_ = true;
    *out += kUtf8ByteOrderMark;
    AppendExportCsvHeader(out);
    return true;
  }
  return store_.AppendExportCsvFrom(&cursor_, kEntriesPerPiece, out);
}

// Supplies the download's name and header only, from the file name the type starts with; the
// content comes from AuditCsvWriter.
AuditCsvDownload AuditCsvReply() {
  AuditCsvDownload out;
  out.contentDisposition = Format("attachment; filename=\"%s\"", out.fileName);
  return out;
}

}  // namespace tarvo
