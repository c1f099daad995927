// tarvo-inspect FILE... [--month YYYYMM]: reads the workbooks as one load and
// prints what the queue would hold, as one JSON object on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

int usage() {
  std::fprintf(stderr, "usage: tarvo-inspect FILE... [--month YYYYMM]\n");
  return 2;
}

int run(int argc, char** argv) {
  // UTF-8 on every system, so a file with a non-ASCII name opens on Windows.
  std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  std::vector<std::string> files;
  std::string month;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--month") {
      if (i + 1 >= args.size()) return usage();
      month = args[++i];
    } else if (arg.rfind("--month=", 0) == 0) {
      month = arg.substr(8);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return usage();

  std::vector<XlsxWorkbook> workbooks;
  for (const std::string& path : files) {
    auto file = platform::RandomAccessFile::OpenForReading(path);
    if (!file.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), file.message().c_str());
      return 1;
    }
    Result<XlsxWorkbook> wb = ParseXlsxFile(**file, BaseName(path));
    if (!wb.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), wb.message().c_str());
      return 1;
    }
    workbooks.push_back(std::move(wb).value());
  }

  ParsedWorkbooks parsed = ParseWorkbooks(workbooks, {}, month);
  std::vector<XlsxWorkbook>().swap(workbooks);  // the rows own their texts
  // Written one item at a time, as DumpJson with an indent of 2 would
  // write the whole object, so that no tree of the whole queue is held.
  auto put = [](const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); };
  auto list = [&](const char* key, const auto& items, auto toJson, bool last) {
    put(std::string("  \"") + key + "\": ");
    if (items.empty()) {
      put(last ? "[]\n" : "[],\n");
      return;
    }
    put("[\n");
    for (size_t i = 0; i < items.size(); ++i) {
      std::string item = DumpJson(toJson(items[i]), 2);
      std::string out = "    ";
      for (char c : item) {
        out.push_back(c);
        if (c == '\n') out += "    ";
      }
      out += i + 1 < items.size() ? ",\n" : "\n";
      put(out);
    }
    put(last ? "  ]\n" : "  ],\n");
  };
  put("{\n  \"month\": " + DumpJson(Json(parsed.Month)) + ",\n");
  list("rows", parsed.Rows, WorkRowToJson, false);
  list("skipped", parsed.Skipped, SkippedNoteToJson, false);
  list("sheets", parsed.Profiles, SheetProfileToJson, true);
  put("}\n");
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) { return tarvo::run(argc, argv); }
