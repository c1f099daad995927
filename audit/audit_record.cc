// Keys, IDs and the JSON form of the audit records.
#include "audit/audit_record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "base/format.h"
#include "base/text.h"
#include "records/service_code.h"

namespace tarvo {
namespace {

// Lower-case hexadecimal of the first n bytes of the SHA-256 of text.
std::string sha256Hex(std::string_view text, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest counts as zero bytes long, so the function then returns an empty text instead
  // of reading an unset buffer.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two characters, the high half first, so n = 12 yields 24 characters. A larger
  // n than the digest has is cut to its length.
  for (size_t i = 0; i < n && i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Does no bounds check: the caller must make sure that at + n lies within s. Signs and spaces are
// refused, and *out is written only on success.
bool readDigits(std::string_view s, size_t at, size_t n, int* out) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// An absent or null member is no error and leaves *out at its default; only a value of another
// type makes it fail. The readers below rely on this to accept records that lack some fields.
bool getString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Unlike getString, this sets *out even when the member is absent, to the status made from an
// empty text.
bool getStatus(const Json& j, const char* key, RecordedStatus* out) {
  std::string text;
  if (!getString(j, key, &text)) return false;
  *out = RecordedStatus::FromText(text);
  return true;
}

// Reads a whole number that fits T, with absent and null treated as in getString. When it returns
// false, *out is unchanged.
template <typename T>
bool getInt(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Has to come before the signed case: is_number_integer is true for unsigned values as well, and
  // one above the int64_t range would turn negative there. For a 32-bit T, 3000000000 is above
  // 2147483647 and is refused here.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(v);
    return true;
  }
  // Refuses fractions too, even one like 3.0, because JSON numbers with a decimal point are held
  // as floating point.
  if (!it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(v);
  return true;
}

// Decides whether appendJsonString may copy the bytes as they stand. Each sequence is decoded to
// its code point, since the bit patterns alone would let overlong forms and surrogates through.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The number of leading one bits gives the length n, and the mask keeps the payload bits. A
    // continuation byte in first place, or a lead byte of 0xF8 and above, matches no case.
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // within s.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by n, with the smallest code point that needs that many bytes; the first two places
    // are never used. C0 AF decodes to 0x2F, below 0x80, so it is overlong. ED A0 80 decodes to
    // 0xD800, a surrogate.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A JSON string as DumpJson writes it.
void appendJsonString(std::string* out, std::string_view s) {
  // Invalid text goes to DumpJson itself, so that both ways of writing a record treat the bad
  // bytes alike.
  if (!validUtf8(s)) {
    out->append(DumpJson(Json(std::string(s))));
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the characters not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Ordinary bytes, including 0x7F and those of multi-byte characters, just extend the pending
    // run. For a"b the quote at i = 1 first flushes a, then writes its escape and sets run to 2;
    // the b is copied after the loop.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

// Appends "key": with the separator before it unless it is the first member.
void appendKey(std::string* out, const char* key, bool first = false) {
  // The key is written without escaping, so it must be a plain literal such as those used below.
  if (!first) out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

void appendText(std::string* out, const char* key, std::string_view value, bool first = false) {
  appendKey(out, key, first);
  appendJsonString(out, value);
}

// Has no flag for the first member; both record writers open with the text member "id".
void appendNumber(std::string* out, const char* key, int64_t value) {
  appendKey(out, key);
  out->append(std::to_string(value));
}

// One string or scalar member value of a flat object.
struct ScannedMember {
  std::string name;
  std::string value;
  // Tells "12" from 12: a bare value is kept as its trimmed source text and is converted only by
  // the user of the member.
  bool isString = false;
  bool cut = false;  // a string value the end of the text cut short
};

// Reads a JSON string from t at *p (just after its opening quote) into out;
// false when it is not closed or holds a bad escape.
bool scanString(std::string_view t, size_t* p, std::string* out) {
  // Works on a copy of the position, and *p moves only when the closing quote is found. On
  // failure, out still holds what was decoded so far, which the salvage of a cut status depends
  // on.
  size_t i = *p;
  while (i < t.size()) {
    char c = t[i++];
    if (c == '"') {
      *p = i;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A backslash as the last byte has no escape character to read.
    if (i >= t.size()) return false;
    char esc = t[i++];
    switch (esc) {
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '/':
        out->push_back('/');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        // Makes sure that all four digits are there before they are read, as the text may stop in
        // the middle of an escape.
        if (i + 4 > t.size()) return false;
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
          char h = t[i + k];
          v <<= 4;
          if (h >= '0' && h <= '9')
            v |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f')
            v |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            v |= static_cast<unsigned>(h - 'A' + 10);
          else
            return false;
        }
        i += 4;
        if (v < 0x80) {
          out->push_back(static_cast<char>(v));
        } else if (v < 0x800) {
          out->push_back(static_cast<char>(0xC0 | (v >> 6)));
          out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {  // surrogate halves stay as they are: the text is only salvaged
          out->push_back(static_cast<char>(0xE0 | (v >> 12)));
          out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// The members of a flat JSON object in t, up to the first fault.
std::vector<ScannedMember> scanMembers(std::string_view t) {
  std::vector<ScannedMember> out;
  size_t p = 0;
  // Moves the shared position p past the four JSON whitespace characters and stops safely at the
  // end of the text.
  auto ws = [&] {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\r' || t[p] == '\n')) ++p;
  };
  ws();
  if (p >= t.size() || t[p] != '{') return out;
  ++p;
  for (;;) {
    ws();
    if (p >= t.size() || t[p] != '"') return out;
    ++p;
    ScannedMember m;
    // A faulty name ends the scan, but the members gathered before it are still returned. The same
    // holds for a missing quote or colon.
    if (!scanString(t, &p, &m.name)) return out;
    ws();
    if (p >= t.size() || t[p] != ':') return out;
    ++p;
    ws();
    if (p < t.size() && t[p] == '"') {
      ++p;
      m.isString = true;
      // An unclosed string and a bad escape both arrive here. The decoded part is kept and marked
      // as cut, and such a member is the last in the list.
      if (!scanString(t, &p, &m.value)) {
        m.cut = true;
        out.push_back(std::move(m));
        return out;
      }
    } else {
      // A bare value such as a number, true or null runs to the next comma or closing brace. A
      // nested object or array ends the whole scan, so members after it are not returned.
      size_t start = p;
      while (p < t.size() && t[p] != ',' && t[p] != '}' && t[p] != '{' && t[p] != '[') ++p;
      if (p >= t.size() || t[p] == '{' || t[p] == '[') return out;  // cut short, or nested
      m.value = std::string(TrimSpace(t.substr(start, p - start)));
    }
    ws();
    if (p >= t.size()) return out;  // the value may be cut short
    char sep = t[p++];
    out.push_back(std::move(m));
    if (sep != ',') return out;
  }
}

}  // namespace

// The service must give a non-empty padded code, while meter, month and status only have to be
// non-blank. The entry's key is not looked at.
bool NamesMeter(const AuditEntry& e) {
  return !padServiceCode(e.Service).empty() && !TrimSpace(e.Meter).empty() &&
         !TrimSpace(e.Month).empty() && !TrimSpace(e.Status.Text()).empty();
}

bool RowKeyNamesOtherMeter(const AuditEntry& e) {
  std::string_view key = e.Key;
  std::string_view part[3];
  // Peels the last three fields off from the right, so a bar inside a file or sheet name does not
  // shift them. For "Route 7.xlsx|Sheet1|12|0123|M1|202601" the parts are 0123, M1 and 202601, and
  // the rest keeps two bars, as the check below requires. A key of another shape gives false.
  for (int k = 2; k >= 0; --k) {
    size_t bar = key.rfind('|');
    if (bar == std::string_view::npos) return false;
    part[k] = key.substr(bar + 1);
    key = key.substr(0, bar);
  }
  // File, sheet and Excel row come before them.
  if (std::count(key.begin(), key.end(), '|') < 2) return false;
  // Only the fields the entry fills are compared.
  bool otherService = false;
  // Codes are compared in padded form, so two spellings that pad alike agree. If neither side is a
  // usable code, the trimmed texts are compared; if only one is, the services differ.
  if (!TrimSpace(e.Service).empty()) {
    std::string svc = padServiceCode(part[0]), own = padServiceCode(e.Service);
    otherService =
        svc.empty() && own.empty() ? TrimSpace(part[0]) != TrimSpace(e.Service) : svc != own;
  }
  // Meters are compared without regard to ASCII case, months exactly; both are trimmed first.
  bool otherMeter = !TrimSpace(e.Meter).empty() &&
                    AsciiUpper(TrimSpace(part[1])) != AsciiUpper(TrimSpace(e.Meter));
  bool otherMonth = !TrimSpace(e.Month).empty() && TrimSpace(part[2]) != TrimSpace(e.Month);
  return otherService || otherMeter || otherMonth;
}

// Reads what it can from a damaged line and always returns an entry: fields that were not found
// keep their defaults. AuditEntryFromJson, in contrast, rejects a record over a single field of
// the wrong type.
AuditEntry SalvageAuditEntryJson(std::string_view line) {
  AuditEntry e;
  std::string status;
  // Members are taken in the order of the text, so a repeated name overwrites the earlier value.
  for (ScannedMember& m : scanMembers(line)) {
    std::string* text = nullptr;
    if (m.name == "id")
      text = &e.ID;
    else if (m.name == "timestamp")
      text = &e.Timestamp;
    else if (m.name == "key")
      text = &e.Key;
    else if (m.name == "meterKey")
      text = &e.MeterKey;
    else if (m.name == "machineName")
      text = &e.MachineName;
    else if (m.name == "operator")
      text = &e.Operator;
    else if (m.name == "fileName")
      text = &e.FileName;
    else if (m.name == "sheetName")
      text = &e.SheetName;
    else if (m.name == "service")
      text = &e.Service;
    else if (m.name == "meter")
      text = &e.Meter;
    else if (m.name == "month")
      text = &e.Month;
    else if (m.name == "newReading")
      text = &e.NewReading;
    else if (m.name == "reason")
      text = &e.Reason;
    else if (m.name == "status")
      text = &status;
    else if (m.name == "message")
      text = &e.Message;
    if (m.cut) {
      // A status cut short counts as "UPDATED" when it is the start of that
      // word, the only status so begun; other cut values are not used.
      std::string_view updated = RowStatusText(RowStatus::kUpdated);
      // "UPD" is completed to the full word. An empty value is ruled out explicitly, since every
      // text starts with the empty one.
      if (text == &status && !m.value.empty() && updated.starts_with(m.value)) {
        status = std::string(updated);
      }
      continue;
    }
    if (text) {
      // A bare number or null under a text field's name is ignored, and the field keeps its
      // default.
      if (m.isString) *text = std::move(m.value);
      continue;
    }
    if (m.isString) continue;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), v);
    // The whole value has to be a number in range: "12.5" stops at the point, "null" gives no
    // digits, and an overflow sets ec.
    if (ec != std::errc() || end != m.value.data() + m.value.size()) continue;
    if (m.name == "createdAt") e.CreatedAt = v;
    if (m.name == "excelRow" && v >= std::numeric_limits<int32_t>::min() &&
        v <= std::numeric_limits<int32_t>::max()) {
      e.ExcelRow = static_cast<int32_t>(v);
    }
  }
  // Set after the loop, because status was gathered as plain text that a cut value may still have
  // completed.
  e.Status = RecordedStatus::FromText(status);
  return e;
}

// The ID depends only on these seven values, in this order and with these separators; changing any
// of that gives the same entry a different ID. Message and operator do not take part. Twelve bytes
// give 24 characters.
std::string makeAuditEntryID(const AuditEntry& e) {
  return sha256Hex(Format("%s|%s|%s|%s|%s|%d|%s", e.MachineName, e.Key, e.Status.Text(),
                          e.NewReading, e.Reason, e.CreatedAt, e.Timestamp),
                   12);
}

// The counts, the start and finish times and Ended are left out, so the ID stays the same when
// they change. The prefix and ten bytes of digest make 24 characters.
std::string makeBatchRunID(const BatchRun& r) {
  return "run_" + sha256Hex(Format("%s|%s|%s|%d|%s", r.MachineName, r.Operator, r.Mode, r.CreatedAt,
                                   r.Workbooks),
                            10);
}

std::optional<int64_t> ParseLocalTimestampMillis(std::string_view s) {
  // The length is tested first, which makes the fixed positions here and in readDigits valid. The
  // accepted form is exactly "2026-12-01 08:00:00", 19 characters.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  int year, month, day, hour, minute, second;
  if (!readDigits(s, 0, 4, &year) || !readDigits(s, 5, 2, &month) || !readDigits(s, 8, 2, &day) ||
      !readDigits(s, 11, 2, &hour) || !readDigits(s, 14, 2, &minute) ||
      !readDigits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup by month. Lower bounds for the time fields are not needed,
  // as readDigits accepts no sign; a second of 60 is refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // 2024 and 2000 are leap years, 1900 is not, so February 2024 has 28 + 1 = 29 days.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // mktime would quietly carry a surplus day into the next month, so 30 February has to be refused
  // here.
  if (day < 1 || day > maxDay) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies at that local time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime returns -1 on failure, but also for the second before the epoch. In local time that
  // second falls in 1969 or 1970 depending on the zone, so in those years -1 is taken as a real
  // time.
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

// Names and order have to match AppendAuditEntryJson, as the two texts must be identical. A new
// field also needs a line in AuditEntryFromJson, and in SalvageAuditEntryJson if it is to survive
// a damaged line.
Json AuditEntryToJson(const AuditEntry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["timestamp"] = e.Timestamp;
  j["key"] = e.Key;
  j["meterKey"] = e.MeterKey;
  j["machineName"] = e.MachineName;
  j["operator"] = e.Operator;
  j["fileName"] = e.FileName;
  j["sheetName"] = e.SheetName;
  j["excelRow"] = e.ExcelRow;
  j["service"] = e.Service;
  j["meter"] = e.Meter;
  j["month"] = e.Month;
  j["newReading"] = e.NewReading;
  j["reason"] = e.Reason;
  j["status"] = std::string(e.Status.Text());
  j["message"] = e.Message;
  j["createdAt"] = e.CreatedAt;
  return j;
}

Json BatchRunToJson(const BatchRun& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["startedAt"] = r.StartedAt;
  j["finishedAt"] = r.FinishedAt;
  j["machineName"] = r.MachineName;
  j["operator"] = r.Operator;
  j["mode"] = r.Mode;
  j["month"] = r.Month;
  j["totalRows"] = r.TotalRows;
  j["updatedCount"] = r.UpdatedCount;
  j["skippedCount"] = r.SkippedCount;
  j["errorCount"] = r.ErrorCount;
  j["workbooks"] = r.Workbooks;
  j["createdAt"] = r.CreatedAt;
  // Written only when set, and AppendBatchRunJson follows the same rule. When read back, an absent
  // member leaves the field empty.
  if (!r.Ended.empty()) j["ended"] = r.Ended;
  return j;
}

// Writes straight into out without building a JSON tree, and appends, so a caller can place many
// records in one text. Only the first member passes true, to leave out the comma.
void AppendAuditEntryJson(std::string* out, const AuditEntry& e) {
  out->push_back('{');
  appendText(out, "id", e.ID, true);
  appendText(out, "timestamp", e.Timestamp);
  appendText(out, "key", e.Key);
  appendText(out, "meterKey", e.MeterKey);
  appendText(out, "machineName", e.MachineName);
  appendText(out, "operator", e.Operator);
  appendText(out, "fileName", e.FileName);
  appendText(out, "sheetName", e.SheetName);
  appendNumber(out, "excelRow", e.ExcelRow);
  appendText(out, "service", e.Service);
  appendText(out, "meter", e.Meter);
  appendText(out, "month", e.Month);
  appendText(out, "newReading", e.NewReading);
  appendText(out, "reason", e.Reason);
  appendText(out, "status", e.Status.Text());
  appendText(out, "message", e.Message);
  appendNumber(out, "createdAt", e.CreatedAt);
  out->push_back('}');
}

// The counterpart of BatchRunToJson, with the same names in the same order.
void AppendBatchRunJson(std::string* out, const BatchRun& r) {
  out->push_back('{');
  appendText(out, "id", r.ID, true);
  appendText(out, "startedAt", r.StartedAt);
  appendText(out, "finishedAt", r.FinishedAt);
  appendText(out, "machineName", r.MachineName);
  appendText(out, "operator", r.Operator);
  appendText(out, "mode", r.Mode);
  appendText(out, "month", r.Month);
  appendNumber(out, "totalRows", r.TotalRows);
  appendNumber(out, "updatedCount", r.UpdatedCount);
  appendNumber(out, "skippedCount", r.SkippedCount);
  appendNumber(out, "errorCount", r.ErrorCount);
  appendText(out, "workbooks", r.Workbooks);
  appendNumber(out, "createdAt", r.CreatedAt);
  if (!r.Ended.empty()) appendText(out, "ended", r.Ended);
  out->push_back('}');
}

// All or nothing: the first member of the wrong type or out of range stops the chain and gives no
// entry. Missing members keep their defaults and unknown ones are ignored. The ID is taken as it
// stands and is not worked out again.
std::optional<AuditEntry> AuditEntryFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  AuditEntry e;
  bool ok = getString(j, "id", &e.ID) && getString(j, "timestamp", &e.Timestamp) &&
            getString(j, "key", &e.Key) && getString(j, "meterKey", &e.MeterKey) &&
            getString(j, "machineName", &e.MachineName) && getString(j, "operator", &e.Operator) &&
            getString(j, "fileName", &e.FileName) && getString(j, "sheetName", &e.SheetName) &&
            getInt(j, "excelRow", &e.ExcelRow) && getString(j, "service", &e.Service) &&
            getString(j, "meter", &e.Meter) && getString(j, "month", &e.Month) &&
            getString(j, "newReading", &e.NewReading) && getString(j, "reason", &e.Reason) &&
            getStatus(j, "status", &e.Status) && getString(j, "message", &e.Message) &&
            getInt(j, "createdAt", &e.CreatedAt);
  if (!ok) return std::nullopt;
  return e;
}

// Follows the same rules as AuditEntryFromJson, so a run without "ended" or with some counts
// missing is still accepted.
std::optional<BatchRun> BatchRunFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  BatchRun r;
  bool ok = getString(j, "id", &r.ID) && getString(j, "startedAt", &r.StartedAt) &&
            getString(j, "finishedAt", &r.FinishedAt) &&
            getString(j, "machineName", &r.MachineName) && getString(j, "operator", &r.Operator) &&
            getString(j, "mode", &r.Mode) && getString(j, "month", &r.Month) &&
            getInt(j, "totalRows", &r.TotalRows) && getInt(j, "updatedCount", &r.UpdatedCount) &&
            getInt(j, "skippedCount", &r.SkippedCount) && getInt(j, "errorCount", &r.ErrorCount) &&
            getString(j, "workbooks", &r.Workbooks) && getInt(j, "createdAt", &r.CreatedAt) &&
            getString(j, "ended", &r.Ended);
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace tarvo
