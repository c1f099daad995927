// Sheet column detection: which columns of a sheet hold the new reading, the
// reason, and the interim report's meter and service numbers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ingest/xlsx_workbook.h"

namespace tarvo {

// Column numbers are 1-based; 0 means none.
struct SheetColumns {
  int NewReadingCol = 0;
  int ReasonCol = 0;
  int HeaderRow = 0;
  int EdgeCol = 10;  // last column of the printed report
  int MeterCol = 0;
  int ServiceCol = 0;
  std::string DetectedBy;  // how the new-reading column was chosen
};

// Header words, header row search, then red-font and numeric auto-detection.
SheetColumns detectSheetColumns(const XlsxSheet& sheet);

// The meter and service columns named in one row (0 where none).
std::pair<int, int> findInterimHeaderCols(const XlsxSheet& sheet, int row);

bool isNRHeader(std::string_view text);
bool isReasonHeader(std::string_view text);
// text is expected lower-cased by the caller.
bool isHeaderWord(std::string_view text);

}  // namespace tarvo
