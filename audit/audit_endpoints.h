// Reply bodies of the audit endpoints "/api/audit/entries" and
// "/api/audit/csv"; the HTTP handlers only write them out.
#pragma once

#include <string>

#include "audit/audit_store.h"
#include "base/json.h"

namespace tarvo {

inline constexpr char kAuditExportFileName[] = "tarvo_audit_log.csv";
inline constexpr char kAuditExportContentType[] = "text/csv; charset=utf-8";

// {"entries": all entries, "path": the audit log path, "runs": all runs,
// "sync": syncStatus}. The caller passes the sync manager's status as JSON, or
// an all-empty one when there is no sync manager. Takes only the store's lock.
Json AuditEntriesReply(const AuditStore& store, Json syncStatus);
// The same reply as DumpJson(AuditEntriesReply(...)) text, written without
// building a JSON tree or copying the entries: for large audit trails.
std::string AuditEntriesReplyBody(const AuditStore& store, const Json& syncStatus);

struct AuditCsvDownload {
  std::string body;  // the export CSV, formula-like fields quoted with '
  std::string fileName = kAuditExportFileName;
  std::string contentType = kAuditExportContentType;
  // attachment; filename="tarvo_audit_log.csv"
  std::string contentDisposition;
};

AuditCsvDownload AuditCsvReply(const AuditStore& store);

}  // namespace tarvo
