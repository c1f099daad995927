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

// Writes the reply as DumpJson with an indent of 2 would write the whole
// object, one item at a time: {"month", "rows", "skipped", "sheets"}.
class ReplyWriter : public WorkRowSink {
 public:
  explicit ReplyWriter(std::FILE* out) : out_(out) {}

  void Begin(const std::string& month) {
    put("{\n  \"month\": " + DumpJson(Json(month)) + ",\n  \"rows\": ");
  }
  void OnRow(WorkRow&& row) override { item(&rowCount_, WorkRowToJson(row)); }
  void OnSkipped(SkippedNote&& note) override { skipped_.push_back(std::move(note)); }
  void OnProfile(SheetProfile&& profile) override { profiles_.push_back(std::move(profile)); }
  void Finish() {
    closeList(rowCount_);
    put(",\n  \"skipped\": ");
    size_t count = 0;
    for (const SkippedNote& n : skipped_) item(&count, SkippedNoteToJson(n));
    closeList(count);
    put(",\n  \"sheets\": ");
    count = 0;
    for (const SheetProfile& p : profiles_) item(&count, SheetProfileToJson(p));
    closeList(count);
    put("\n}\n");
  }

 private:
  void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out_); }
  // One item of an open list, indented by two levels.
  void item(size_t* count, const Json& j) {
    std::string text = DumpJson(j, 2);
    std::string line = *count == 0 ? "[\n    " : ",\n    ";
    line.reserve(line.size() + text.size() + text.size() / 8);
    for (char c : text) {
      line.push_back(c);
      if (c == '\n') line += "    ";
    }
    put(line);
    ++*count;
  }
  void closeList(size_t count) { put(count == 0 ? "[]" : "\n  ]"); }

  std::FILE* out_;
  size_t rowCount_ = 0;
  std::vector<SkippedNote> skipped_;
  std::vector<SheetProfile> profiles_;
};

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

  // The rows go out as they are made and only the notes and profiles wait
  // for the end, so the queue is never held whole beside the workbooks.
  ReplyWriter out(stdout);
  LoadMonths months = ResolveLoadMonths(workbooks, month);
  out.Begin(months.Month);
  ExtractWorkRows(workbooks, months, {}, &out);
  out.Finish();
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    std::fprintf(stderr, "standard output: write failed\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) { return tarvo::run(argc, argv); }
