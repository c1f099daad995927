// Work-row extraction: the loaded workbooks to work rows, skipped notes and
// sheet profiles, under the billing month in force.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "ingest/column_detect.h"
#include "ingest/xlsx_workbook.h"
#include "records/service_code.h"
#include "records/work_row.h"

namespace tarvo {

// The longest meter number the readings screen takes, in bytes; a longer
// meter text gives a skipped note, not a row.
inline constexpr size_t kMaxMeterLength = 20;

// A workbook that names no month, and the month its rows took instead.
struct MonthFallback {
  std::string FileName;
  std::string Month;
  bool FromSettings = false;  // the settings month; else the current month
};

// The operator's line for a fallback, naming the file and the month.
std::string MonthFallbackNote(const MonthFallback& f);

struct ParsedWorkbooks {
  std::string Month;  // the global month in force
  std::vector<MonthFallback> Fallbacks;
  std::vector<WorkRow> Rows;
  std::vector<SkippedNote> Skipped;
  std::vector<SheetProfile> Profiles;
};

// Reads every sheet of every workbook, in load order. settingsMonth may be
// empty; the clock gives the current month when nothing else does.
ParsedWorkbooks ParseWorkbooks(const std::vector<XlsxWorkbook>& workbooks,
                               const SheetOverrideMap& overrides, std::string_view settingsMonth,
                               Clock& clock = Clock::Real());

// The months of one load: the month in force and the one each workbook's
// rows take, with the notes of the workbooks that name none.
struct LoadMonths {
  std::string Month;                    // the global month in force
  std::vector<std::string> OfWorkbook;  // one per workbook, never empty
  std::vector<std::string> NoteOf;      // one per workbook; its sheets' MonthNote
  std::vector<MonthFallback> Fallbacks;
};

// The months ParseWorkbooks uses, found without reading any rows.
LoadMonths ResolveLoadMonths(const std::vector<XlsxWorkbook>& workbooks,
                             std::string_view settingsMonth, Clock& clock = Clock::Real());

// Receives the records of a load as they are made, in queue order: a
// sheet's rows and notes, then its profile. Each record is the sink's to
// keep; nothing else holds it.
class WorkRowSink {
 public:
  virtual ~WorkRowSink() = default;
  virtual void OnRow(WorkRow&& row) = 0;
  virtual void OnSkipped(SkippedNote&& note) = 0;
  virtual void OnProfile(SheetProfile&& profile) = 0;
};

// The same records as ParseWorkbooks, handed to sink one at a time instead
// of held together, rows numbered across the load; months comes from
// ResolveLoadMonths on the same workbooks.
void ExtractWorkRows(const std::vector<XlsxWorkbook>& workbooks, const LoadMonths& months,
                     const SheetOverrideMap& overrides, WorkRowSink* sink);

// The month a workbook names (cells, file name, dates) as YYYYMM, or empty.
std::string detectWorkbookMonth(const XlsxWorkbook& workbook);

struct SheetRows {
  std::vector<WorkRow> Rows;  // without ID
  std::vector<SkippedNote> Skipped;
  SheetProfile Profile;
};

// Reads one sheet; ov may be null.
SheetRows parseSingleSheet(const std::string& fileName, const XlsxSheet& sheet,
                           const std::string& month, const SheetOverride* ov);

// Row helpers, columns 1-based.
std::string compactRowRange(const XlsxSheet& sheet, int row, int firstCol, int lastCol);
bool looksLikeDeviationRow(const XlsxSheet& sheet, int row);
bool looksLikeInterimRow(const XlsxSheet& sheet, int row, int meterCol, int serviceCol);
// (meter, service); both empty when not found.
std::pair<std::string, std::string> extractDeviationMeterService(const XlsxSheet& sheet, int row);
std::pair<std::string, std::string> extractInterimMeterService(const XlsxSheet& sheet, int row,
                                                               int meterCol, int serviceCol,
                                                               int edgeCol);

}  // namespace tarvo
