// Test helper: sheets built from cell tables, with red-font and yellow-fill
// marks.
#pragma once

#include <string>
#include <vector>

#include "ingest/xlsx_workbook.h"

namespace tarvo::testing {

struct TestCell {
  std::string ref;  // "K4"
  std::string value;
  char mark = ' ';  // 'r' red font, 'y' yellow fill, 'b' both, 'd' a date number
};

inline XlsxSheet MakeSheet(const std::vector<TestCell>& cells, std::string name = "S1") {
  XlsxSheet s;
  s.Name = std::move(name);
  for (const TestCell& c : cells) {
    auto [row, col] = parseCellRef(c.ref);
    XlsxCell cell;
    cell.Value = c.value;
    cell.IsRedFont = c.mark == 'r' || c.mark == 'b';
    cell.IsYellow = c.mark == 'y' || c.mark == 'b';
    cell.IsDate = c.mark == 'd';
    s.SetCell(row, col, cell);
  }
  return s;
}

}  // namespace tarvo::testing
