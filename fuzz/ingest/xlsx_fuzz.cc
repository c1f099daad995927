// libFuzzer target: any bytes through the XLSX reader and, when they read,
// through work-row extraction.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  XlsxReadOptions opts;
  opts.maxPartBytes = 64 << 20;
  opts.maxWorkbookBytes = 128 << 20;
  Result<XlsxWorkbook> wb = ParseXlsxBytes(
      std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.xlsx", opts);
  if (!wb.ok()) return 0;
  std::vector<XlsxWorkbook> all{std::move(wb).value()};
  ParsedWorkbooks parsed = ParseWorkbooks(all, {}, "");
  // The queue's JSON written as text is the tree's, whatever the cells held.
  std::string text;
  for (const WorkRow& r : parsed.Rows) {
    text.clear();
    AppendWorkRowJson(&text, r);
    if (text != DumpJson(WorkRowToJson(r))) __builtin_trap();
  }
  for (const SkippedNote& n : parsed.Skipped) {
    text.clear();
    AppendSkippedNoteJson(&text, n);
    if (text != DumpJson(SkippedNoteToJson(n))) __builtin_trap();
  }
  return 0;
}
