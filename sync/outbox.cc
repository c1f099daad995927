// The outbox's line format and its whole-file rewrite.
#include "sync/outbox.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {

Json outboxItemToJson(const outboxItem& item) {
  Json j = Json::object();
  j["kind"] = item.Kind;
  if (item.Entry) j["entry"] = AuditEntryToJson(*item.Entry);
  if (item.Run) j["run"] = BatchRunToJson(*item.Run);
  return j;
}

std::optional<outboxItem> outboxItemFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  outboxItem item;
  if (auto k = j.find("kind"); k != j.end()) {
    if (!k->is_string()) return std::nullopt;
    item.Kind = k->get<std::string>();
  }
  if (auto e = j.find("entry"); e != j.end() && !e->is_null()) {
    item.Entry = AuditEntryFromJson(*e);
    if (!item.Entry) return std::nullopt;
  }
  if (auto r = j.find("run"); r != j.end() && !r->is_null()) {
    item.Run = BatchRunFromJson(*r);
    if (!item.Run) return std::nullopt;
  }
  if (!item.Entry && !item.Run) return std::nullopt;
  return item;
}

std::vector<outboxItem> ParseOutbox(std::string_view data) {
  std::vector<outboxItem> out;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.size() > kMaxJsonLine) break;
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto j = ParseJson(line);
    if (!j) continue;
    if (auto item = outboxItemFromJson(*j)) out.push_back(std::move(*item));
  }
  return out;
}

std::string EncodeOutbox(const std::vector<outboxItem>& items) {
  std::string out;
  for (const outboxItem& item : items) {
    out += DumpJson(outboxItemToJson(item));
    out += '\n';
  }
  return out;
}

Status RewriteFileAtomically(const std::string& path, std::string_view data) {
  return platform::ReplaceFileAtomic(path, data);
}

}  // namespace tarvo
