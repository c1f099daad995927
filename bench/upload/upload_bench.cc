// Resident memory of the real tarvo while it takes uploads larger than the
// part of an upload it holds in memory: each workbook carries a large stored
// picture beside a small sheet, so what the parsed workbook keeps is small
// and the figure shows what the upload itself costs.
//
//   build/bench/upload/tarvo-bench-upload [MiB...]
// uploads one workbook of each size (default 32 150 250) to a fresh tarvo
// and prints its VmHWM and VmRSS before and after, against the budget.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/endpoints.h"
#include "platform/files.h"
#include "testing/workbook_zip.h"

namespace {

namespace fs = std::filesystem;

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A field of /proc/PID/status in MiB ("VmHWM", "VmRSS"); -1 when unreadable.
double statusMiB(pid_t pid, const std::string& field) {
  auto text = tarvo::platform::ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return -1;
  std::smatch m;
  std::regex re(field + ":\\s+(\\d+) kB");
  if (!std::regex_search(*text, m, re)) return -1;
  return std::stod(m[1]) / 1024.0;
}

std::string cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// A workbook of about mib MiB: one interim row and a stored picture.
std::string workbook(size_t mib) {
  std::string sheet = "<row r=\"1\">" + cell("B1", "Meter") + cell("C1", "Service") +
                      cell("K1", "New Reading") + cell("L1", "Reason") + "</row><row r=\"2\">" +
                      cell("B2", "M1") + cell("C2", "101") + cell("K2", "10") + cell("L2", "5") +
                      "</row>";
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

struct Tarvo {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
};

Tarvo start() {
  Tarvo t;
  t.dir = (fs::temp_directory_path() / ("tarvo-bench-upload-" + std::to_string(getpid()))).string();
  fs::remove_all(t.dir);
  fs::create_directories(t.dir + "/home");
  int port = freePort();
  t.pid = fork();
  if (t.pid == 0) {
    if (chdir(t.dir.c_str()) != 0) _exit(127);
    int out = open((t.dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    setenv("HOME", (t.dir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (t.dir + "/home").c_str(), 1);
    std::string bin = std::string(TARVO_BENCH_BINARY_DIR) + "/tarvo";
    std::string p = std::to_string(port);
    execl(bin.c_str(), bin.c_str(), "--no-browser", "--port", p.c_str(), nullptr);
    _exit(127);
  }
  std::regex re("Local UI   : http://127\\.0\\.0\\.1:(\\d+)");
  for (int i = 0; i < 400 && t.port == 0; ++i) {
    auto out = tarvo::platform::ReadFileBytes(t.dir + "/stdout");
    std::smatch m;
    if (out.ok() && std::regex_search(*out, m, re)) {
      t.port = std::stoi(m[1]);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return t;
}

void stop(Tarvo& t) {
  if (t.pid > 0) {
    kill(t.pid, SIGKILL);
    waitpid(t.pid, nullptr, 0);
  }
  fs::remove_all(t.dir);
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
    Tarvo t = start();
    if (t.port == 0) {
      std::fprintf(stderr, "tarvo did not start\n");
      stop(t);
      return 1;
    }
    httplib::Client client("127.0.0.1", t.port);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);
    double hwm0 = statusMiB(t.pid, "VmHWM");
    httplib::MultipartFormDataItems items = {
        {"files", body, "bench-202611.xlsx", "application/octet-stream"}};
    auto r = client.Post("/api/upload", items);
    double hwm1 = statusMiB(t.pid, "VmHWM"), rss1 = statusMiB(t.pid, "VmRSS");
    std::printf(
        "workbook %6.1f MiB: status %d; VmHWM %6.1f -> %6.1f MiB (+%5.1f), VmRSS after %6.1f "
        "MiB; growth / budget %.2f\n",
        static_cast<double>(body.size()) / (1 << 20), r ? r->status : -1, hwm0, hwm1, hwm1 - hwm0,
        rss1, (hwm1 - hwm0) / budget);
    std::fflush(stdout);
    stop(t);
  }
  return 0;
}
