// Reply bodies of the audit endpoints.
#include "audit/audit_endpoints.h"

#include "base/format.h"

namespace tarvo {

Json AuditEntriesReply(const AuditStore& store, Json syncStatus) {
  Json entries = Json::array();
  for (const AuditEntry& e : store.Entries()) entries.push_back(AuditEntryToJson(e));
  Json runs = Json::array();
  for (const BatchRun& r : store.Runs()) runs.push_back(BatchRunToJson(r));
  Json reply = Json::object();
  reply["entries"] = std::move(entries);
  reply["path"] = store.Path();
  reply["runs"] = std::move(runs);
  reply["sync"] = std::move(syncStatus);
  return reply;
}

AuditCsvDownload AuditCsvReply(const AuditStore& store) {
  AuditCsvDownload out;
  out.body = store.ReadCSVBytes();
  out.contentDisposition = Format("attachment; filename=\"%s\"", out.fileName);
  return out;
}

}  // namespace tarvo
