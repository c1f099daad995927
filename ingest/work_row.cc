// The records of the work queue and their JSON forms.
#include "ingest/work_row.h"

#include "base/format.h"
#include "ingest/unicode.h"

namespace tarvo {

// The names are joined as they stand, so a lookup must spell both exactly as they were when the
// override was stored.
std::string SheetOverrideKey(const std::string& fileName, const std::string& sheetName) {
  return fileName + "||" + sheetName;
}

// For example "a.xlsx", "S1", 12, "0100", "ab7" and "05" give "a.xlsx|S1|12|0100|AB7|05".
std::string MakeRowKey(const std::string& fileName, const std::string& sheetName, int excelRow,
                       const std::string& service, const std::string& meter,
                       const std::string& month) {
  std::string key;
  // The 16 extra bytes cover the five separators and the longest int, 11 characters with its sign.
  // Should upper-casing lengthen the meter, the string simply grows.
  key.reserve(fileName.size() + sheetName.size() + service.size() + meter.size() + month.size() +
              16);
  key.append(fileName).append("|").append(sheetName).append("|");
  key.append(std::to_string(excelRow)).append("|").append(service).append("|");
  // Only the meter is folded, so two spellings that differ in case give the same key; the other
  // parts stay case-sensitive.
  key.append(UnicodeUpper(meter)).append("|").append(month);
  return key;
}

// AppendWorkRowJson writes the same record as text. A field added or renamed here must change
// there too, with the same key and the same condition for leaving it out.
Json WorkRowToJson(const WorkRow& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["key"] = r.Key;
  j["fileName"] = r.FileName;
  j["sheetName"] = r.SheetName;
  j["excelRow"] = r.ExcelRow;
  j["section"] = r.Section;
  j["service"] = r.Service;
  j["meter"] = r.Meter;
  j["newReading"] = r.NewReading;
  j["reason"] = r.Reason;
  j["month"] = r.Month;
  j["blankReason"] = r.BlankReason;
  // Warning, message and beforeScreen are left out when empty, so a reader must take a missing key
  // as empty text. The other keys are present even when their value is empty or false.
  if (!r.Warning.empty()) j["warning"] = r.Warning;
  j["selected"] = r.Selected;
  j["status"] = r.Status;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.BeforeScreen.empty()) j["beforeScreen"] = r.BeforeScreen;
  return j;
}

// Has its text twin in AppendSkippedNoteJson; keep the keys of both alike. No key is left out
// here, even when empty.
Json SkippedNoteToJson(const SkippedNote& n) {
  Json j = Json::object();
  j["fileName"] = n.FileName;
  j["sheetName"] = n.SheetName;
  j["excelRow"] = n.ExcelRow;
  j["section"] = n.Section;
  j["service"] = n.Service;
  j["meter"] = n.Meter;
  j["rawValue"] = n.RawValue;
  j["note"] = n.Note;
  return j;
}

// The four column keys are the ones SheetOverrideFromJson reads, and two of them, interimMeterCol
// and interimServiceCol, differ from their member names. AppendSheetProfileJson must follow any
// change.
Json SheetProfileToJson(const SheetProfile& p) {
  Json j = Json::object();
  j["fileName"] = p.FileName;
  j["sheetName"] = p.SheetName;
  j["maxRow"] = p.MaxRow;
  j["maxCol"] = p.MaxCol;
  j["newReadingCol"] = p.NewReadingCol;
  j["reasonCol"] = p.ReasonCol;
  j["interimMeterCol"] = p.InterimMeter;
  j["interimServiceCol"] = p.InterimService;
  j["detectedBy"] = p.DetectedBy;
  j["rowCount"] = p.RowCount;
  j["skippedCount"] = p.SkippedCount;
  j["hasDeviation"] = p.HasDeviation;
  if (!p.MonthNote.empty()) j["monthNote"] = p.MonthNote;
  return j;
}

namespace {

// Writes one object's members in order: {"a":..,"b":..}.
class ObjectText {
 public:
  // The braces are tied to the object's lifetime: the text is complete JSON only once the writer
  // has gone out of scope. Copying is deleted because a copy's destructor would add a second
  // closing brace.
  explicit ObjectText(std::string* out) : out_(out) { out_->push_back('{'); }
  ~ObjectText() { out_->push_back('}'); }
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;

  void Text(std::string_view key, std::string_view v) {
    name(key);
    AppendJsonString(out_, v);
  }
  void Int(std::string_view key, int v) {
    name(key);
    *out_ += std::to_string(v);
  }
  void Bool(std::string_view key, bool v) {
    name(key);
    *out_ += v ? "true" : "false";
  }

 private:
  // Puts the comma before a member rather than after it, so a member skipped by its caller leaves
  // no stray comma. Int("a", 1) then Bool("b", true) give {"a":1,"b":true}.
  void name(std::string_view key) {
    if (!first_) out_->push_back(',');
    first_ = false;
    out_->push_back('"');
    out_->append(key);  // keys are plain names
    *out_ += "\":";
  }
  // Not owned; the string must outlive the writer, whose destructor still appends to it.
  std::string* out_;
  bool first_ = true;
};

}  // namespace

// Appends to what out already holds, so the caller writes any brackets and commas between records.
// The closing brace comes from o's destructor on return.
void AppendWorkRowJson(std::string* out, const WorkRow& r) {
  ObjectText o(out);
  o.Text("id", r.ID);
  o.Text("key", r.Key);
  o.Text("fileName", r.FileName);
  o.Text("sheetName", r.SheetName);
  o.Int("excelRow", r.ExcelRow);
  o.Text("section", r.Section);
  o.Text("service", r.Service);
  o.Text("meter", r.Meter);
  o.Text("newReading", r.NewReading);
  o.Text("reason", r.Reason);
  o.Text("month", r.Month);
  o.Bool("blankReason", r.BlankReason);
  if (!r.Warning.empty()) o.Text("warning", r.Warning);
  o.Bool("selected", r.Selected);
  o.Text("status", r.Status);
  if (!r.Message.empty()) o.Text("message", r.Message);
  if (!r.BeforeScreen.empty()) o.Text("beforeScreen", r.BeforeScreen);
}

// Keeps the keys of SkippedNoteToJson and, like the other Append functions, leaves earlier text in
// out untouched.
void AppendSkippedNoteJson(std::string* out, const SkippedNote& n) {
  ObjectText o(out);
  o.Text("fileName", n.FileName);
  o.Text("sheetName", n.SheetName);
  o.Int("excelRow", n.ExcelRow);
  o.Text("section", n.Section);
  o.Text("service", n.Service);
  o.Text("meter", n.Meter);
  o.Text("rawValue", n.RawValue);
  o.Text("note", n.Note);
}

// Mirrors SheetProfileToJson, including the test that drops monthNote when it is empty.
void AppendSheetProfileJson(std::string* out, const SheetProfile& p) {
  ObjectText o(out);
  o.Text("fileName", p.FileName);
  o.Text("sheetName", p.SheetName);
  o.Int("maxRow", p.MaxRow);
  o.Int("maxCol", p.MaxCol);
  o.Text("newReadingCol", p.NewReadingCol);
  o.Text("reasonCol", p.ReasonCol);
  o.Text("interimMeterCol", p.InterimMeter);
  o.Text("interimServiceCol", p.InterimService);
  o.Text("detectedBy", p.DetectedBy);
  o.Int("rowCount", p.RowCount);
  o.Int("skippedCount", p.SkippedCount);
  o.Bool("hasDeviation", p.HasDeviation);
  if (!p.MonthNote.empty()) o.Text("monthNote", p.MonthNote);
}

// Writes all six keys, empty ones too; SheetOverrideFromJson reads them back to the same values.
Json SheetOverrideToJson(const SheetOverride& o) {
  Json j = Json::object();
  j["fileName"] = o.FileName;
  j["sheetName"] = o.SheetName;
  j["newReadingCol"] = o.NewReadingCol;
  j["reasonCol"] = o.ReasonCol;
  j["interimMeterCol"] = o.InterimMeter;
  j["interimServiceCol"] = o.InterimService;
  return j;
}

// No key is required: {} gives an override with six empty strings, and unknown keys are ignored. A
// caller that needs a file or sheet name must check for it.
Result<SheetOverride> SheetOverrideFromJson(const Json& j) {
  if (!j.is_object()) return Error("sheet override: expected a JSON object");
  SheetOverride o;
  // Ties each JSON key to the member it fills. The pointers lead into the local o, so the table is
  // of use only within this call.
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {
      {"fileName", &o.FileName},
      {"sheetName", &o.SheetName},
      {"newReadingCol", &o.NewReadingCol},
      {"reasonCol", &o.ReasonCol},
      {"interimMeterCol", &o.InterimMeter},
      {"interimServiceCol", &o.InterimService},
  };
  for (const Field& f : fields) {
    auto it = j.find(f.key);
    // A null counts as absent and leaves the member empty.
    if (it == j.end() || it->is_null()) continue;
    // The first value of another type ends the parse, so {"reasonCol": 5} gives an error naming
    // reasonCol, and the fields already filled are dropped with o.
    if (!it->is_string()) return Errorf("sheet override: %q must be text", f.key);
    *f.dst = it->get<std::string>();
  }
  return o;
}

}  // namespace tarvo
