// The audit records: one attempt on a work row (AuditEntry) and one live
// batch run (BatchRun), their keys and IDs, and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "records/row_status.h"
#include "records/work_row.h"

namespace tarvo {

struct AuditEntry {
  std::string ID;
  std::string Timestamp;  // local time, YYYY-MM-DD HH:MM:SS
  std::string Key;        // the work row's key
  std::string MeterKey;   // makeMeterKey of service, meter and month
  std::string MachineName;
  std::string Operator;
  std::string FileName;
  std::string SheetName;
  int32_t ExcelRow = 0;
  std::string Service;
  std::string Meter;
  std::string Month;
  std::string NewReading;
  std::string Reason;
  RecordedStatus Status;  // ours: UPDATED, SKIPPED or ERROR; a peer's text kept as read
  std::string Message;
  int64_t CreatedAt = 0;  // the same instant as Timestamp, ms since the epoch

  bool operator==(const AuditEntry&) const = default;
};

struct BatchRun {
  std::string ID;  // "run_" and 20 hexadecimal digits
  std::string StartedAt;
  std::string FinishedAt;
  std::string MachineName;
  std::string Operator;
  std::string Mode;
  std::string Month;
  int32_t TotalRows = 0;
  int32_t UpdatedCount = 0;
  int32_t SkippedCount = 0;
  int32_t ErrorCount = 0;
  std::string Workbooks;  // file names joined by ", "
  int64_t CreatedAt = 0;
  // How the run ended, in the operator's words ("Finished", "Stopped by the
  // operator", ...); empty in records from before it was kept. Not part of
  // the ID, and written only when set.
  std::string Ended;

  bool operator==(const BatchRun&) const = default;
};

// 24 lower-case hexadecimal digits: the first 12 bytes of the SHA-256 of
// machine, key, status, reading, reason, creation time and timestamp.
std::string makeAuditEntryID(const AuditEntry& entry);

// "run_" and the first 10 bytes, in hexadecimal, of the SHA-256 of machine,
// operator, mode, creation time and workbooks.
std::string makeBatchRunID(const BatchRun& run);

// True when the entry names a service code, a meter, a month and a status:
// enough to know which meter a damaged record is about.
bool NamesMeter(const AuditEntry& entry);

// True when the row key has the form of a work row's key but names another
// service, meter or month than the entry's own fields (those it fills).
bool RowKeyNamesOtherMeter(const AuditEntry& entry);

// Reads local time "YYYY-MM-DD HH:MM:SS" as milliseconds since the epoch.
std::optional<int64_t> ParseLocalTimestampMillis(std::string_view text);

// JSON objects with every key, in the order of the record's fields as the
// exchange lists them.
Json AuditEntryToJson(const AuditEntry& entry);
Json BatchRunToJson(const BatchRun& run);

// Append the same text as DumpJson of the JSON objects above, written
// directly (for long lists of records).
void AppendAuditEntryJson(std::string* out, const AuditEntry& entry);
void AppendBatchRunJson(std::string* out, const BatchRun& run);

// Decodes an object; absent or null members keep their empty value, unknown
// members are ignored. nullopt when the value is not an object or a member
// has the wrong type or range.
std::optional<AuditEntry> AuditEntryFromJson(const Json& j);
std::optional<BatchRun> BatchRunFromJson(const Json& j);

// What can still be read of a damaged entry line: the members of a flat
// object up to the first fault (a line cut short, a member of the wrong
// type is left out; a status cut short that begins "UPDATED" is that). An
// empty entry when the text is no object at all.
AuditEntry SalvageAuditEntryJson(std::string_view line);

}  // namespace tarvo
