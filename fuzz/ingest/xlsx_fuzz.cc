// libFuzzer target: any bytes through the XLSX reader and, when they read,
// through work-row extraction.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  XlsxReadOptions opts;
  opts.maxPartBytes = 64 << 20;
  Result<XlsxWorkbook> wb = ParseXlsxBytes(
      std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.xlsx", opts);
  if (!wb.ok()) return 0;
  std::vector<XlsxWorkbook> all{std::move(wb).value()};
  ParsedWorkbooks parsed = ParseWorkbooks(all, {}, "");
  for (const WorkRow& r : parsed.Rows) (void)WorkRowToJson(r);
  return 0;
}
