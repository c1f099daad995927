// The records of the work queue: rows to key and their keys, skipped reading
// cells, sheet profiles and the operator's per-sheet column overrides, with
// their JSON.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_text.h"
#include "base/status.h"
#include "records/row_status.h"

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
  RowStatus Status = RowStatus::kPending;  // never kOther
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

// The meter key: "service|METER|month" with the service padded to four digits
// (empty when it is not a service code), the meter trimmed and upper-cased,
// the month trimmed. One meter is keyed at most once a month.
std::string makeMeterKey(std::string_view service, std::string_view meter, std::string_view month);

Json WorkRowToJson(const WorkRow& row);
Json SkippedNoteToJson(const SkippedNote& note);
Json SheetProfileToJson(const SheetProfile& profile);
Json SheetOverrideToJson(const SheetOverride& ov);
// The same JSON as DumpJson of the records above, appended as text without
// building a tree: the queue's lists are the bulk of the state reply.
void AppendWorkRowJson(JsonText* out, const WorkRow& row);
void AppendSkippedNoteJson(JsonText* out, const SkippedNote& note);
void AppendSheetProfileJson(JsonText* out, const SheetProfile& profile);
void AppendWorkRowJson(std::string* out, const WorkRow& row);
void AppendSkippedNoteJson(std::string* out, const SkippedNote& note);

// The members of each record's JSON text in order, for the writers that walk
// them: v.Text(key, text), v.Int(key, number), v.Bool(key, flag) and
// v.TextIfAny(key, text) for a member left out when its text is empty.
template <typename V>
void VisitWorkRowMembers(const WorkRow& r, V& v) {
  v.Text("id", r.ID);
  v.Text("key", r.Key);
  v.Text("fileName", r.FileName);
  v.Text("sheetName", r.SheetName);
  v.Int("excelRow", r.ExcelRow);
  v.Text("section", r.Section);
  v.Text("service", r.Service);
  v.Text("meter", r.Meter);
  v.Text("newReading", r.NewReading);
  v.Text("reason", r.Reason);
  v.Text("month", r.Month);
  v.Bool("blankReason", r.BlankReason);
  v.TextIfAny("warning", r.Warning);
  v.Bool("selected", r.Selected);
  v.Text("status", RowStatusText(r.Status));
  v.TextIfAny("message", r.Message);
  v.TextIfAny("beforeScreen", r.BeforeScreen);
}

template <typename V>
void VisitSkippedNoteMembers(const SkippedNote& n, V& v) {
  v.Text("fileName", n.FileName);
  v.Text("sheetName", n.SheetName);
  v.Int("excelRow", n.ExcelRow);
  v.Text("section", n.Section);
  v.Text("service", n.Service);
  v.Text("meter", n.Meter);
  v.Text("rawValue", n.RawValue);
  v.Text("note", n.Note);
}

template <typename V>
void VisitSheetProfileMembers(const SheetProfile& p, V& v) {
  v.Text("fileName", p.FileName);
  v.Text("sheetName", p.SheetName);
  v.Int("maxRow", p.MaxRow);
  v.Int("maxCol", p.MaxCol);
  v.Text("newReadingCol", p.NewReadingCol);
  v.Text("reasonCol", p.ReasonCol);
  v.Text("interimMeterCol", p.InterimMeter);
  v.Text("interimServiceCol", p.InterimService);
  v.Text("detectedBy", p.DetectedBy);
  v.Int("rowCount", p.RowCount);
  v.Int("skippedCount", p.SkippedCount);
  v.Bool("hasDeviation", p.HasDeviation);
  v.TextIfAny("monthNote", p.MonthNote);
}
// Absent keys stay empty; a key whose value is not text is an error.
Result<SheetOverride> SheetOverrideFromJson(const Json& j);

}  // namespace tarvo
