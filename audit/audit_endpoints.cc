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

std::string AuditEntriesReplyBody(const AuditStore& store, const Json& syncStatus) {
  std::string out = "{\"entries\":[";
  out.reserve(store.EntryCount() * 480 + 256);
  store.AppendEntriesJson(&out);
  out += "],\"path\":";
  out += DumpJson(Json(store.Path()));
  out += ",\"runs\":[";
  bool first = true;
  for (const BatchRun& r : store.Runs()) {
    if (!first) out.push_back(',');
    first = false;
    AppendBatchRunJson(&out, r);
  }
  out += "],\"sync\":";
  out += DumpJson(syncStatus);
  out += "}";
  return out;
}

AuditCsvDownload AuditCsvReply(const AuditStore& store) {
  AuditCsvDownload out;
  out.body = store.ReadCSVBytes();
  out.contentDisposition = Format("attachment; filename=\"%s\"", out.fileName);
  return out;
}

}  // namespace tarvo
