// tarvo-inspect FILE... [--month YYYYMM]: reads the workbooks as one load and
// prints what the queue would hold, as one JSON object on standard output.
#include <cstdio>
#include <memory>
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
// object, one item at a time: {"month", "rows", "skipped", "sheets"}, then
// "warnings" when a workbook was read past a damaged part. The
// rows go out as they come; the notes, which follow them, wait as text, in
// a temporary file once they outgrow kHeldNoteBytes.
class ReplyWriter : public WorkRowSink {
 public:
  static constexpr size_t kHeldNoteBytes = 1 << 20;

  explicit ReplyWriter(std::FILE* out) : out_(out) {}

  void Begin(const std::string& month) {
    put("{\n  \"month\": " + DumpJson(Json(month)) + ",\n  \"rows\": ");
  }
  void OnRow(WorkRow&& row) override { put(item(&rowCount_, WorkRowToJson(row))); }
  void OnSkipped(SkippedNote&& note) override {
    if (!status_.ok()) return;
    notes_ += item(&noteCount_, SkippedNoteToJson(note));
    if (notes_.size() >= kHeldNoteBytes) spill();
  }
  void OnProfile(SheetProfile&& profile) override { profiles_.push_back(std::move(profile)); }

  // Writes the rest of the reply; an error when the notes could not be kept.
  // warnings: "file: text", as an upload reports them.
  Status Finish(const std::vector<std::string>& warnings) {
    TARVO_RETURN_IF_ERROR(status_);
    closeList(rowCount_);
    put(",\n  \"skipped\": ");
    if (spool_ != nullptr) {
      std::string piece(kHeldNoteBytes, '\0');
      for (uint64_t at = 0; at < spool_->Size();) {
        Result<size_t> n = spool_->ReadAt(at, piece.data(), piece.size());
        if (!n.ok()) return Error("skipped notes: " + n.message());
        if (*n == 0) return Error("skipped notes: the temporary file ended early");
        std::fwrite(piece.data(), 1, *n, out_);
        at += *n;
      }
    }
    put(notes_);
    closeList(noteCount_);
    put(",\n  \"sheets\": ");
    size_t count = 0;
    for (const SheetProfile& p : profiles_) put(item(&count, SheetProfileToJson(p)));
    closeList(count);
    if (!warnings.empty()) {
      put(",\n  \"warnings\": ");
      count = 0;
      for (const std::string& w : warnings) put(item(&count, Json(w)));
      closeList(count);
    }
    put("\n}\n");
    return Status();
  }

 private:
  void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out_); }
  // One item of a list, indented by two levels, with what goes before it.
  static std::string item(size_t* count, const Json& j) {
    std::string text = DumpJson(j, 2);
    std::string out = *count == 0 ? "[\n    " : ",\n    ";
    out.reserve(out.size() + text.size() + text.size() / 8);
    for (char c : text) {
      out.push_back(c);
      if (c == '\n') out += "    ";
    }
    ++*count;
    return out;
  }
  void closeList(size_t count) { put(count == 0 ? "[]" : "\n  ]"); }
  void spill() {
    if (spool_ == nullptr) {
      auto file = platform::RandomAccessFile::CreateTemporary();
      if (!file.ok()) {
        status_ = Error("skipped notes: " + file.message());
        return;
      }
      spool_ = std::move(file).value();
    }
    if (Status s = spool_->Append(notes_); !s.ok()) {
      status_ = Error("skipped notes: " + s.message());
      return;
    }
    notes_.clear();
  }

  std::FILE* out_;
  size_t rowCount_ = 0;
  size_t noteCount_ = 0;
  std::string notes_;  // the notes' text not yet in spool_
  std::unique_ptr<platform::RandomAccessFile> spool_;
  Status status_;
  std::vector<SheetProfile> profiles_;
};

constexpr char kUsage[] =
    "usage: tarvo-inspect FILE... [--month YYYYMM]\n"
    "Reads each workbook as an upload would and prints one JSON object on standard\n"
    "output: the billing month, the work rows, the skipped notes and the sheet\n"
    "profiles, then the warnings of workbooks read past a damaged part.\n"
    "  --month YYYYMM  the billing month for workbooks that name none\n"
    "  --help          this text\n"
    "Exits 1 with the error on standard error when a file cannot be read, 2 after a\n"
    "command-line error.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int run(int argc, char** argv) {
  // UTF-8 on every system, so a file with a non-ASCII name opens on Windows.
  std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  std::vector<std::string> files;
  std::string month;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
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
  std::vector<std::string> warnings;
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
    for (const std::string& w : wb->Warnings) warnings.push_back(wb->FileName + ": " + w);
    workbooks.push_back(std::move(wb).value());
  }

  // The rows go out as they are made and only the notes and profiles wait
  // for the end, so the queue is never held whole beside the workbooks.
  ReplyWriter out(stdout);
  LoadMonths months = ResolveLoadMonths(workbooks, month);
  out.Begin(months.Month);
  ExtractWorkRows(workbooks, months, {}, &out);
  if (Status s = out.Finish(warnings); !s.ok()) {
    std::fprintf(stderr, "tarvo-inspect: %s\n", s.message().c_str());
    return 1;
  }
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
