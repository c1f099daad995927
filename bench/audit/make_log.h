// A large audit log for the benchmarks, in the store's own record form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "audit/audit_csv.h"
#include "audit/audit_store.h"
#include "base/format.h"

namespace tarvo::bench {

// n entries as the store writes them: eight machines, forty workbooks, three
// statuses, one in seven messages quoted.
inline std::string makeLog(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n) * 260);
  AppendAuditCsvHeader(&out);
  const RowStatus statuses[] = {RowStatus::kUpdated, RowStatus::kUpdated, RowStatus::kUpdated,
                                RowStatus::kSkipped, RowStatus::kError};
  const int64_t base = 1767225600000;
  for (int i = 0; i < n; ++i) {
    AuditEntry e;
    e.CreatedAt = base + static_cast<int64_t>(i) * 1500;
    e.Timestamp = LocalDateTime(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(e.CreatedAt)));
    e.FileName = Format("Route %02d readings December.xlsx", i % 40);
    e.SheetName = Format("Sheet%d", i % 3 + 1);
    e.ExcelRow = 2 + i % 900;
    e.Service = Format("%04d", 100 + i % 900);
    e.Meter = Format("MT%07d", i);
    e.Month = "202512";
    e.Key = Format("%s|%s|%d|%s|%s|%s", e.FileName, e.SheetName, e.ExcelRow, e.Service, e.Meter,
                   e.Month);
    e.MeterKey = makeMeterKey(e.Service, e.Meter, e.Month);
    e.NewReading = std::to_string(10000 + (i * 37) % 90000);
    e.Reason = std::to_string(1 + i % 12);
    e.Status = statuses[i % 5];
    e.Message = i % 7 == 0 ? "Data updated, verified against \"QR417K\"" : "Data updated";
    e.MachineName = Format("BILLING-PC-%02d", i % 8);
    e.Operator = Format("clerk%d", i % 5);
    e.ID = makeAuditEntryID(e);
    AppendAuditCsvRecord(&out, e);
  }
  return out;
}

}  // namespace tarvo::bench
