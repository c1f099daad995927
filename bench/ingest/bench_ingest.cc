// Benchmark of workbook reading: Tarvo's reader plus work-row extraction
// against openpyxl (read-only), exceljs's streaming reader and the floor of
// inflating the sheet part into a bare expat parse. Each figure is the
// median of three runs of a child process: wall time and peak RSS.
//
//   build/bench/ingest/tarvo-bench-ingest DIR
// where DIR holds inline.xlsx and shared.xlsx from make_workbooks.py, or
//   build/bench/ingest/tarvo-bench-ingest --long FILE...
// which times Tarvo beside openpyxl on each file (make_long_text.py), or
//   build/bench/ingest/tarvo-bench-ingest --inspect FILE...
// which gives tarvo-inspect's peak RSS against each file's sheet XML.
#include <expat.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"
#include "platform/files.h"

namespace {

struct Sample {
  double seconds = 0;
  double rssMiB = 0;
  bool ok = false;
};

// Runs argv as a child; its wall time and peak RSS (the child's largest
// descendant included).
// With quiet, its standard output goes to /dev/null.
Sample runOnce(const std::vector<std::string>& argv, bool quiet = false) {
  Sample s;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.rssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

Sample median3(const std::vector<std::string>& argv, bool quiet = false) {
  std::vector<Sample> v;
  for (int i = 0; i < 3; ++i) {
    v.push_back(runOnce(argv, quiet));
    if (!v.back().ok) return v.back();
  }
  std::sort(v.begin(), v.end(),
            [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  Sample m = v[1];
  std::vector<double> rss = {v[0].rssMiB, v[1].rssMiB, v[2].rssMiB};
  std::sort(rss.begin(), rss.end());
  m.rssMiB = rss[1];
  return m;
}

// Child mode: read the file in place, parse it and extract the rows.
int tarvoChild(const char* path) {
  auto file = tarvo::platform::RandomAccessFile::OpenForReading(path);
  if (!file.ok()) return 1;
  auto t0 = std::chrono::steady_clock::now();
  tarvo::Result<tarvo::XlsxWorkbook> wb = tarvo::ParseXlsxFile(**file, "bench.xlsx");
  auto t1 = std::chrono::steady_clock::now();
  struct rusage mid {};
  getrusage(RUSAGE_SELF, &mid);
  if (!wb.ok()) {
    std::fprintf(stderr, "%s\n", wb.message().c_str());
    return 1;
  }
  file->reset();
  std::vector<tarvo::XlsxWorkbook> all;
  all.push_back(std::move(wb).value());
  tarvo::ParsedWorkbooks p = tarvo::ParseWorkbooks(all, {}, "");
  auto t2 = std::chrono::steady_clock::now();
  std::fprintf(stderr, "rows=%zu skipped=%zu cells=%zu read %.2f s (peak %ld MiB), rows %.2f s\n",
               p.Rows.size(), p.Skipped.size(), all[0].Sheets[0].CellCount(),
               std::chrono::duration<double>(t1 - t0).count(), mid.ru_maxrss / 1024,
               std::chrono::duration<double>(t2 - t1).count());
  return 0;
}

// Child mode: count the elements of the XML on standard input.
int countChild() {
  XML_Parser p = XML_ParserCreate(nullptr);
  long count = 0;
  XML_SetUserData(p, &count);
  XML_SetStartElementHandler(
      p, [](void* ud, const XML_Char*, const XML_Char**) { ++*static_cast<long*>(ud); });
  std::vector<char> buf(1 << 16);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), stdin)) > 0) {
    if (XML_Parse(p, buf.data(), static_cast<int>(n), 0) != XML_STATUS_OK) return 1;
  }
  if (XML_Parse(p, "", 0, 1) != XML_STATUS_OK) return 1;
  XML_ParserFree(p);
  std::fprintf(stderr, "elements=%ld\n", count);
  return 0;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "tarvo-bench-ingest";
}

std::string sourceDir() { return TARVO_BENCH_SOURCE_DIR; }
std::string inspectPath() { return std::string(TARVO_BENCH_BINARY_DIR) + "/tarvo-inspect"; }

// The inflated size of the workbook's sheet parts in MiB; 0 when unzip
// cannot tell.
double sheetXmlMiB(const std::string& file) {
  std::string cmd = "unzip -p '" + file + "' 'xl/worksheets/*.xml' | wc -c";
  FILE* f = popen(cmd.c_str(), "r");
  double mib = 0;
  if (f != nullptr) {
    long long bytes = 0;
    if (fscanf(f, "%lld", &bytes) == 1) mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    pclose(f);
  }
  return mib;
}

// tarvo-inspect's peak RSS against the sheet XML it reads.
void printInspect(const std::string& file, double xmlMiB) {
  Sample s = median3({inspectPath(), file}, true);
  std::printf("%-34s %8.2f s %8.1f MiB%s\n", "tarvo-inspect (JSON to /dev/null)", s.seconds,
              s.rssMiB, s.ok ? "" : "  (FAILED)");
  std::printf("inspect RSS / sheet XML: %.2f (%.1f MiB of XML; target <= 1.5)\n", s.rssMiB / xmlMiB,
              xmlMiB);
  std::fflush(stdout);
}

}  // namespace

// Tarvo beside openpyxl on each file: the long-text workbooks.
int compareLong(int argc, char** argv) {
  const std::string self = selfPath();
  const std::string src = sourceDir();
  for (int i = 2; i < argc; ++i) {
    const std::string file = argv[i];
    Sample t = median3({self, "--tarvo", file});
    Sample o = median3({"/usr/bin/python3", src + "/openpyxl_read.py", file});
    std::printf("== %s\n", file.c_str());
    std::printf("%-34s %8.2f s %8.1f MiB%s\n", "tarvo: reader + ParseWorkbooks", t.seconds,
                t.rssMiB, t.ok ? "" : "  (FAILED)");
    std::printf("%-34s %8.2f s %8.1f MiB%s\n", "openpyxl read-only", o.seconds, o.rssMiB,
                o.ok ? "" : "  (FAILED)");
    std::printf("tarvo / openpyxl time:  %.2f (target <= 2)\n", t.seconds / o.seconds);
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--tarvo") == 0) return tarvoChild(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--inspect") == 0) {
    for (int i = 2; i < argc; ++i) {
      std::printf("== %s\n", argv[i]);
      printInspect(argv[i], sheetXmlMiB(argv[i]));
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--long") == 0) return compareLong(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--count") == 0) return countChild();
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvo-bench-ingest DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string self = selfPath();
  const std::string src = sourceDir();
  for (const char* name : {"inline.xlsx", "shared.xlsx"}) {
    const std::string file = dir + "/" + name;
    std::printf("== %s\n", file.c_str());
    struct Row {
      const char* label;
      std::vector<std::string> argv;
      Sample s;
    } rows[] = {
        {"floor: unzip -p | expat count",
         {"/bin/sh", "-c",
          "unzip -p '" + file + "' xl/worksheets/sheet1.xml | '" + self + "' --count"},
         {}},
        {"tarvo: reader + ParseWorkbooks", {self, "--tarvo", file}, {}},
        {"exceljs streaming reader", {"node", src + "/exceljs_read.js", file}, {}},
        {"openpyxl read-only", {"/usr/bin/python3", src + "/openpyxl_read.py", file}, {}},
    };
    for (Row& r : rows) {
      r.s = median3(r.argv);
      std::printf("%-34s %8.2f s %8.1f MiB%s\n", r.label, r.s.seconds, r.s.rssMiB,
                  r.s.ok ? "" : "  (FAILED)");
      std::fflush(stdout);
    }
    const Sample& floor = rows[0].s;
    const Sample& t = rows[1].s;
    std::printf("tarvo / floor time:     %.2f (target <= 1.5)\n", t.seconds / floor.seconds);
    std::printf("exceljs / tarvo time:   %.2f (target >= 2.5)\n", rows[2].s.seconds / t.seconds);
    std::printf("openpyxl / tarvo time:  %.2f (target >= 8)\n", rows[3].s.seconds / t.seconds);
    double xmlMiB = sheetXmlMiB(file);
    std::printf("tarvo RSS / sheet XML:  %.2f (%.1f MiB of XML; target <= 1.5)\n",
                t.rssMiB / xmlMiB, xmlMiB);
    printInspect(file, xmlMiB);
  }
  return 0;
}
