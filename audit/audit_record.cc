// Keys, IDs and the JSON form of the audit records.
#include "audit/audit_record.h"

#include <openssl/evp.h>

#include <ctime>
#include <limits>

#include "base/format.h"
#include "base/text.h"
#include "ingest/service_code.h"

namespace tarvo {
namespace {

// Lower-case hexadecimal of the first n bytes of the SHA-256 of text.
std::string sha256Hex(std::string_view text, size_t n) {
  // A failed digest sets the length to 0 and so gives an empty text. An n beyond the 32 bytes of
  // the digest is cut to them; each byte gives two digits, so n = 12 gives 24.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n && i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The caller must make sure that at + n lies within s. Signs and spaces are refused, which the
// standard number parsers would let through, and *out is written only on success. The fields read
// here have at most four digits, so v cannot overflow.
bool readDigits(std::string_view s, size_t at, size_t n, int* out) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// True means "nothing wrong", not "found": an absent or null member leaves *out as it was. Only a
// value of another type fails.
bool getString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Absent and null members are treated as in getString. Fractions and numbers written as 1.0 are
// refused, since the JSON library holds them as floating point.
template <typename T>
bool getInt(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Unsigned values are tested first, because one above the int64 maximum would turn negative if
  // read as int64_t. For an int32_t field 2147483647 passes and 2147483648 fails.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(v);
  return true;
}

// Accepts only strict UTF-8, so that appendJsonString may copy the bytes through unchanged. Each
// character is decoded to its code point, because overlong forms and surrogates have well-formed
// bytes and show only in the value. C3 A9 gives 3, then 3 * 64 + 0x29 = E9.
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
    // Must come before the loop, which reads n - 1 bytes past the lead byte; a character cut off
    // at the end fails here.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n; entries 0 and 1 are not reached.
    // C0 AF decodes to 2F, below 80, and is refused as overlong. Lead bytes F5 to F7 pass the mask
    // above but end beyond 10FFFF.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A JSON string as DumpJson writes it.
void appendJsonString(std::string* out, std::string_view s) {
  // Broken text takes the slow way through DumpJson, so its treatment of bad bytes holds here too
  // and the two outputs cannot drift apart.
  if (!validUtf8(s)) {
    out->append(DumpJson(Json(std::string(s))));
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the characters not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Plain characters are not copied one by one but in stretches, when the next escape or the end
    // is met. For a"b the quote at index 1 first copies a, then writes its escape and sets run to
    // 2; the append after the loop copies b. Bytes from 7F up need no escape.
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
  // The key is copied without escaping, so it must be a literal free of quotes, backslashes and
  // control characters.
  if (!first) out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

void appendText(std::string* out, const char* key, std::string_view value, bool first = false) {
  appendKey(out, key, first);
  appendJsonString(out, value);
}

// Has no "first" argument and always writes a comma, so an object must open with a text member.
// The 32-bit fields widen to int64_t without loss.
void appendNumber(std::string* out, const char* key, int64_t value) {
  appendKey(out, key);
  out->append(std::to_string(value));
}

}  // namespace

std::string makeMeterKey(std::string_view service, std::string_view meter, std::string_view month) {
  // Service "0123", meter " m1 " and month "202601 " give "0123|M1|202601", so spelling variants
  // of one meter and month share a key.
  return Format("%s|%s|%s", padServiceCode(service), AsciiUpper(TrimSpace(meter)),
                TrimSpace(month));
}

std::string makeAuditEntryID(const AuditEntry& e) {
  // The fields must be filled in before this is called, the creation time above all. Operator and
  // message are not hashed, so entries that differ only there get the same ID. Changing the format
  // or the order of the fields would give existing records new IDs.
  return sha256Hex(Format("%s|%s|%s|%s|%s|%d|%s", e.MachineName, e.Key, e.Status, e.NewReading,
                          e.Reason, e.CreatedAt, e.Timestamp),
                   12);
}

std::string makeBatchRunID(const BatchRun& r) {
  // The row counts and the start and finish texts are not hashed, so they do not affect the ID.
  return "run_" + sha256Hex(Format("%s|%s|%s|%d|%s", r.MachineName, r.Operator, r.Mode, r.CreatedAt,
                                   r.Workbooks),
                            10);
}

std::optional<int64_t> ParseLocalTimestampMillis(std::string_view s) {
  // The length is tested first, which makes every fixed index here and in the readDigits calls
  // valid.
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
  // Runs before the table lookup, since month - 1 is its index. A leap second, 60, is refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Needed because mktime does not reject an impossible day but moves it on: 30 February would
  // silently become a day in March. 2024-02-29 passes, and 1900-02-29 fails since 1900 is not
  // divisible by 400.
  if (day < 1 || day > maxDay) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets the C library decide whether daylight saving time applies at that local time; 0 would
  // shift summer times by the offset.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime returns -1 on failure, but -1 is also the second before the epoch. Depending on the
  // time zone that second falls in local year 1969 or 1970, so only in those years is it taken as
  // a real time.
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

// The member names and their order must stay in step with AppendAuditEntryJson, and the names with
// AuditEntryFromJson; a new field has to be added in all three.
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
  j["status"] = e.Status;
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
  return j;
}

// The ID goes first because its text member is the one written without a comma.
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
  appendText(out, "status", e.Status);
  appendText(out, "message", e.Message);
  appendNumber(out, "createdAt", e.CreatedAt);
  out->push_back('}');
}

// Must list the same members in the same order as BatchRunToJson, or the direct text would no
// longer equal the dumped one.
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
  out->push_back('}');
}

std::optional<AuditEntry> AuditEntryFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  AuditEntry e;
  // The chain stops at the first bad member, and the half-filled record is then dropped whole. The
  // ID and status are taken as they are read: no ID is computed here, and no status is compared
  // with the known ones.
  bool ok = getString(j, "id", &e.ID) && getString(j, "timestamp", &e.Timestamp) &&
            getString(j, "key", &e.Key) && getString(j, "meterKey", &e.MeterKey) &&
            getString(j, "machineName", &e.MachineName) && getString(j, "operator", &e.Operator) &&
            getString(j, "fileName", &e.FileName) && getString(j, "sheetName", &e.SheetName) &&
            getInt(j, "excelRow", &e.ExcelRow) && getString(j, "service", &e.Service) &&
            getString(j, "meter", &e.Meter) && getString(j, "month", &e.Month) &&
            getString(j, "newReading", &e.NewReading) && getString(j, "reason", &e.Reason) &&
            getString(j, "status", &e.Status) && getString(j, "message", &e.Message) &&
            getInt(j, "createdAt", &e.CreatedAt);
  if (!ok) return std::nullopt;
  return e;
}

std::optional<BatchRun> BatchRunFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  BatchRun r;
  // The counts are 32-bit, so a "totalRows" of 3000000000 makes the whole run unreadable instead
  // of being cut to fit.
  bool ok = getString(j, "id", &r.ID) && getString(j, "startedAt", &r.StartedAt) &&
            getString(j, "finishedAt", &r.FinishedAt) &&
            getString(j, "machineName", &r.MachineName) && getString(j, "operator", &r.Operator) &&
            getString(j, "mode", &r.Mode) && getString(j, "month", &r.Month) &&
            getInt(j, "totalRows", &r.TotalRows) && getInt(j, "updatedCount", &r.UpdatedCount) &&
            getInt(j, "skippedCount", &r.SkippedCount) && getInt(j, "errorCount", &r.ErrorCount) &&
            getString(j, "workbooks", &r.Workbooks) && getInt(j, "createdAt", &r.CreatedAt);
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace tarvo
