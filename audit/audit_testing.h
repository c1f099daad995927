// Audit records for tests and benchmarks: an entry and a run of a numbered
// meter, with their keys and IDs made as the store makes them.
#pragma once

#include <string>

#include "audit/audit_record.h"
#include "base/format.h"

namespace tarvo::testing {

// Meter M<n> of service 0100 in month 202601, row n + 2 of book.xlsx, keyed
// by machine at 2026-01-05 10:00, created n ms after that.
inline AuditEntry entry(const std::string& machine, int n, std::string status = "UPDATED") {
  AuditEntry e;
  e.Timestamp = "2026-01-05 10:00:00";
  e.Key = Format("book.xlsx|Sheet1|%d|0100|M%d|202601", static_cast<int64_t>(n + 2),
                 static_cast<int64_t>(n));
  e.MachineName = machine;
  e.Operator = "clerk";
  e.FileName = "book.xlsx";
  e.SheetName = "Sheet1";
  e.ExcelRow = n + 2;
  e.Service = "0100";
  e.Meter = Format("M%d", static_cast<int64_t>(n));
  e.Month = "202601";
  e.NewReading = "1234";
  e.Reason = "7";
  e.Status = RecordedStatus::FromText(status);
  e.Message = "Data updated";
  e.CreatedAt = 1767607200000 + n;
  e.MeterKey = makeMeterKey(e.Service, e.Meter, e.Month);
  e.ID = makeAuditEntryID(e);
  return e;
}

// A live run of one row on machine, created n ms after 2026-01-05 10:00.
inline BatchRun run(const std::string& machine, int n) {
  BatchRun r;
  r.StartedAt = "2026-01-05 10:00:00";
  r.FinishedAt = "2026-01-05 10:05:00";
  r.MachineName = machine;
  r.Operator = "clerk";
  r.Mode = "live";
  r.Month = "202601";
  r.TotalRows = 1;
  r.UpdatedCount = 1;
  r.Workbooks = "book.xlsx";
  r.CreatedAt = 1767607200000 + n;
  r.ID = makeBatchRunID(r);
  return r;
}

}  // namespace tarvo::testing
