// The records of the work queue and their JSON forms.
#include "records/work_row.h"

#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"
#include "records/service_code.h"

namespace tarvo {

std::string SheetOverrideKey(const std::string& fileName, const std::string& sheetName) {
  return fileName + "||" + sheetName;
}

std::string MakeRowKey(const std::string& fileName, const std::string& sheetName, int excelRow,
                       const std::string& service, const std::string& meter,
                       const std::string& month) {
  std::string key;
  key.reserve(fileName.size() + sheetName.size() + service.size() + meter.size() + month.size() +
              16);
  key.append(fileName).append("|").append(sheetName).append("|");
  key.append(std::to_string(excelRow)).append("|").append(service).append("|");
  key.append(UnicodeUpper(meter)).append("|").append(month);
  return key;
}

std::string makeMeterKey(std::string_view service, std::string_view meter, std::string_view month) {
  return Format("%s|%s|%s", padServiceCode(service), AsciiUpper(TrimSpace(meter)),
                TrimSpace(month));
}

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
  if (!r.Warning.empty()) j["warning"] = r.Warning;
  j["selected"] = r.Selected;
  j["status"] = std::string(RowStatusText(r.Status));
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.BeforeScreen.empty()) j["beforeScreen"] = r.BeforeScreen;
  return j;
}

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
  explicit ObjectText(JsonText* out) : out_(out) { out_->Char('{'); }
  ~ObjectText() { out_->Char('}'); }
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;

  template <size_t N>
  void Text(const char (&key)[N], std::string_view v) {
    out_->Key(key, first_);
    first_ = false;
    out_->String(v);
  }
  template <size_t N>
  void TextIfAny(const char (&key)[N], std::string_view v) {
    if (!v.empty()) Text(key, v);
  }
  template <size_t N>
  void Int(const char (&key)[N], int v) {
    out_->Key(key, first_);
    first_ = false;
    out_->Int(v);
  }
  template <size_t N>
  void Bool(const char (&key)[N], bool v) {
    out_->Key(key, first_);
    first_ = false;
    out_->Bool(v);
  }

 private:
  JsonText* out_;
  bool first_ = true;
};

}  // namespace

void AppendWorkRowJson(JsonText* out, const WorkRow& r) {
  ObjectText o(out);
  VisitWorkRowMembers(r, o);
}

void AppendSkippedNoteJson(JsonText* out, const SkippedNote& n) {
  ObjectText o(out);
  VisitSkippedNoteMembers(n, o);
}

void AppendSheetProfileJson(JsonText* out, const SheetProfile& p) {
  ObjectText o(out);
  VisitSheetProfileMembers(p, o);
}

void AppendWorkRowJson(std::string* out, const WorkRow& r) {
  JsonText t(std::move(*out));
  AppendWorkRowJson(&t, r);
  *out = t.Take();
}

void AppendSkippedNoteJson(std::string* out, const SkippedNote& n) {
  JsonText t(std::move(*out));
  AppendSkippedNoteJson(&t, n);
  *out = t.Take();
}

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

Result<SheetOverride> SheetOverrideFromJson(const Json& j) {
  if (!j.is_object()) return Error("sheet override: expected a JSON object");
  SheetOverride o;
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
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("sheet override: %q must be text", f.key);
    *f.dst = it->get<std::string>();
  }
  return o;
}

}  // namespace tarvo
