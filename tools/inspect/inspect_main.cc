// tarvo-inspect FILE... [--month YYYYMM]: reads the workbooks as one load and
// prints what the queue would hold, as one JSON object on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"

namespace tarvo {
namespace {

int usage() {
  std::fprintf(stderr, "usage: tarvo-inspect FILE... [--month YYYYMM]\n");
  return 2;
}

int run(int argc, char** argv) {
  std::vector<std::string> files;
  std::string month;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--month") {
      if (i + 1 >= argc) return usage();
      month = argv[++i];
    } else if (arg.rfind("--month=", 0) == 0) {
      month = arg.substr(8);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return usage();

  std::vector<XlsxWorkbook> workbooks;
  for (const std::string& path : files) {
    Result<std::string> bytes = ReadFileBytes(path);
    if (!bytes.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.message().c_str());
      return 1;
    }
    Result<XlsxWorkbook> wb = ParseXlsxBytes(*bytes, BaseName(path));
    if (!wb.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), wb.message().c_str());
      return 1;
    }
    workbooks.push_back(std::move(wb).value());
  }

  ParsedWorkbooks parsed = ParseWorkbooks(workbooks, {}, month);
  Json out = Json::object();
  out["month"] = parsed.Month;
  out["rows"] = Json::array();
  for (const WorkRow& r : parsed.Rows) out["rows"].push_back(WorkRowToJson(r));
  out["skipped"] = Json::array();
  for (const SkippedNote& n : parsed.Skipped) out["skipped"].push_back(SkippedNoteToJson(n));
  out["sheets"] = Json::array();
  for (const SheetProfile& p : parsed.Profiles) out["sheets"].push_back(SheetProfileToJson(p));
  std::string text = DumpJson(out, 2);
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) { return tarvo::run(argc, argv); }
