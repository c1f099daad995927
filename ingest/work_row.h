// The records of the work queue: rows to key, skipped reading cells, sheet
// profiles and the operator's per-sheet column overrides, with their JSON.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "base/status.h"

namespace tarvo {

struct WorkRow {
  std::string ID;  // "R%04d", the row's position in the whole queue
  std::string Key;
  std::string FileName;
  std::string SheetName;
  int ExcelRow = 0;
  std::string Section;  // "DEVIATION" or "INTERIM"
  std::string Service;
  std::string Meter;
  std::string NewReading;
  std::string Reason;
  std::string Month;
  bool BlankReason = false;
  std::string Warning;
  bool Selected = true;
  std::string Status = "PENDING";
  std::string Message;
  std::string BeforeScreen;
};

struct SkippedNote {
  std::string FileName;
  std::string SheetName;
  int ExcelRow = 0;
  std::string Section;
  std::string Service;
  std::string Meter;
  std::string RawValue;
  std::string Note;
};

struct SheetProfile {
  std::string FileName;
  std::string SheetName;
  int MaxRow = 0;
  int MaxCol = 0;
  std::string NewReadingCol;
  std::string ReasonCol;
  std::string InterimMeter;
  std::string InterimService;
  std::string DetectedBy;
  int RowCount = 0;
  int SkippedCount = 0;
  bool HasDeviation = false;
  // Set when the workbook names no month and its rows took the settings
  // month or the current month; JSON "monthNote", omitted when empty.
  std::string MonthNote;
};

struct SheetOverride {
  std::string FileName;
  std::string SheetName;
  std::string NewReadingCol;
  std::string ReasonCol;
  std::string InterimMeter;
  std::string InterimService;
};

// Overrides keyed by file name, "||" and sheet name.
using SheetOverrideMap = std::map<std::string, SheetOverride>;
std::string SheetOverrideKey(const std::string& fileName, const std::string& sheetName);

// The row key: file, sheet, Excel row, service, meter upper-cased, month.
std::string MakeRowKey(const std::string& fileName, const std::string& sheetName, int excelRow,
                       const std::string& service, const std::string& meter,
                       const std::string& month);

Json WorkRowToJson(const WorkRow& row);
Json SkippedNoteToJson(const SkippedNote& note);
Json SheetProfileToJson(const SheetProfile& profile);
Json SheetOverrideToJson(const SheetOverride& ov);
// The same JSON as DumpJson of the records above, appended as text without
// building a tree: the queue's lists are the bulk of the state reply.
void AppendWorkRowJson(std::string* out, const WorkRow& row);
void AppendSkippedNoteJson(std::string* out, const SkippedNote& note);
void AppendSheetProfileJson(std::string* out, const SheetProfile& profile);
// Absent keys stay empty; a key whose value is not text is an error.
Result<SheetOverride> SheetOverrideFromJson(const Json& j);

}  // namespace tarvo
