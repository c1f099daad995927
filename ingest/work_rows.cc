// Work-row extraction: the loaded workbooks to work rows, skipped notes and
// sheet profiles, under the billing month in force.
#include "ingest/work_rows.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "ingest/cleaning.h"
#include "ingest/patterns.h"
#include "ingest/unicode.h"

namespace tarvo {
namespace {

constexpr std::string_view kDeviation = "DEVIATION";
constexpr std::string_view kInterim = "INTERIM";

// Length of the white-space rune at s[i], or 0.
size_t spaceLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  n = std::min(n, s.size() - i);
  return TrimSpace(s.substr(i, n)).empty() ? n : 0;
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceLen(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t j = i;
    while (j < s.size() && spaceLen(s, j) == 0) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      j += c < 0x80 ? 1
                    : std::min<size_t>(c >= 0xF0   ? 4
                                       : c >= 0xE0 ? 3
                                       : c >= 0xC0 ? 2
                                                   : 1,
                                       s.size() - j);
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool matches(std::string_view text, const RE2& re) { return RE2::PartialMatch(text, re); }

// The month number of a month name's first three letters, or empty.
std::string monthNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kMonths[] = {
      {"jan", "01"}, {"feb", "02"}, {"mar", "03"}, {"apr", "04"}, {"may", "05"}, {"jun", "06"},
      {"jul", "07"}, {"aug", "08"}, {"sep", "09"}, {"oct", "10"}, {"nov", "11"}, {"dec", "12"},
  };
  // Case folding also maps the letters that (?i) lets match (long s, Kelvin).
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                   static_cast<utf8proc_ssize_t>(name.size()), &folded,
                   static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPAT));
  std::string f = n >= 0 ? std::string(reinterpret_cast<char*>(folded), static_cast<size_t>(n))
                         : AsciiLower(name);
  std::free(folded);
  std::string_view key = std::string_view(f).substr(0, 3);
  for (const auto& [k, v] : kMonths) {
    if (k == key) return std::string(v);
  }
  return "";
}

// The month-name pattern's month, or empty.
std::string monthFromName(std::string_view text) {
  re2::StringPiece name, year;
  if (!RE2::PartialMatch(text, MonthNamePattern(), &name, &year)) return "";
  std::string num = monthNumber(name);
  if (num.empty()) return "";
  return std::string(year) + num;
}

std::string joinedRow(const XlsxSheet& sheet, int row, int lastCol) {
  std::string s;
  sheet.ForEachCellInRow(row, [&](const XlsxCellView& c) {
    if (c.Col <= lastCol) s.append(c.Value);
  });
  return RemoveSpaces(s);
}

SkippedNote makeNote(const std::string& fileName, const XlsxSheet& sheet, int row,
                     std::string_view section, const std::string& meter, const std::string& service,
                     std::string_view raw, std::string note) {
  SkippedNote n;
  n.FileName = fileName;
  n.SheetName = sheet.Name;
  n.ExcelRow = row;
  n.Section = std::string(section);
  n.Service = service;
  n.Meter = meter;
  n.RawValue = std::string(raw);
  n.Note = std::move(note);
  return n;
}

// Moves the items of from to the end of to; the whole vector when to is
// still empty, so a large sheet's rows are never held twice.
template <typename T>
void appendMoved(std::vector<T>* to, std::vector<T>* from) {
  if (to->empty()) {
    to->swap(*from);
    return;
  }
  if (to->capacity() < to->size() + from->size()) {
    to->reserve(std::max(to->capacity() * 2, to->size() + from->size()));
  }
  for (T& item : *from) to->push_back(std::move(item));
  from->clear();
}

bool deviationRow(const XlsxRow& r) {
  for (int first : {1, 2}) {
    std::string_view a = r.Val(first);
    std::string_view b = r.Val(first + 1);
    std::string_view c = r.Val(first + 2);
    if (a.empty() || b.empty()) continue;
    if (matches(b, MeterTailPattern())) return true;
    if (matches(b, ServicePattern()) && c.size() == 1 && c[0] >= '3' && c[0] <= '9') {
      std::vector<std::string_view> words = fields(a);
      if (words.size() >= 2 && matches(words[words.size() - 2], SequencePattern())) return true;
    }
  }
  return false;
}

bool interimRow(const XlsxRow& r, int meterCol, int serviceCol) {
  if (meterCol <= 0 || serviceCol <= 0) return false;
  std::string_view meter = r.Val(meterCol);
  return !meter.empty() && meter.find(' ') == std::string_view::npos &&
         isServiceCode(r.Val(serviceCol));
}

std::pair<std::string, std::string> deviationMeterService(const XlsxRow& r) {
  for (int first : {1, 2}) {
    std::string_view a = r.Val(first);
    std::string_view b = r.Val(first + 1);
    if (a.empty() || b.empty()) continue;
    std::vector<std::string_view> words = fields(a);
    if (words.empty()) continue;
    std::string w(words.back());
    re2::StringPiece tail, num;
    if (RE2::PartialMatch(b, MeterTailPattern(), &tail, &num)) {
      std::string service = padServiceCode(num);
      if (!service.empty()) return {w + std::string(tail), service};
    }
    if (matches(b, ServicePattern())) {
      std::string service = padServiceCode(b);
      if (!service.empty() && words.size() >= 2) return {w, service};
    }
  }
  return {"", ""};
}

std::pair<std::string, std::string> interimMeterService(const XlsxRow& r, int meterCol,
                                                        int serviceCol, int edgeCol) {
  if (meterCol > 0 && serviceCol > 0) {
    std::string_view meter = r.Val(meterCol);
    std::string_view service = r.Val(serviceCol);
    if (!meter.empty() && isServiceCode(service)) {
      return {std::string(meter), padServiceCode(service)};
    }
  }
  const int last = std::min(7, edgeCol);
  for (int col = 2; col <= last; ++col) {
    std::string_view service = r.Val(col);
    std::string_view left = r.Val(col - 1);
    if (isServiceCode(service) && !left.empty() && !EqualsIgnoreCase(left, "workload")) {
      return {std::string(left), padServiceCode(service)};
    }
  }
  return {"", ""};
}

}  // namespace

std::string compactRowRange(const XlsxSheet& sheet, int row, int firstCol, int lastCol) {
  std::string s;
  bool ascii = true;
  sheet.ForEachCellInRow(row, [&](const XlsxCellView& c) {
    if (c.Col < firstCol || c.Col > lastCol) return;
    for (char ch : c.Value) {
      if (ch == ' ') continue;
      if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
      s.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    }
  });
  return ascii ? s : UnicodeLower(s);
}

bool looksLikeDeviationRow(const XlsxSheet& sheet, int row) { return deviationRow(sheet.Row(row)); }

bool looksLikeInterimRow(const XlsxSheet& sheet, int row, int meterCol, int serviceCol) {
  return interimRow(sheet.Row(row), meterCol, serviceCol);
}

std::pair<std::string, std::string> extractDeviationMeterService(const XlsxSheet& sheet, int row) {
  return deviationMeterService(sheet.Row(row));
}

std::pair<std::string, std::string> extractInterimMeterService(const XlsxSheet& sheet, int row,
                                                               int meterCol, int serviceCol,
                                                               int edgeCol) {
  return interimMeterService(sheet.Row(row), meterCol, serviceCol, edgeCol);
}

SheetRows parseSingleSheet(const std::string& fileName, const XlsxSheet& sheet,
                           const std::string& month, const SheetOverride* ov) {
  SheetRows out;
  SheetProfile& p = out.Profile;
  p.FileName = fileName;
  p.SheetName = sheet.Name;
  p.MaxRow = sheet.MaxRow;
  p.MaxCol = sheet.MaxCol;

  SheetColumns cols = detectSheetColumns(sheet);
  if (ov != nullptr) {
    if (int c = LetterToColIndex(ov->NewReadingCol); c > 0) {
      cols.NewReadingCol = c;
      cols.DetectedBy = "manual override";
    }
    if (int c = LetterToColIndex(ov->ReasonCol); c > 0) cols.ReasonCol = c;
    if (int c = LetterToColIndex(ov->InterimMeter); c > 0) cols.MeterCol = c;
    if (int c = LetterToColIndex(ov->InterimService); c > 0) cols.ServiceCol = c;
  }
  p.NewReadingCol = ColIndexToLetters(cols.NewReadingCol);
  p.ReasonCol = ColIndexToLetters(cols.ReasonCol);
  p.InterimMeter = ColIndexToLetters(cols.MeterCol);
  p.InterimService = ColIndexToLetters(cols.ServiceCol);
  p.DetectedBy = cols.DetectedBy;
  if (cols.NewReadingCol == 0) return out;

  std::string_view section = kInterim;
  int meterCol = cols.MeterCol;
  int serviceCol = cols.ServiceCol;
  const int compactLast = std::min(sheet.MaxCol, 12);

  // Rows without stored cells have no markers and no reading; only stored
  // rows need reading.
  const std::vector<int> rowNumbers = sheet.RowNumbers();
  size_t candidates = 0;
  for (int row : rowNumbers) {
    if (!sheet.Val(row, cols.NewReadingCol).empty()) ++candidates;
  }
  out.Rows.reserve(candidates);
  for (int row : rowNumbers) {
    std::string compact = compactRowRange(sheet, row, 1, compactLast);
    if (!compact.empty()) {
      auto has = [&](std::string_view w) { return compact.find(w) != std::string::npos; };
      if (has("consumptiondeviation") || has("seqnome")) {
        section = kDeviation;
        p.HasDeviation = true;
        continue;
      }
      if (has("interimread") || has("terimread")) {
        section = kInterim;
        continue;
      }
      if (has("accountnumber") || has("property/account")) {
        auto [m, s] = findInterimHeaderCols(sheet, row);
        if (m > 0) meterCol = m;
        if (s > 0) serviceCol = s;
        continue;
      }
    }
    if (cols.HeaderRow > 0 && row == cols.HeaderRow) continue;

    const XlsxRow cells = sheet.Row(row);
    std::string_view readingText = cells.Val(cols.NewReadingCol);
    std::string_view reasonText =
        cols.ReasonCol > 0 ? cells.Val(cols.ReasonCol) : std::string_view();
    if (readingText.empty()) continue;
    CleanedReading reading = parseCleanReadingOrCombined(readingText);
    // A header word repeated in the column is skipped, unless the cell is
    // really a reading ("1234 code 5").
    if (!reading.ok && isHeaderWord(UnicodeLower(readingText))) continue;

    std::string_view rowSection = section;
    if (deviationRow(cells)) {
      rowSection = kDeviation;
      p.HasDeviation = true;
    } else if (interimRow(cells, meterCol, serviceCol)) {
      rowSection = kInterim;
    }

    std::string meter, service;
    if (rowSection == kDeviation) {
      std::tie(meter, service) = deviationMeterService(cells);
      if (meter.empty() || service.empty()) {
        auto [m, s] = interimMeterService(cells, meterCol, serviceCol, cols.EdgeCol);
        if (!m.empty() && !s.empty()) {
          meter = m;
          service = s;
          rowSection = kInterim;
        }
      }
    } else {
      std::tie(meter, service) = interimMeterService(cells, meterCol, serviceCol, cols.EdgeCol);
      if (meter.empty() || service.empty()) {
        auto [m, s] = deviationMeterService(cells);
        if (!m.empty() && !s.empty()) {
          meter = m;
          service = s;
          rowSection = kDeviation;
          p.HasDeviation = true;
        }
      }
    }

    if (!reading.ok) {
      out.Skipped.push_back(makeNote(fileName, sheet, row, rowSection, meter, service, readingText,
                                     Format("Non-numeric text note (%q)", readingText)));
      continue;
    }
    if (meter.empty() || service.empty()) {
      out.Skipped.push_back(
          makeNote(fileName, sheet, row, rowSection, meter, service, readingText,
                   "Could not extract Meter or Service code \xE2\x80\x94 use Per-Sheet Overrides"));
      continue;
    }

    std::string reasonRaw(reasonText);
    if (reasonRaw.empty() && !reading.reason.empty()) reasonRaw = reading.reason;
    CleanedReason reason = cleanReasonCode(reasonRaw);
    std::vector<std::string> warnings;
    if (!reading.message.empty()) warnings.push_back(reading.message);
    if (!reason.message.empty()) warnings.push_back(reason.message);
    if (reason.reason.empty()) warnings.push_back("Blank reason in workbook");

    WorkRow w;
    w.FileName = fileName;
    w.SheetName = sheet.Name;
    w.ExcelRow = row;
    w.Section = std::string(rowSection);
    w.Service = service;
    w.Meter = meter;
    w.NewReading = reading.reading;
    w.Reason = reason.reason;
    w.Month = month;
    w.BlankReason = reason.reason.empty();
    for (size_t i = 0; i < warnings.size(); ++i) {
      if (i > 0) w.Warning += "; ";
      w.Warning += warnings[i];
    }
    w.Key = MakeRowKey(fileName, sheet.Name, row, service, meter, month);
    out.Rows.push_back(std::move(w));
  }
  p.RowCount = static_cast<int>(out.Rows.size());
  p.SkippedCount = static_cast<int>(out.Skipped.size());
  return out;
}

std::string detectWorkbookMonth(const XlsxWorkbook& wb) {
  for (const XlsxSheet& sheet : wb.Sheets) {
    const int lastRow = std::min(sheet.MaxRow, 10);
    const int lastCol = std::min(sheet.MaxCol, 15);
    for (int row = 1; row <= lastRow; ++row) {
      if (std::string m = monthFromName(joinedRow(sheet, row, lastCol)); !m.empty()) return m;
    }
  }
  if (std::string m = monthFromName(wb.FileName); !m.empty()) return m;
  re2::StringPiece year, mon;
  if (RE2::PartialMatch(wb.FileName, YearMonthPattern(), &year, &mon)) {
    return std::string(year) + std::string(mon);
  }
  for (const XlsxSheet& sheet : wb.Sheets) {
    const int lastRow = std::min(sheet.MaxRow, 3);
    const int lastCol = std::min(sheet.MaxCol, 5);
    for (int row = 1; row <= lastRow; ++row) {
      std::string joined = joinedRow(sheet, row, lastCol);
      re2::StringPiece y, m;
      if (RE2::PartialMatch(joined, DatePattern(), &y, &m)) {
        return Format("%s%02d", y,
                      static_cast<int>(std::strtol(std::string(m).c_str(), nullptr, 10)));
      }
    }
  }
  return "";
}

ParsedWorkbooks ParseWorkbooks(const std::vector<XlsxWorkbook>& workbooks,
                               const SheetOverrideMap& overrides, std::string_view settingsMonth,
                               Clock& clock) {
  ParsedWorkbooks out;
  std::vector<std::string> months;
  months.reserve(workbooks.size());
  for (const XlsxWorkbook& wb : workbooks) months.push_back(detectWorkbookMonth(wb));
  out.Month = std::string(settingsMonth);
  if (out.Month.empty()) {
    for (const std::string& m : months) {
      if (!m.empty()) {
        out.Month = m;
        break;
      }
    }
  }
  if (out.Month.empty()) out.Month = LocalMonth(clock.Now());

  for (size_t i = 0; i < workbooks.size(); ++i) {
    const XlsxWorkbook& wb = workbooks[i];
    const std::string& month = months[i].empty() ? out.Month : months[i];
    for (const XlsxSheet& sheet : wb.Sheets) {
      auto it = overrides.find(SheetOverrideKey(wb.FileName, sheet.Name));
      SheetRows r = parseSingleSheet(wb.FileName, sheet, month,
                                     it == overrides.end() ? nullptr : &it->second);
      const size_t first = out.Rows.size();
      for (size_t k = 0; k < r.Rows.size(); ++k) {
        r.Rows[k].ID = Format("R%04d", static_cast<int64_t>(first + k + 1));
      }
      appendMoved(&out.Rows, &r.Rows);
      appendMoved(&out.Skipped, &r.Skipped);
      out.Profiles.push_back(std::move(r.Profile));
    }
  }
  return out;
}

}  // namespace tarvo
