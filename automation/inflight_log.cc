// The in-flight record file: open records, their clears and releases.
#include "automation/inflight_log.h"

#include <algorithm>
#include <filesystem>

#include "audit/audit_csv.h"
#include "audit/audit_record.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {

namespace {

// The record's fields after a leading "op" member.
Json recordLine(const char* op, const InFlightRecord& r) {
  Json j = Json::object();
  // A null op gives the bare record, as InFlightRecordToJson needs; "begin" gives the line that
  // Begin and compactLocked write.
  if (op != nullptr) j["op"] = op;
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  // An empty holder is left out, and InFlightRecordFromJson reads a missing one back as empty.
  if (!r.Holder.empty()) j["holder"] = r.Holder;
  j["key"] = r.Key;
  j["fileName"] = r.FileName;
  j["sheetName"] = r.SheetName;
  j["excelRow"] = r.ExcelRow;
  j["meterKey"] = r.MeterKey;
  j["service"] = r.Service;
  j["meter"] = r.Meter;
  j["month"] = r.Month;
  j["newReading"] = r.NewReading;
  j["reason"] = r.Reason;
  j["at"] = r.At;
  j["createdAt"] = r.CreatedAt;
  return j;
}

// A string member of a line that may not parse: the text after "name":"
// up to the next unescaped quote, with \" and \\ undone.
std::string rawMember(std::string_view line, std::string_view name) {
  // The tag takes in both quotes and the colon, so a search for meter does not stop at
  // "meterKey":". It matches only when no space follows the colon.
  std::string tag = "\"" + std::string(name) + "\":\"";
  size_t at = line.find(tag);
  if (at == std::string_view::npos) return "";
  std::string out;
  for (size_t i = at + tag.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return out;
    // The character after a backslash is taken as it stands, so an escaped quote does not end the
    // value: A\"1 reads as A"1.
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    out += c;
  }
  // Without its closing quote the value may be incomplete, and half a meter number would hold the
  // wrong meter, so it counts as absent.
  return "";  // cut short
}

// What a damaged line still says of an open record: a hold in doubt for the
// meter its service, meter and month (or its meter key) name; nullopt when
// it names no meter (a clear or release line names none, so its record
// stays open).
std::optional<InFlightRecord> salvageRecord(std::string_view line) {
  auto j = ParseJson(line);
  // A line that parses as an object is read through its members, and one that isn't a string
  // counts as empty. Any other line is searched as raw text.
  const bool object = j && j->is_object();
  auto member = [&](const char* name) {
    if (object) {
      auto it = j->find(name);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    }
    return rawMember(line, name);
  };
  InFlightRecord r;
  r.Service = member("service");
  r.Meter = member("meter");
  r.Month = member("month");
  if (r.Service.empty() || r.Meter.empty() || r.Month.empty()) {
    std::string key = member("meterKey");
    // The key splits at its first and last bar, so a meter that itself contains a bar stays whole:
    // W|1|2|2024-05 gives service W, meter 1|2 and month 2024-05. With no bar or only one, the key
    // names no meter.
    size_t a = key.find('|'), b = key.rfind('|');
    if (a == std::string::npos || a == b) return std::nullopt;
    r.Service = key.substr(0, a);
    r.Meter = key.substr(a + 1, b - a - 1);
    r.Month = key.substr(b + 1);
    if (r.Service.empty() || r.Meter.empty() || r.Month.empty()) return std::nullopt;
  }
  // The key is rebuilt from the three parts, even if the line has its own, so that HeldFor and
  // Release find this record by the same key NewRecord would make.
  r.MeterKey = makeMeterKey(r.Service, r.Meter, r.Month);
  r.ID = member("id");
  std::string kind = member("kind");
  // A kind that is missing or unknown leaves the default, in doubt.
  if (kind == kHoldAwaitingEnter || kind == kHoldStaleClaim) r.Kind = kind;
  r.Holder = member("holder");
  r.Key = member("key");
  r.FileName = member("fileName");
  r.SheetName = member("sheetName");
  r.NewReading = member("newReading");
  r.Reason = member("reason");
  r.At = member("at");
  return r;
}

}  // namespace

Json InFlightRecordToJson(const InFlightRecord& r) { return recordLine(nullptr, r); }

// Strict reading of a whole record, with nullopt if a required member is missing or has the wrong
// type. Open then tries salvageRecord on the same line.
std::optional<InFlightRecord> InFlightRecordFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  InFlightRecord r;
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  bool ok = text("id", &r.ID) && text("key", &r.Key) && text("meterKey", &r.MeterKey) &&
            text("service", &r.Service) && text("meter", &r.Meter) && text("month", &r.Month) &&
            text("newReading", &r.NewReading) && text("reason", &r.Reason) && text("at", &r.At);
  auto at = j.find("createdAt");
  // The required strings must be present but may be empty, except the id, which closes the record,
  // and the meter key, which finds it.
  if (!ok || r.ID.empty() || r.MeterKey.empty() || at == j.end() || !at->is_number_integer()) {
    return std::nullopt;
  }
  r.CreatedAt = at->get<int64_t>();
  // Members an older file leaves out.
  std::string kind;
  if (text("kind", &kind) && (kind == kHoldAwaitingEnter || kind == kHoldStaleClaim)) {
    r.Kind = kind;
  }
  (void)text("holder", &r.Holder);
  (void)text("fileName", &r.FileName);
  (void)text("sheetName", &r.SheetName);
  if (auto row = j.find("excelRow"); row != j.end() && row->is_number_integer()) {
    r.ExcelRow = row->get<int>();
  }
  return r;
}

std::string InDoubtRowMessage(const InFlightRecord& r) {
  // This message names the holder and no reading, because what is in doubt is the other station's
  // claim.
  if (r.Kind == kHoldStaleClaim) {
    return Format(
        "HELD: meter %s (service %s, month %s) was being keyed on %s and that claim ran out "
        "before its record arrived. Look at meter %s on the host, then close the hold as found "
        "on the host or not on the host.",
        r.Meter, r.Service, r.Month, r.Holder, r.Meter);
  }
  if (r.Kind == kHoldAwaitingEnter) {
    return Format(
        "HELD: meter %s (service %s, month %s) was filled with new reading %s at %s and left for "
        "the operator's Enter, which Tarvo did not see confirmed. Look at meter %s on the host, "
        "then close the hold as found on the host or not on the host.",
        r.Meter, r.Service, r.Month, r.NewReading, r.At, r.Meter);
  }
  return Format(
      "IN DOUBT: meter %s (service %s, month %s) was being saved with new reading %s at %s and "
      "the host's answer was never seen. Check meter %s on the host before running this row "
      "again, then close the hold as found on the host or not on the host.",
      r.Meter, r.Service, r.Month, r.NewReading, r.At, r.Meter);
}

std::unique_ptr<InFlightLog> InFlightLog::Open(const std::string& dir, Clock& clock) {
  std::unique_ptr<InFlightLog> log(new InFlightLog(JoinPath(dir, kInFlightFileName), clock));
  auto bytes = platform::ReadFileBytes(log->path_);
  if (!bytes.ok()) return log;  // no file yet: nothing in flight
  MutexLock lock(log->mu_);
  std::string_view rest = *bytes;
  bool needsRewrite = false;
  size_t lineNo = 0;
  log->damage_.path = log->path_;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {  // a torn last line: its write never returned
      ++log->damaged_;
      log->tornTail_ = true;
      // The rewrite removes the fragment; otherwise the next append would continue on the same
      // line and spoil that record too.
      needsRewrite = true;
      break;
    }
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ++lineNo;
    auto j = ParseJson(line);
    std::string op = j && j->is_object() ? j->value("op", "") : "";
    // A begin line that lacks a required member does not continue here but falls through to the
    // damage handling below.
    if (op == "begin") {
      if (auto r = InFlightRecordFromJson(*j)) {
        log->open_.push_back(std::move(*r));
        continue;
      }
    } else if ((op == "clear" || op == "release") && j->contains("id") && (*j)["id"].is_string()) {
      std::string id = (*j)["id"].get<std::string>();
      // Lines are replayed in file order, so a closing line removes the record begun above it. An
      // id that matches nothing is no damage.
      std::erase_if(log->open_, [&](const InFlightRecord& r) { return r.ID == id; });
      needsRewrite = true;
      continue;
    }
    // Damage fails toward a hold: a line that still names a meter keeps it
    // held in doubt until the operator closes the hold.
    ++log->damaged_;
    ++log->damage_.damaged;
    // The list of line numbers is capped, while the counts go on rising.
    if (log->damage_.lines.size() < kMaxListedDamagedLines) log->damage_.lines.push_back(lineNo);
    needsRewrite = true;
    if (auto r = salvageRecord(line)) {
      // A record needs an id to be closed by, and one with an empty id would be refused at the
      // next load. The line number keeps the ids made in one load apart, as in
      // damaged-1700000000000-line-3.
      if (r->ID.empty()) r->ID = Format("damaged-%d-line-%d", UnixMillis(clock.Now()), lineNo);
      log->open_.push_back(std::move(*r));
      ++log->damage_.kept;
    }
  }
  if (needsRewrite) (void)log->compactLocked();  // a failed rewrite keeps the old file
  return log;
}

// The record is only built here; it holds nothing until it is passed to Begin.
InFlightRecord InFlightLog::NewRecord(const WorkRow& row, std::string_view kind) {
  auto now = clock_.Now();
  InFlightRecord r;
  r.CreatedAt = UnixMillis(now);
  {
    MutexLock lock(mu_);
    // The counter separates records made in the same millisecond, such as 1700000000000-1 and
    // 1700000000000-2. It restarts at each Open, where the time part tells new ids from old.
    r.ID = Format("%d-%d", r.CreatedAt, ++seq_);
  }
  r.Kind = std::string(kind);
  r.Key = row.Key;
  r.FileName = row.FileName;
  r.SheetName = row.SheetName;
  r.ExcelRow = row.ExcelRow;
  r.MeterKey = makeMeterKey(row.Service, row.Meter, row.Month);
  r.Service = row.Service;
  r.Meter = row.Meter;
  r.Month = row.Month;
  r.NewReading = row.NewReading;
  r.Reason = row.Reason;
  r.At = LocalDateTime(now);
  return r;
}

Status InFlightLog::appendLocked(const Json& line) {
  // The newline ends the record: Open takes a last line without one as torn and drops it.
  return platform::AppendFileSynced(path_, DumpJson(line) + "\n").Wrap("in-flight record " + path_);
}

Status InFlightLog::Begin(const InFlightRecord& r) {
  MutexLock lock(mu_);
  // The file comes first: if the append fails, the list in memory stays unchanged and the caller
  // gets the error.
  TARVO_RETURN_IF_ERROR(appendLocked(recordLine("begin", r)));
  open_.push_back(r);
  return Status::OK();
}

Status InFlightLog::Clear(std::string_view id) {
  MutexLock lock(mu_);
  TARVO_RETURN_IF_ERROR(appendLocked(Json{{"op", "clear"}, {"id", std::string(id)}}));
  std::erase_if(open_, [&](const InFlightRecord& r) { return r.ID == id; });
  return Status::OK();
}

Result<bool> InFlightLog::Release(std::string_view meterKey) {
  MutexLock lock(mu_);
  // The ids are gathered first because erasing from open_ while looping over it would invalidate
  // the iterators.
  std::vector<std::string> ids;
  for (const InFlightRecord& r : open_) {
    if (r.MeterKey == meterKey) ids.push_back(r.ID);
  }
  for (const std::string& id : ids) {
    // Each id gets its own line. If an append fails midway, the records before it stay released
    // and the rest stay open, so a second call goes on with those.
    TARVO_RETURN_IF_ERROR(appendLocked(Json{{"op", "release"}, {"id", id}}));
    std::erase_if(open_, [&](const InFlightRecord& r) { return r.ID == id; });
  }
  return !ids.empty();
}

std::optional<InFlightRecord> InFlightLog::HeldFor(std::string_view meterKey) const {
  MutexLock lock(mu_);
  // open_ is in begin order, so searching from the back finds the newest.
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if (it->MeterKey == meterKey) return *it;
  }
  return std::nullopt;
}

std::vector<InFlightRecord> InFlightLog::OpenRecords() const {
  MutexLock lock(mu_);
  return open_;
}

size_t InFlightLog::OpenCount() const {
  MutexLock lock(mu_);
  return open_.size();
}

int InFlightLog::DamagedLines() const {
  MutexLock lock(mu_);
  return damaged_;
}

TrailFileDamage InFlightLog::Damage() const {
  MutexLock lock(mu_);
  return damage_;
}

bool InFlightLog::DroppedTornTail() const {
  MutexLock lock(mu_);
  return tornTail_;
}

Status InFlightLog::Compact() {
  MutexLock lock(mu_);
  return compactLocked();
}

Status InFlightLog::compactLocked() {
  std::string bytes;
  // Keeping the order lets HeldFor still find the newest record after a reload. With nothing open,
  // the file becomes empty, which loads as an empty log.
  for (const InFlightRecord& r : open_) {
    bytes += DumpJson(recordLine("begin", r)) + "\n";
  }
  return platform::ReplaceFileAtomic(path_, bytes).Wrap("in-flight record " + path_ + " rewrite");
}

}  // namespace tarvo
