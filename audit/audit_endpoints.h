// Reply bodies of the audit endpoints "/api/audit/entries" and
// "/api/audit/csv"; the HTTP handlers only write them out.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "audit/audit_store.h"
#include "base/json.h"

namespace tarvo {

inline constexpr char kAuditExportFileName[] = "tarvo_audit_log.csv";
inline constexpr char kAuditExportContentType[] = "text/csv; charset=utf-8";

// The longest view "limit" and "runLimit" may ask for.
inline constexpr size_t kMaxAuditEntriesLimit = 10000;

// What a caller asks "/api/audit/entries" for, from the query parameters:
// "limit" (the newest N matching entries, all when absent), "runLimit" (the
// newest N runs, all when absent), both whole numbers from 0 to
// kMaxAuditEntriesLimit; "machine" and "status" (equal to the entry's, when
// not empty) and "q" (a search text, see EntryFilter).
struct AuditEntriesQuery {
  EntryFilter filter;
  std::optional<size_t> limit;
  std::optional<size_t> runLimit;
  // Asked with any parameter: the reply also carries "entryCount" (all
  // entries), "machines" (AuditStore::EntryMachines) and "runCount" (all runs).
  bool view = false;
};

// Unknown or repeated parameters, a bad number and an overlong search text
// are errors ("audit entries: <what is wrong>").
Result<AuditEntriesQuery> ParseAuditEntriesQuery(
    const std::multimap<std::string, std::string>& params);

// The entries reply written in pieces, so that a long trail is never held
// whole: {"entries": the matching entries oldest first, then for a view
// "entryCount", "machines", then "path", for a view "runCount", then "runs",
// "sync"}. Each piece takes the store's lock once and holds a bounded number
// of entries. The store must outlive the writer.
class AuditEntriesReplyWriter {
 public:
  AuditEntriesReplyWriter(const AuditStore& store, AuditEntriesQuery query, Json syncStatus);
  // Appends the next piece; false, with nothing appended, once the reply is
  // complete.
  bool Next(std::string* out);

 private:
  enum class Phase { kStart, kEntries, kRest, kDone };
  static constexpr size_t kEntriesPerPiece = 1024;

  const AuditStore& store_;
  const AuditEntriesQuery query_;
  const Json sync_;
  Phase phase_ = Phase::kStart;
  AuditEntryCursor cursor_;
  size_t entryCount_ = 0;  // entries when the reply began
};

// A tag of the reply to this query: it changes when an entry or run is added
// or the sync status changes, and differs from one start of the program to
// the next. A quoted text, for the ETag header.
std::string AuditEntriesETag(const AuditStore& store, const AuditEntriesQuery& query,
                             const Json& syncStatus);

// {"entries": all entries, "path": the audit log path, "runs": all runs,
// "sync": syncStatus}. The caller passes the sync manager's status as JSON, or
// an all-empty one when there is no sync manager. Takes only the store's lock.
Json AuditEntriesReply(const AuditStore& store, Json syncStatus);
// The whole text of AuditEntriesReplyWriter; for the query without
// parameters it is DumpJson(AuditEntriesReply(...)), written without a JSON
// tree or a copy of the entries.
std::string AuditEntriesReplyBody(const AuditStore& store, const AuditEntriesQuery& query,
                                  const Json& syncStatus);

// The export CSV written in pieces (AuditStore::ReadCSVBytes is the whole
// text), each piece taking the store's lock once. The store must outlive
// the writer.
class AuditCsvWriter {
 public:
  explicit AuditCsvWriter(const AuditStore& store) : store_(store) {}
  // Appends the next piece; false, with nothing appended, once the export
  // is complete.
  bool Next(std::string* out);

 private:
  static constexpr size_t kEntriesPerPiece = 4096;
  const AuditStore& store_;
  bool started_ = false;
  AuditEntryCursor cursor_;
};

struct AuditCsvDownload {
  std::string fileName = kAuditExportFileName;
  std::string contentType = kAuditExportContentType;
  // attachment; filename="tarvo_audit_log.csv"
  std::string contentDisposition;
};

// The download's headers; the body is AuditCsvWriter's.
AuditCsvDownload AuditCsvReply();

}  // namespace tarvo
