// Audit log and export records in CSV.
#include "audit/audit_csv.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "audit/csv.h"
#include "base/text.h"

namespace tarvo {
namespace {

// Field counts of the two record forms the writer has produced.
constexpr size_t kOldAuditCsvColumns = 12;
// Also serves as a lower bound: a record with more fields than this is still taken as the full
// form, and the extra ones are ignored.
constexpr size_t kAuditCsvColumns = 17;

// Decimal integer of the trimmed text, with an optional sign; 0 when it is
// not one or does not fit.
template <typename T>
T parseDecimal(std::string_view s) {
  s = TrimSpace(s);
  // std::from_chars accepts a leading minus but not a plus, so the plus has to go first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12a" stops at the "a" and gives 0, not 12.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::string exportField(std::string_view field) {
  std::string out;
  if (!field.empty()) {
    char c = field[0];
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') out.push_back('\'');
  }
  out.append(field);
  return out;
}

// True when a damaged entry names a service code, a meter, a month and a
// status; its meter key is then rebuilt from them.
bool keepForMeter(AuditEntry* e) {
  if (!NamesMeter(*e)) return false;
  e->MeterKey = makeMeterKey(e->Service, e->Meter, e->Month);
  return true;
}

// True when a damaged entry names a service code, a meter and a month but no
// status: whether it recorded an update cannot be told.
bool namesMeterWithoutStatus(const AuditEntry& e) {
  return TrimSpace(e.Status.Text()).empty() && !TrimSpace(e.Service).empty() &&
         !TrimSpace(e.Meter).empty() && !TrimSpace(e.Month).empty();
}

// True when cut is the start of one of our statuses other than "UPDATED".
bool begunOtherStatus(std::string_view cut) {
  if (cut.empty()) return false;
  for (RowStatus st : {RowStatus::kPending, RowStatus::kAlreadyDone, RowStatus::kVerified,
                       RowStatus::kReadyConfirm, RowStatus::kSkipped, RowStatus::kError}) {
    if (RowStatusText(st).starts_with(cut)) return true;
  }
  return false;
}

// An entry from the whole fields of a damaged record, the first `whole` of
// *fields; cut is what was read of the field after them. False unless they
// name a service code, a meter, a month and a status; with the status alone
// unreadable, *e still holds what they name.
bool salvageEntry(std::vector<std::string>* fields, size_t whole, std::string_view cut,
                  std::string_view machineName, AuditEntry* e) {
  constexpr size_t kStatus = 10;
  constexpr size_t kMonthEnd = 8;  // service, meter and month come before
  std::string status;
  if (whole > kStatus) {
    status = (*fields)[kStatus];
  } else if (std::string_view updated = RowStatusText(RowStatus::kUpdated);
             whole == kStatus && !cut.empty() && updated.starts_with(cut)) {
    status = std::string(updated);
  } else if (whole < kMonthEnd || (whole == kStatus && begunOtherStatus(cut))) {
    *e = AuditEntry{};  // names no meter, or a status that is not an update
    return false;
  }
  fields->resize(std::max(whole, kAuditCsvColumns));
  for (size_t k = whole; k < fields->size(); ++k) (*fields)[k].clear();
  (*fields)[kStatus] = std::move(status);
  return AuditEntryFromCsvRecord(fields, machineName, e) && keepForMeter(e);
}

}  // namespace

// The order here is the one AuditEntryFromCsvRecord reads by index, and drain knows a header by
// its first name, so a change to either has to be made in all three places.
void AppendAuditCsvHeader(std::string* out) {
  AppendCsvRecord(out, {"timestamp", "key", "file", "sheet", "excel_row", "service", "meter",
                        "month", "new_reading", "reason", "status", "message", "id", "meter_key",
                        "machine", "operator", "created_at"});
}

void AppendAuditCsvRecord(std::string* out, const AuditEntry& e) {
  std::string row = std::to_string(e.ExcelRow);
  std::string created = std::to_string(e.CreatedAt);
  AppendCsvRecord(out, {e.Timestamp, e.Key, e.FileName, e.SheetName, row, e.Service, e.Meter,
                        e.Month, e.NewReading, e.Reason, e.Status.Text(), e.Message, e.ID,
                        e.MeterKey, e.MachineName, e.Operator, created});
}

bool AuditEntryFromCsvRecord(std::vector<std::string>* fields, std::string_view machineName,
                             AuditEntry* e) {
  std::vector<std::string>& f = *fields;
  if (f.size() < 12) return false;
  *e = AuditEntry();
  e->Timestamp = std::move(f[0]);
  e->Key = std::move(f[1]);
  e->FileName = std::move(f[2]);
  e->SheetName = std::move(f[3]);
  int64_t row = parseDecimal<int64_t>(f[4]);
  if (row >= std::numeric_limits<int32_t>::min() && row <= std::numeric_limits<int32_t>::max()) {
    e->ExcelRow = static_cast<int32_t>(row);
  }
  e->Service = std::move(f[5]);
  e->Meter = std::move(f[6]);
  e->Month = std::move(f[7]);
  e->NewReading = std::move(f[8]);
  e->Reason = std::move(f[9]);
  e->Status = RecordedStatus::FromText(f[10]);
  e->Message = std::move(f[11]);
  e->MachineName = std::string(machineName);
  if (f.size() >= 17) {
    e->ID = std::move(f[12]);
    e->MeterKey = std::move(f[13]);
    if (!f[14].empty()) e->MachineName = std::move(f[14]);
    e->Operator = std::move(f[15]);
    e->CreatedAt = parseDecimal<int64_t>(f[16]);
  }
  return true;
}

AuditCsvCounts ParseAuditCsv(std::string_view data, std::string_view machineName,
                             const std::function<void(AuditEntry&&)>& onEntry) {
  AuditCsvParser parser(machineName, onEntry);
  parser.Feed(data);
  return parser.Finish();
}

AuditCsvParser::AuditCsvParser(std::string_view machineName,
                               std::function<void(AuditEntry&&)> onEntry)
    : machineName_(machineName), onEntry_(std::move(onEntry)) {}

void AuditCsvParser::Feed(std::string_view piece) {
  reader_.Feed(piece);
  drain();
}

// Ending the reader can release a last record that was still waiting for more bytes, hence the
// second drain before the counts are returned.
AuditCsvCounts AuditCsvParser::Finish() {
  reader_.Finish();
  drain();
  return counts_;
}

void AuditCsvParser::damaged(size_t line, bool kept) {
  ++counts_.damaged;
  if (kept) ++counts_.kept;
  if (counts_.lines.size() < kMaxListedDamagedLines) counts_.lines.push_back(line);
}

void AuditCsvParser::drain() {
  AuditEntry entry;
  auto hand = [&] {
    onEntry_(std::move(entry));
    entry = AuditEntry{};
    ++counts_.loaded;
  };
  // A damaged record not handed over that still names its meter.
  auto listIfWithoutStatus = [&] {
    if (namesMeterWithoutStatus(entry)) {
      entry.MeterKey = makeMeterKey(entry.Service, entry.Meter, entry.Month);
      counts_.withoutStatus.push_back(std::move(entry));
    }
    entry = AuditEntry{};
  };
  for (;;) {
    CsvReader::Outcome got = reader_.Next(&fields_);
    if (got == CsvReader::Outcome::kEnd || got == CsvReader::Outcome::kMore) return;
    bool wasFirst = first_;
    first_ = false;
    const size_t line = reader_.RecordLine();
    if (got == CsvReader::Outcome::kDamaged) {
      size_t whole = reader_.CompleteFields();
      std::string cut = whole < fields_.size() ? fields_[whole] : std::string();
      bool kept = salvageEntry(&fields_, whole, cut, machineName_, &entry);
      damaged(line, kept);
      if (kept) hand();
      listIfWithoutStatus();
      continue;
    }
    if (wasFirst && !fields_.empty() && fields_[0] == "timestamp") continue;
    const size_t n = fields_.size();
    const bool full = n >= kAuditCsvColumns;
    if (full || n == kOldAuditCsvColumns) {
      AuditEntryFromCsvRecord(&fields_, machineName_, &entry);
      if (!full || entry.ID.empty() || entry.ID == makeAuditEntryID(entry)) {
        hand();
        continue;
      }
      bool kept = keepForMeter(&entry);
      damaged(line, kept);
      if (kept) hand();
      listIfWithoutStatus();
      continue;
    }
    // Torn: the last field may be cut short. A fragment of a damaged record
    // counted before is not counted again.
    std::string cut = n > 0 ? fields_[n - 1] : std::string();
    bool kept = n > 0 && salvageEntry(&fields_, n - 1, cut, machineName_, &entry);
    if (!reader_.InsideDamaged() || kept) damaged(line, kept);
    if (kept) hand();
    if (!reader_.InsideDamaged()) listIfWithoutStatus();
    entry = AuditEntry{};
  }
}

void AppendExportCsvHeader(std::string* out) {
  AppendCsvRecord(out, {"timestamp", "machine", "operator", "file", "sheet", "excel_row", "service",
                        "meter", "month", "new_reading", "reason", "status", "message"});
}

void AppendExportCsvRecord(std::string* out, const AuditEntry& e) {
  std::string row = std::to_string(e.ExcelRow);
  AppendCsvRecord(out, {exportField(e.Timestamp), exportField(e.MachineName),
                        exportField(e.Operator), exportField(e.FileName), exportField(e.SheetName),
                        exportField(row), exportField(e.Service), exportField(e.Meter),
                        exportField(e.Month), exportField(e.NewReading), exportField(e.Reason),
                        exportField(e.Status.Text()), exportField(e.Message)});
}

}  // namespace tarvo
