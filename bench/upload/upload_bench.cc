// Resident memory of the real tarvo while it takes uploads larger than the
// part of an upload it holds in memory: each workbook carries a large stored
// picture beside a small sheet, so what the parsed workbook keeps is small
// and the figure shows what the upload itself costs.
//
//   build/bench/upload/tarvo-bench-upload [MiB...]
// uploads one workbook of each size (default 32 150 250) to a fresh tarvo
// and prints its VmHWM and VmRSS before and after, against the budget.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "testing/proc_memory.h"
#include "testing/tarvo_process.h"
#include "testing/workbook_zip.h"

namespace {

double toMiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// A workbook of about mib MiB: one interim row and a stored picture.
std::string workbook(size_t mib) {
  using tarvo::testing::InlineCell;
  std::string sheet = "<row r=\"1\">" + InlineCell("B1", "Meter") + InlineCell("C1", "Service") +
                      InlineCell("K1", "New Reading") + InlineCell("L1", "Reason") +
                      "</row><row r=\"2\">" + InlineCell("B2", "M1") + InlineCell("C2", "101") +
                      InlineCell("K2", "10") + InlineCell("L2", "5") + "</row>";
  std::string picture(mib << 20, '\0');
  uint32_t x = 12345;
  for (char& c : picture) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return tarvo::testing::MakeZip(
      {{"xl/workbook.xml", tarvo::testing::WorkbookXml({"S1"})},
       {"xl/_rels/workbook.xml.rels", tarvo::testing::RelsXml({"worksheets/sheet1.xml"})},
       {"xl/media/image1.png", picture},
       {"xl/worksheets/sheet1.xml", tarvo::testing::SheetXml(sheet)}},
      true);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {32, 150, 250};
  const double budget = static_cast<double>(tarvo::kUploadMemoryBytes) / (1 << 20);
  std::printf("in-memory upload budget: %.0f MiB\n", budget);
  for (size_t mib : sizes) {
    std::string body = workbook(mib);
    tarvo::testing::TarvoProcess t("bench-upload");
    if (tarvo::Status st = t.Serve(); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.message().c_str());
      return 1;
    }
    httplib::Client client("127.0.0.1", t.port());
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);
    double hwm0 = toMiB(tarvo::testing::ReadProcessMemory(t.pid()).hwmKiB);
    httplib::MultipartFormDataItems items = {
        {"files", body, "bench-202611.xlsx", "application/octet-stream"}};
    auto r = client.Post("/api/upload", items);
    tarvo::testing::ProcessMemory after = tarvo::testing::ReadProcessMemory(t.pid());
    double hwm1 = toMiB(after.hwmKiB), rss1 = toMiB(after.rssKiB);
    std::printf(
        "workbook %6.1f MiB: status %d; VmHWM %6.1f -> %6.1f MiB (+%5.1f), VmRSS after %6.1f "
        "MiB; growth / budget %.2f\n",
        static_cast<double>(body.size()) / (1 << 20), r ? r->status : -1, hwm0, hwm1, hwm1 - hwm0,
        rss1, (hwm1 - hwm0) / budget);
    std::fflush(stdout);
  }
  return 0;
}
