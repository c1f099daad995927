// libFuzzer target: the bytes as the one worksheet part (first half) and the
// shared strings (after a NUL) of a fixed stored package, so the XML
// handling is reached without the fuzzer having to build ZIP archives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"
#include "testing/workbook_zip.h"

namespace {

std::string storedZip(const std::string& sheet, const std::string& sst) {
  static const std::string kWorkbook =
      "<workbook><sheets><sheet name=\"F\" r:id=\"rId1\"/></sheets></workbook>";
  static const std::string kStyles =
      "<styleSheet><fonts><font/><font><color rgb=\"FFFF0000\"/></font></fonts><fills><fill/>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFFFFF00\"/></patternFill></fill>"
      "</fills><cellXfs><xf/><xf fontId=\"1\"/><xf fillId=\"1\"/></cellXfs></styleSheet>";
  return tarvo::testing::MakeZip({{"xl/workbook.xml", kWorkbook},
                                  {"xl/styles.xml", kStyles},
                                  {"xl/sharedStrings.xml", sst},
                                  {"xl/worksheets/sheet1.xml", sheet}},
                                 true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Only the first NUL splits: "ab\0cd" gives sheet "ab" and strings "cd", and later NULs stay in
  // the strings. With no NUL, substr(0, npos) takes the whole input as the sheet.
  size_t nul = in.find('\0');
  std::string sheet(in.substr(0, nul));
  std::string sst(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));
  Result<XlsxWorkbook> wb = ParseXlsxBytes(storedZip(sheet, sst), "fuzz 2025-01.xlsx");
  // A refused package is an ordinary outcome; only input that opens goes on to row parsing.
  if (!wb.ok()) return 0;
  std::vector<XlsxWorkbook> all{std::move(wb).value()};
  ParsedWorkbooks parsed = ParseWorkbooks(all, {}, "");
  (void)parsed;
  return 0;
}
