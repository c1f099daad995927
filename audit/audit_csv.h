// The two CSV forms of audit entries: the audit log on disk (17 columns, or
// the first 12 in older files) and the export download.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_record.h"
#include "audit/csv.h"

namespace tarvo {

// Appends the audit log's header record.
void AppendAuditCsvHeader(std::string* out);
// Appends one entry as a 17-column audit log record.
void AppendAuditCsvRecord(std::string* out, const AuditEntry& entry);

// Builds an entry from an audit log record of 12 or more fields; the record's
// strings are moved out. Records with fewer fields give false. Without the
// 17-column tail, or with an empty machine field, the entry gets machineName.
bool AuditEntryFromCsvRecord(std::vector<std::string>* fields, std::string_view machineName,
                             AuditEntry* entry);

// Line numbers of damaged records kept for the operator's warning.
inline constexpr size_t kMaxListedDamagedLines = 20;

struct AuditCsvCounts {
  int loaded = 0;   // entries handed to the callback, kept damaged ones included
  int damaged = 0;  // records that failed a check: rejected by the strict reader, torn, or
                    // carrying an ID their fields do not give
  int kept = 0;     // of the damaged ones, those handed over for the meter they name
  std::vector<size_t> lines;  // 1-based lines of the first damaged records
  // Damaged records whose service code, meter and month are whole but whose
  // status cannot be read: they may have recorded an update.
  std::vector<AuditEntry> withoutStatus;
};

// Reads a whole audit log: a first record whose first field is "timestamp" is
// the header; each other well-formed record of 12 fields (the old form) or
// of 17 or more is handed to onEntry in file order, an empty ID left for the
// store to compute. The log only ever fails toward "done": a record that is
// torn (a write cut short whose line a later append ended, or the last line
// without its line feed), rejected by the strict reader, or whose ID is not
// the one its fields give, is damaged; it is still handed over, with the
// fields read whole before the damage, when those name a service code, a
// meter, a month and a status. A status cut short counts as "UPDATED" when
// it is the start of that word, the only status so begun. A damaged record
// that names the service code, meter and month but no readable status is not
// handed over; it is listed in withoutStatus.
AuditCsvCounts ParseAuditCsv(std::string_view data, std::string_view machineName,
                             const std::function<void(AuditEntry&&)>& onEntry);

// ParseAuditCsv over bytes that arrive in pieces of any size (see
// CsvPieceReader): the same entries in the same order and the same counts.
class AuditCsvParser {
 public:
  AuditCsvParser(std::string_view machineName, std::function<void(AuditEntry&&)> onEntry);
  // Hands onEntry every record complete within the bytes fed so far.
  void Feed(std::string_view piece);
  // The end of the log: the last records, then the counts.
  AuditCsvCounts Finish();

 private:
  void drain();
  void damaged(size_t line, bool kept);

  const std::string machineName_;
  const std::function<void(AuditEntry&&)> onEntry_;
  CsvPieceReader reader_;
  std::vector<std::string> fields_;
  bool first_ = true;
  AuditCsvCounts counts_;
};

// The export download. It starts with the UTF-8 byte-order mark, by which
// Excel reads it as UTF-8 (the audit log on disk has none). Fields that a
// spreadsheet would take for a formula (starting with "=", "+", "-", "@", a
// tab or a carriage return) are prefixed with a single quote; the audit log
// on disk never is.
inline constexpr char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";
void AppendExportCsvHeader(std::string* out);
void AppendExportCsvRecord(std::string* out, const AuditEntry& entry);

}  // namespace tarvo
