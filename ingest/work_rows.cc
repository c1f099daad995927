// Work-row extraction: the loaded workbooks to work rows, skipped notes and
// sheet profiles, under the billing month in force.
#include "ingest/work_rows.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"
#include "ingest/cleaning.h"
#include "ingest/patterns.h"
#include "ingest/text_facts.h"
#include "ingest/xlsx_colors.h"

namespace tarvo {
namespace {

// Turns the sheets of a load into work rows, skipped notes and one profile per sheet. A planning
// pass settles each sheet's columns, overrides applied, and bounds how many rows it can give.
// extractSheet then walks the rows downward, carrying the section and the interim columns from
// marker rows to the rows below them, and hands each record to a WorkRowSink. Months are settled
// for the whole load before extraction, because a workbook without one may take another's. Plans
// are matched to sheets by position, so planning and extraction must walk the same workbooks in
// the same order.
constexpr std::string_view kDeviation = "DEVIATION";
constexpr std::string_view kInterim = "INTERIM";

// The month number of a month name's first three letters, or empty.
std::string monthNumber(std::string_view name) {
  // The keys are lower case and three letters long because they are compared with a folded
  // three-byte prefix: "sept" and "September" both come down to "sep".
  static constexpr std::pair<std::string_view, std::string_view> kMonths[] = {
      {"jan", "01"}, {"feb", "02"}, {"mar", "03"}, {"apr", "04"}, {"may", "05"}, {"jun", "06"},
      {"jul", "07"}, {"aug", "08"}, {"sep", "09"}, {"oct", "10"}, {"nov", "11"}, {"dec", "12"},
  };
  // Case folding also maps the letters that (?i) lets match (long s, Kelvin).
  utf8proc_uint8_t* folded = nullptr;
  // The length is passed because name is a view without a terminating null. A negative result is
  // an error, such as invalid UTF-8, and plain ASCII lowering then stands in.
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                   static_cast<utf8proc_ssize_t>(name.size()), &folded,
                   static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPAT));
  std::string f = n >= 0 ? std::string(reinterpret_cast<char*>(folded), static_cast<size_t>(n))
                         : AsciiLower(name);
  // utf8proc allocates its result with malloc, so free is the matching release; after an error
  // folded is still null and free does nothing.
  std::free(folded);
  // substr stops at the end of a shorter text, so a name under three bytes gives a short key that
  // matches no month.
  std::string_view key = std::string_view(f).substr(0, 3);
  for (const auto& [k, v] : kMonths) {
    if (k == key) return std::string(v);
  }
  return "";
}

// The month-name pattern's month, or empty.
std::string monthFromName(std::string_view text) {
  re2::StringPiece name, year;
  // The pattern captures the name first and the year second, but the result is built year first:
  // "MARCH 2025" gives "202503".
  if (!RE2::PartialMatch(text, MonthNamePattern(), &name, &year)) return "";
  std::string num = monthNumber(name);
  // A match whose name is no month counts as no match, so the caller moves on to its next source
  // instead of getting a bare year.
  if (num.empty()) return "";
  return std::string(year) + num;
}

// Runs the cells up to lastCol together without spaces, so that a month split over two cells reads
// as one text: "MARCH" in B2 and " 2025" in C2 give "MARCH2025".
std::string joinedRow(const XlsxSheet& sheet, int row, int lastCol) {
  std::string s;
  sheet.ForEachCellInRow(row, [&](const XlsxCellView& c) {
    if (c.Col <= lastCol) s.append(c.Value);
  });
  return RemoveSpaces(s);
}

// section and raw are views and are copied into the note, which may outlive the buffers behind
// them. meter comes before service, both plain strings, so a swapped pair would compile without a
// word.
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

// Judges a row by its own shape, trying columns A to C and then B to D for a list that starts one
// column in. Either the second cell holds the rest of the meter and the service ("45678 0123"), or
// it holds a service alone, and then the first and third cells must bear it out.
bool deviationRow(const XlsxRow& r, TextFacts& facts) {
  for (int first : {1, 2}) {
    std::string_view a = r.Val(first);
    std::string_view b = r.Val(first + 1);
    std::string_view c = r.Val(first + 2);
    if (a.empty() || b.empty()) continue;
    TailFacts tail = facts.Tail(b);
    if (tail.meterTail) return true;
    // The third cell must be exactly one digit from 3 to 9: "5" passes, while "2" and "10" do not.
    if (tail.service && c.size() == 1 && c[0] >= '3' && c[0] <= '9') {
      TextWords words = facts.Words(a);
      // "12 AB12345" passes, its word before the last being a sequence number; a lone "AB12345"
      // does not.
      if (words.count >= 2 && words.secondLastIsSeq) return true;
    }
  }
  return false;
}

// Column 0 means not known, and without both columns no row counts as interim here. A space in the
// meter, as in "M 7", also rules the row out, although interimMeterService still reads such a row.
bool interimRow(const XlsxRow& r, int meterCol, int serviceCol, TextFacts& facts) {
  if (meterCol <= 0 || serviceCol <= 0) return false;
  std::string_view meter = r.Val(meterCol);
  return !meter.empty() && !facts.HasSpace(meter) && isServiceCode(r.Val(serviceCol));
}

// The meter and service of a deviation row; *col, when given, receives the
// column the meter starts in.
std::pair<std::string, std::string> deviationMeterService(const XlsxRow& r, TextFacts& facts,
                                                          int* col = nullptr) {
  // Looser than deviationRow, as the third cell is not looked at: a row can give a meter and
  // service here without having passed as a deviation row.
  for (int first : {1, 2}) {
    std::string_view a = r.Val(first);
    std::string_view b = r.Val(first + 1);
    if (a.empty() || b.empty()) continue;
    TextWords words = facts.Words(a);
    if (words.count == 0) continue;
    // The meter starts with the last word, so the sequence number drops out: "12 ABC" gives "ABC".
    std::string w(words.last);
    TailFacts tail = facts.Tail(b);
    // Written before the pair is known to be good, so *col means something only when the returned
    // meter is not empty.
    if (col != nullptr) *col = first;
    if (tail.meterTail) {
      std::string service = padServiceCode(tail.num);
      // The meter runs on into the second cell: "ABC" and "45678 0123" give ABC45678 with service
      // 0123. A number that pads to no service code, such as the 099 of "45 099", gives no pair
      // here and the search goes on.
      if (!service.empty()) return {w + tail.tail, service};
    }
    if (tail.service) {
      std::string service = padServiceCode(b);
      if (!service.empty() && words.count >= 2) return {w, service};
    }
  }
  return {"", ""};
}

// The meter and service of an interim row; *at, when given, receives the
// meter's column.
std::pair<std::string, std::string> interimMeterService(const XlsxRow& r, int meterCol,
                                                        int serviceCol, int edgeCol,
                                                        int* at = nullptr) {
  // Known columns come first; the scan below runs when either is missing or the row does not fit
  // them.
  if (meterCol > 0 && serviceCol > 0) {
    std::string_view meter = r.Val(meterCol);
    std::string_view service = r.Val(serviceCol);
    if (!meter.empty() && isServiceCode(service)) {
      if (at != nullptr) *at = meterCol;
      return {std::string(meter), padServiceCode(service)};
    }
  }
  // The scan looks for a service code from column B to G, but not past edgeCol, and takes the cell
  // to its left as the meter. Starting at 2 keeps col - 1 a valid column. With edgeCol 4, a pair
  // in D and E is not found.
  const int last = std::min(7, edgeCol);
  for (int col = 2; col <= last; ++col) {
    std::string_view service = r.Val(col);
    std::string_view left = r.Val(col - 1);
    // A line such as "Workload", "250" would otherwise pass for a meter and its service.
    if (isServiceCode(service) && !left.empty() && !EqualsIgnoreCase(left, "workload")) {
      if (at != nullptr) *at = col - 1;
      return {std::string(left), padServiceCode(service)};
    }
  }
  return {"", ""};
}

// The markers of a row's compact text over columns 1..lastCol; false when
// that text is empty.
bool rowMarkers(const XlsxSheet& sheet, int row, int lastCol, TextFacts& facts, uint8_t* markers) {
  // Markers are looked for in each cell and again in the joined text, because a phrase may cross a
  // cell border: "consump" in A1 and "tion deviation" in B1. The union of both searches is
  // returned.
  std::string joined;
  uint8_t found = 0;
  sheet.ForEachCellInRow(row, [&](const XlsxCellView& c) {
    if (c.Col > lastCol) return;
    TextFacts::CompactPiece p = facts.Compact(c.Value);
    joined += p.text;
    found |= p.markers;
  });
  *markers = found | FindRowMarkers(joined);
  return !joined.empty();
}

}  // namespace

// Lowers ASCII letters in the same pass that drops spaces, and calls UnicodeLower only when a byte
// of 0x80 or above was seen. In UTF-8 such bytes make up every multi-byte character, so the byte
// tests cannot hit the middle of one.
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

bool looksLikeDeviationRow(const XlsxSheet& sheet, int row) {
  TextFacts facts;
  return deviationRow(sheet.Row(row), facts);
}

bool looksLikeInterimRow(const XlsxSheet& sheet, int row, int meterCol, int serviceCol) {
  TextFacts facts;
  return interimRow(sheet.Row(row), meterCol, serviceCol, facts);
}

std::pair<std::string, std::string> extractDeviationMeterService(const XlsxSheet& sheet, int row) {
  TextFacts facts;
  return deviationMeterService(sheet.Row(row), facts);
}

std::pair<std::string, std::string> extractInterimMeterService(const XlsxSheet& sheet, int row,
                                                               int meterCol, int serviceCol,
                                                               int edgeCol) {
  return interimMeterService(sheet.Row(row), meterCol, serviceCol, edgeCol);
}

namespace {

// A sheet's columns, overrides applied, and how many of its rows may give a
// work row at most.
struct SheetPlan {
  SheetColumns cols;
  // An upper bound used to reserve room: text notes, repeated headers and marker rows with a
  // filled reading cell are counted too. Rows whose reading formula was never saved are not, as
  // they give notes only.
  size_t candidates = 0;
};

SheetPlan planSheet(const XlsxSheet& sheet, const SheetOverride* ov) {
  SheetPlan plan;
  SheetColumns& cols = plan.cols;
  cols = detectSheetColumns(sheet);
  if (ov != nullptr) {
    // An override field takes effect only when it converts to a column above 0: " m " gives column
    // 13, while an empty field or "K1" leaves the detected column. HeaderRow and EdgeCol stay as
    // detected in any case, so the header row is still skipped after the reading column moves.
    if (int c = LetterToColIndex(ov->NewReadingCol); c > 0) {
      cols.NewReadingCol = c;
      cols.DetectedBy = "manual override";
    }
    if (int c = LetterToColIndex(ov->ReasonCol); c > 0) cols.ReasonCol = c;
    if (int c = LetterToColIndex(ov->InterimMeter); c > 0) cols.MeterCol = c;
    if (int c = LetterToColIndex(ov->InterimService); c > 0) cols.ServiceCol = c;
  }
  // Without a reading column nothing can be extracted; candidates stays 0 and extractSheet returns
  // the profile alone.
  if (cols.NewReadingCol == 0) return plan;
  sheet.ForEachCell([&](const XlsxCellView& c) {
    if (c.Col == cols.NewReadingCol && !TrimSpace(c.Value).empty()) ++plan.candidates;
  });
  return plan;
}

// The sheet's rows and notes to sink, rows without ID; returns its profile.
SheetProfile extractSheet(const std::string& fileName, const XlsxSheet& sheet,
                          const std::string& month, const SheetPlan& plan, WorkRowSink* sink) {
  SheetProfile p;
  p.FileName = fileName;
  p.SheetName = sheet.Name;
  p.MaxRow = sheet.MaxRow;
  p.MaxCol = sheet.MaxCol;

  const SheetColumns& cols = plan.cols;
  // Filled before the early return, so a sheet without a reading column still reports its size.
  // The letters are those of the plan and do not follow a later header row that moves the interim
  // columns.
  p.NewReadingCol = ColIndexToLetters(cols.NewReadingCol);
  p.ReasonCol = ColIndexToLetters(cols.ReasonCol);
  p.InterimMeter = ColIndexToLetters(cols.MeterCol);
  p.InterimService = ColIndexToLetters(cols.ServiceCol);
  p.DetectedBy = cols.DetectedBy;
  if (cols.NewReadingCol == 0) return p;

  // section, meterCol and serviceCol carry over from row to row, so the rows must be visited in
  // ascending order. A sheet counts as interim until a marker or a row's own shape says otherwise.
  std::string_view section = kInterim;
  int meterCol = cols.MeterCol;
  int serviceCol = cols.ServiceCol;
  const int compactLast = std::min(sheet.MaxCol, 12);
  // Every note of the sheet goes through here, which keeps SkippedCount equal to the notes sent.
  auto skip = [&](SkippedNote note) {
    ++p.SkippedCount;
    sink->OnSkipped(std::move(note));
  };

  // Rows without stored cells have no markers and no reading; only stored
  // rows need reading, and those whose reading is a formula never saved.
  std::vector<int> rows = sheet.RowNumbers();
  if (std::vector<int> unsaved = sheet.UnsavedFormulaRows(cols.NewReadingCol); !unsaved.empty()) {
    std::vector<int> all;
    all.reserve(rows.size() + unsaved.size());
    // set_union needs both lists sorted; it keeps the order and gives a row found in both only
    // once, so no row is read twice.
    std::set_union(rows.begin(), rows.end(), unsaved.begin(), unsaved.end(),
                   std::back_inserter(all));
    rows.swap(all);
  }
  TextFacts facts;
  for (int row : rows) {
    uint8_t markers = 0;
    if (rowMarkers(sheet, row, compactLast, facts, &markers)) {
      // The first marker in this order decides, and its row is then done: it gives neither a work
      // row nor a note, even with text in the reading column.
      if (markers & kMarkerDeviation) {
        section = kDeviation;
        p.HasDeviation = true;
        continue;
      }
      if (markers & kMarkerInterim) {
        section = kInterim;
        continue;
      }
      if (markers & kMarkerAccount) {
        // A header row may name only one of the two columns; the other keeps its earlier value.
        auto [m, s] = findInterimHeaderCols(sheet, row);
        if (m > 0) meterCol = m;
        if (s > 0) serviceCol = s;
        continue;
      }
    }
    // Tested after the markers, so a header row that also carries a marker still switches the
    // section.
    if (cols.HeaderRow > 0 && row == cols.HeaderRow) continue;

    const XlsxRow cells = sheet.Row(row);
    std::string_view readingText = cells.Val(cols.NewReadingCol);
    std::string_view reasonText =
        cols.ReasonCol > 0 ? cells.Val(cols.ReasonCol) : std::string_view();
    // An empty reading has two causes: a blank cell, passed over silently, and a formula without a
    // saved value, which must give a note so that the reading is not lost unseen.
    const bool unsaved = readingText.empty() && sheet.HasUnsavedFormula(row, cols.NewReadingCol);
    if (readingText.empty() && !unsaved) continue;
    CleanedReading reading = facts.Reading(readingText);
    // A header word repeated in the column is skipped, unless the cell is
    // really a reading ("1234 code 5").
    if (!unsaved && !reading.ok && facts.HeaderWord(readingText)) continue;

    // The row's own shape outranks the section in force, but for this row only; section stays as
    // the last marker left it.
    std::string_view rowSection = section;
    if (deviationRow(cells, facts)) {
      rowSection = kDeviation;
      p.HasDeviation = true;
    } else if (interimRow(cells, meterCol, serviceCol, facts)) {
      rowSection = kInterim;
    }

    std::string meter, service;
    int meterAt = 0;  // the column the meter was read from
    if (rowSection == kDeviation) {
      std::tie(meter, service) = deviationMeterService(cells, facts, &meterAt);
      // The section may not fit this row, so the other reader gets a turn. Its result is taken
      // whole, with its column and section, or not at all, so a meter is never paired with a
      // service from the other reading.
      if (meter.empty() || service.empty()) {
        int at = 0;
        auto [m, s] = interimMeterService(cells, meterCol, serviceCol, cols.EdgeCol, &at);
        if (!m.empty() && !s.empty()) {
          meter = m;
          service = s;
          meterAt = at;
          rowSection = kInterim;
        }
      }
    } else {
      std::tie(meter, service) =
          interimMeterService(cells, meterCol, serviceCol, cols.EdgeCol, &meterAt);
      if (meter.empty() || service.empty()) {
        int at = 0;
        auto [m, s] = deviationMeterService(cells, facts, &at);
        if (!m.empty() && !s.empty()) {
          meter = m;
          service = s;
          meterAt = at;
          rowSection = kDeviation;
          p.HasDeviation = true;
        }
      }
    }

    // The first check that fails gives the row's only note. Meter and service are read beforehand
    // so that the note can carry them when they were found.
    if (unsaved) {
      skip(makeNote(fileName, sheet, row, rowSection, meter, service, "",
                    Format("Reading cell %s%d holds a formula whose value was never saved: open "
                           "the workbook in Excel and save it, so that its values are stored",
                           ColIndexToLetters(cols.NewReadingCol), row)));
      continue;
    }
    if (reading.ok && cells.IsDate(cols.NewReadingCol)) {
      // Excel stored what was typed (4/12) as a date: the number is a day
      // count, not a reading.
      std::optional<double> serial = parseDecimalFloat(readingText);
      std::string shown = serial ? DateSerialText(*serial, sheet.Date1904) : "";
      if (shown.empty()) shown = std::string(readingText);
      skip(makeNote(
          fileName, sheet, row, rowSection, meter, service, readingText,
          Format("Reading cell %s%d holds a date (%s), not a reading: Excel changed what was typed",
                 ColIndexToLetters(cols.NewReadingCol), row, shown)));
      continue;
    }
    if (!reading.ok) {
      std::string shown = CutShownText(readingText);
      skip(makeNote(fileName, sheet, row, rowSection, meter, service, shown,
                    Format("Non-numeric text note (%q)", shown)));
      continue;
    }
    if (meter.empty() || service.empty()) {
      skip(
          makeNote(fileName, sheet, row, rowSection, meter, service, CutShownText(readingText),
                   "Could not extract Meter or Service code \xE2\x80\x94 use Per-Sheet Overrides"));
      continue;
    }
    // size() counts bytes: 20 pass, 21 give a note, and a non-ASCII character uses up more than
    // one.
    if (meter.size() > kMaxMeterLength) {
      std::string shownMeter = CutShownText(meter);
      skip(makeNote(
          fileName, sheet, row, rowSection, shownMeter, service, CutShownText(readingText),
          Format("Meter cell %s%d holds %q, longer than the %d characters of a meter number",
                 ColIndexToLetters(meterAt), row, shownMeter, kMaxMeterLength)));
      continue;
    }

    // The reason column wins over a reason split from the reading cell: "990 reason=4" beside "11"
    // gives reason 11, while the message about the split is still kept. With an empty column,
    // "4521/07" gives reason 07.
    std::string_view reasonRaw = reasonText;
    if (reasonRaw.empty() && !reading.reason.empty()) reasonRaw = reading.reason;
    CleanedReason reason = facts.Reason(reasonRaw);
    std::vector<std::string> warnings;
    if (!reading.message.empty()) warnings.push_back(reading.message);
    if (!reason.message.empty()) warnings.push_back(reason.message);
    if (reason.reason.empty()) warnings.push_back("Blank reason in workbook");
    // What the clerk hid is read but not keyed unless the operator asks.
    const bool hidden = sheet.Hidden || sheet.IsRowHidden(row);
    if (sheet.Hidden) warnings.push_back("Hidden sheet in workbook");
    if (sheet.IsRowHidden(row)) warnings.push_back("Hidden row in workbook");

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
    w.Selected = !hidden;
    // The key leaves the reading out, so a corrected reading keeps the row's key, while another
    // month or sheet changes it.
    w.Key = MakeRowKey(fileName, sheet.Name, row, service, meter, month);
    ++p.RowCount;
    sink->OnRow(std::move(w));
  }
  return p;
}

// Gives each row its queue ID, "R%04d" from 1 across the load.
class NumberingSink : public WorkRowSink {
 public:
  explicit NumberingSink(WorkRowSink* to) : to_(to) {}
  void OnRow(WorkRow&& row) override {
    // Counting up first makes the first ID R0001. Four digits are a minimum width, so row 10000
    // becomes R10000.
    row.ID = Format("R%04d", static_cast<int64_t>(++count_));
    to_->OnRow(std::move(row));
  }
  // Notes pass through without a number, so a skipped row leaves no gap in the IDs.
  void OnSkipped(SkippedNote&& note) override { to_->OnSkipped(std::move(note)); }
  void OnProfile(SheetProfile&& profile) override { to_->OnProfile(std::move(profile)); }

 private:
  WorkRowSink* to_;
  size_t count_ = 0;
};

// Keeps what it receives in memory.
class CollectingSink : public WorkRowSink {
 public:
  CollectingSink(std::vector<WorkRow>* rows, std::vector<SkippedNote>* skipped,
                 std::vector<SheetProfile>* profiles)
      : rows_(rows), skipped_(skipped), profiles_(profiles) {}
  void OnRow(WorkRow&& row) override { rows_->push_back(std::move(row)); }
  void OnSkipped(SkippedNote&& note) override { skipped_->push_back(std::move(note)); }
  void OnProfile(SheetProfile&& profile) override {
    // parseSingleSheet passes null here, as it takes the profile from extractSheet's return value.
    if (profiles_ != nullptr) profiles_->push_back(std::move(profile));
  }

 private:
  std::vector<WorkRow>* rows_;
  std::vector<SkippedNote>* skipped_;
  std::vector<SheetProfile>* profiles_;
};

const SheetOverride* overrideFor(const SheetOverrideMap& overrides, const std::string& fileName,
                                 const std::string& sheetName) {
  if (overrides.empty()) return nullptr;
  auto it = overrides.find(SheetOverrideKey(fileName, sheetName));
  // The pointer leads into the map and holds only while that entry stays; null leaves the columns
  // to detection.
  return it == overrides.end() ? nullptr : &it->second;
}

// Every sheet's plan, in load order.
std::vector<SheetPlan> planLoad(const std::vector<XlsxWorkbook>& workbooks,
                                const SheetOverrideMap& overrides) {
  std::vector<SheetPlan> plans;
  for (const XlsxWorkbook& wb : workbooks) {
    for (const XlsxSheet& sheet : wb.Sheets) {
      // A sheet without a reading column gets a plan too, otherwise the later sheets would take
      // the wrong ones.
      plans.push_back(planSheet(sheet, overrideFor(overrides, wb.FileName, sheet.Name)));
    }
  }
  return plans;
}

void extractLoad(const std::vector<XlsxWorkbook>& workbooks, const LoadMonths& months,
                 const std::vector<SheetPlan>& plans, WorkRowSink* sink) {
  // One numbering sink serves the whole load, so IDs run on across sheets and workbooks.
  NumberingSink numbered(sink);
  size_t next = 0;
  for (size_t i = 0; i < workbooks.size(); ++i) {
    const XlsxWorkbook& wb = workbooks[i];
    const bool known = i < months.OfWorkbook.size();
    // A workbook beyond the end of the list takes the global month.
    const std::string& month = known ? months.OfWorkbook[i] : months.Month;
    for (const XlsxSheet& sheet : wb.Sheets) {
      SheetProfile p = extractSheet(wb.FileName, sheet, month, plans[next++], &numbered);
      if (i < months.NoteOf.size()) p.MonthNote = months.NoteOf[i];
      numbered.OnProfile(std::move(p));
    }
  }
}

}  // namespace

SheetRows parseSingleSheet(const std::string& fileName, const XlsxSheet& sheet,
                           const std::string& month, const SheetOverride* ov) {
  SheetRows out;
  SheetPlan plan = planSheet(sheet, ov);
  out.Rows.reserve(plan.candidates);
  CollectingSink sink(&out.Rows, &out.Skipped, nullptr);
  out.Profile = extractSheet(fileName, sheet, month, plan, &sink);
  return out;
}

std::string MonthFallbackNote(const MonthFallback& f) {
  return Format("No month found in %s or its name; its rows use %s, the %s", f.FileName, f.Month,
                f.FromSettings ? "month of the settings" : "current month");
}

std::string detectWorkbookMonth(const XlsxWorkbook& wb) {
  // The first hit wins, in this order: a month name in the top 10 rows and 15 columns of a sheet,
  // a month name in the file name, a year and month in the file name, then a date in the top 3
  // rows and 5 columns. "dec.2024" in A1 therefore beats the file name "Feb 2023.xlsx".
  for (const XlsxSheet& sheet : wb.Sheets) {
    const int lastRow = std::min(sheet.MaxRow, 10);
    const int lastCol = std::min(sheet.MaxCol, 15);
    for (int row = 1; row <= lastRow; ++row) {
      if (std::string m = monthFromName(joinedRow(sheet, row, lastCol)); !m.empty()) return m;
    }
  }
  if (std::string m = monthFromName(wb.FileName); !m.empty()) return m;
  // In a file name "_" parts words as a space does ("readings_202411").
  std::string name = wb.FileName;
  std::replace(name.begin(), name.end(), '_', ' ');
  re2::StringPiece year, mon;
  // year and mon point into name, which must not change until they are copied.
  if (RE2::PartialMatch(name, YearMonthPattern(), &year, &mon)) {
    return std::string(year) + std::string(mon);
  }
  for (const XlsxSheet& sheet : wb.Sheets) {
    const int lastRow = std::min(sheet.MaxRow, 3);
    const int lastCol = std::min(sheet.MaxCol, 5);
    for (int row = 1; row <= lastRow; ++row) {
      std::string joined = joinedRow(sheet, row, lastCol);
      re2::StringPiece y, m;
      if (RE2::PartialMatch(joined, DatePattern(), &y, &m)) {
        // The month may have one digit, so it is parsed and padded: "2025/3/15" gives "202503".
        // Base 10 is given so that a leading zero does not matter.
        return Format("%s%02d", y,
                      static_cast<int>(std::strtol(std::string(m).c_str(), nullptr, 10)));
      }
    }
  }
  return "";
}

LoadMonths ResolveLoadMonths(const std::vector<XlsxWorkbook>& workbooks,
                             std::string_view settingsMonth, Clock& clock) {
  LoadMonths out;
  std::vector<std::string> found;
  found.reserve(workbooks.size());
  // All workbooks are searched before any month is given out, as a later one may supply the month
  // of an earlier one.
  for (const XlsxWorkbook& wb : workbooks) found.push_back(detectWorkbookMonth(wb));
  out.Month = std::string(settingsMonth);
  const bool fromSettings = !out.Month.empty();
  bool fromWorkbook = false;
  if (out.Month.empty()) {
    for (const std::string& m : found) {
      if (!m.empty()) {
        out.Month = m;
        fromWorkbook = true;
        break;
      }
    }
  }
  if (out.Month.empty()) out.Month = LocalMonth(clock.Now());

  for (size_t i = 0; i < workbooks.size(); ++i) {
    // A workbook's own month wins even over the settings: with settings 202501 and a workbook
    // naming 202503, its rows take 202503.
    out.OfWorkbook.push_back(found[i].empty() ? out.Month : found[i]);
    std::string note;
    // A workbook without a month of its own takes the global month; that
    // is only a real month of the workbooks when another one named it.
    if (found[i].empty() && !fromWorkbook) {
      MonthFallback f{workbooks[i].FileName, out.Month, fromSettings};
      note = MonthFallbackNote(f);
      out.Fallbacks.push_back(std::move(f));
    } else if (found[i].empty()) {
      note = Format("No month found in the workbook; its rows use %s, found in another workbook",
                    out.Month);
    }
    // An empty note is stored too, which keeps NoteOf in step with the workbooks by index.
    out.NoteOf.push_back(std::move(note));
  }
  return out;
}

void ExtractWorkRows(const std::vector<XlsxWorkbook>& workbooks, const LoadMonths& months,
                     const SheetOverrideMap& overrides, WorkRowSink* sink) {
  extractLoad(workbooks, months, planLoad(workbooks, overrides), sink);
}

ParsedWorkbooks ParseWorkbooks(const std::vector<XlsxWorkbook>& workbooks,
                               const SheetOverrideMap& overrides, std::string_view settingsMonth,
                               Clock& clock) {
  LoadMonths months = ResolveLoadMonths(workbooks, settingsMonth, clock);
  ParsedWorkbooks out;
  out.Month = months.Month;
  // Only the fallbacks are moved out; extractLoad still reads the other members of months below.
  out.Fallbacks = std::move(months.Fallbacks);
  // The rows are built in place in one array, sized for every row that may
  // give one, so it never grows by copying.
  std::vector<SheetPlan> plans = planLoad(workbooks, overrides);
  size_t candidates = 0;
  for (const SheetPlan& plan : plans) candidates += plan.candidates;
  out.Rows.reserve(candidates);
  CollectingSink sink(&out.Rows, &out.Skipped, &out.Profiles);
  extractLoad(workbooks, months, plans, &sink);
  // Many candidates were notes or headers: give the unused room back.
  if (out.Rows.capacity() > out.Rows.size() + out.Rows.size() / 4 + 64) out.Rows.shrink_to_fit();
  return out;
}

}  // namespace tarvo
