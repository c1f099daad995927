// Sheet column detection: which columns of a sheet hold the new reading, the
// reason, and the interim report's meter and service numbers.
#include "ingest/column_detect.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"
#include "ingest/cleaning.h"
#include "ingest/text_facts.h"

namespace tarvo {
namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

std::string lowerTrim(std::string_view text) { return UnicodeLower(TrimSpace(text)); }

}  // namespace

// Short words such as "nr" or "dev" must fill the whole cell, so "Device" is no reading header.
// The stems "deviat" and "new read" count anywhere in the text, so "New Readings" matches.
bool isNRHeader(std::string_view text) {
  std::string t = lowerTrim(text);
  return oneOf(t, {"nr", "dev", "actual", "reading", "new read", "deviation", "new reading",
                   "new_reading", "correct reading", "corrected reading"}) ||
         contains(t, "deviat") || contains(t, "new read");
}

// Looser than the reading test, since "code" anywhere matches, even in "Service code".
// detectSheetColumns therefore asks it only about cells beyond the report's edge.
bool isReasonHeader(std::string_view text) {
  std::string t = lowerTrim(text);
  return oneOf(t, {"rsn", "code", "rcode", "reason", "reason code"}) || contains(t, "reason") ||
         contains(t, "code");
}

bool isHeaderWord(std::string_view text) {
  return isNRHeader(text) || isReasonHeader(text) || text == "interim" || text == "page:";
}

SheetColumns detectSheetColumns(const XlsxSheet& sheet) {
  SheetColumns out;
  const int window = std::min(sheet.MaxRow, 15);
  int edge = 0;

  // This pass must finish before the header search, which skips every cell up to EdgeCol.
  for (int row = 1; row <= window; ++row) {
    sheet.ForEachCellInRow(row, [&](const XlsxCellView& c) {
      std::string_view v = TrimSpace(c.Value);
      if (v.empty()) return;
      std::string t = UnicodeLower(v);
      // Only columns 9 to 12 can mark the edge, and the rightmost mark wins: "Dev%" in J and
      // "Interim" in K give 11. With no mark the edge is 10.
      if ((t == "dev%" || contains(t, "interim")) && c.Col >= 9 && c.Col <= 12 && c.Col > edge) {
        edge = c.Col;
      }
      if (contains(t, "meter") && out.MeterCol == 0 && c.Col <= 6) out.MeterCol = c.Col;
      if ((t == "serv" || t == "service") && out.ServiceCol == 0 && c.Col <= 7) {
        out.ServiceCol = c.Col;
      }
    });
  }
  out.EdgeCol = edge == 0 ? 10 : edge;

  // The search stops after the row that names the reading column, but that row is read to its end,
  // so a reason header beside it still counts. One from an earlier row is kept as well.
  for (int row = 1; row <= window && out.NewReadingCol == 0; ++row) {
    sheet.ForEachCellInRow(row, [&](const XlsxCellView& c) {
      if (c.Col <= out.EdgeCol) return;
      std::string_view v = TrimSpace(c.Value);
      if (v.empty()) return;
      if (out.NewReadingCol == 0 && isNRHeader(v)) {
        out.NewReadingCol = c.Col;
        out.HeaderRow = row;
        out.DetectedBy = Format("header %q at %s%d", v, ColIndexToLetters(c.Col), row);
      } else if (out.ReasonCol == 0 && isReasonHeader(v)) {
        out.ReasonCol = c.Col;
      }
    });
  }

  if (out.NewReadingCol == 0) {
    // The extra slot lets the 1-based column number index the counts directly. Slot 0 stays
    // unused, so best == 0 can mean that no column was found.
    const size_t n = static_cast<size_t>(sheet.MaxCol) + 1;
    std::vector<int> red(n), yellow(n), numeric(n);
    TextFacts facts;
    sheet.ForEachCell([&](const XlsxCellView& c) {
      if (c.Col <= out.EdgeCol) return;
      std::string_view v = TrimSpace(c.Value);
      if (v.empty()) return;
      size_t col = static_cast<size_t>(c.Col);
      if (c.IsRedFont) ++red[col];
      if (c.IsYellow) ++yellow[col];
      if (facts.CleanReading(v)) ++numeric[col];
    });
    int best = 0;
    for (size_t col = 1; col < n; ++col) {
      // The strict comparison keeps the leftmost column on a tie: four red cells in K and four in
      // M choose K.
      if (red[col] > 0 && (best == 0 || red[col] > red[static_cast<size_t>(best)])) {
        best = static_cast<int>(col);
      }
    }
    if (best > 0) {
      out.NewReadingCol = best;
      out.DetectedBy = Format("red-font auto-detect (%s, %d cells)", ColIndexToLetters(best),
                              red[static_cast<size_t>(best)]);
    } else {
      // The first column with even one number wins here, not the one with the most.
      for (size_t col = 1; col < n; ++col) {
        if (numeric[col] > 0) {
          out.NewReadingCol = static_cast<int>(col);
          out.DetectedBy =
              Format("numeric column auto-detect (%s)", ColIndexToLetters(out.NewReadingCol));
          break;
        }
      }
    }
    if (out.NewReadingCol > 0 && out.ReasonCol == 0) {
      for (size_t col = static_cast<size_t>(out.NewReadingCol) + 1; col < n; ++col) {
        if (yellow[col] > 0) {
          out.ReasonCol = static_cast<int>(col);
          break;
        }
      }
    }
  }

  // Without the check on NewReadingCol, a sheet with no reading column would be given column 1 for
  // its reasons.
  if (out.NewReadingCol > 0 && out.ReasonCol == 0) out.ReasonCol = out.NewReadingCol + 1;
  return out;
}

std::pair<int, int> findInterimHeaderCols(const XlsxSheet& sheet, int row) {
  int meter = 0, service = 0;
  const int last = std::min(sheet.MaxCol, 8);
  sheet.ForEachCellInRow(row, [&](const XlsxCellView& c) {
    if (c.Col > last) return;
    std::string t = lowerTrim(c.Value);
    // The first match in the row is kept, and one cell fills one role: "Service meter" counts as
    // the meter column.
    if (meter == 0 && contains(t, "meter")) {
      meter = c.Col;
    } else if (service == 0 && (t == "serv" || t == "service")) {
      service = c.Col;
    }
  });
  return {meter, service};
}

}  // namespace tarvo
