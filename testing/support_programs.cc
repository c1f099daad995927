// Support programs started by path from the build folder.
#include "testing/support_programs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "platform/files.h"
#include "testing/ports.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

// Starts support programs as child processes with their output in files, and learns each one's
// port by watching standard output for the listening line. A journalled host first writes its data
// set into its folder and then starts the simulator on it; if that write fails there is no
// simulator and error_ holds the reason. The journal is read afresh from its file at each call.
SimProcess::SimProcess(const std::string& program, std::vector<std::string> options, int port,
                       const std::string& cwd) {
  static std::atomic<int> seq{0};
  bool isPath = program.find('/') != std::string::npos;
  // For example tarvo-hostsim-4242-0.out: the process id and the counter keep programs of the same
  // name apart.
  out_ = (fs::temp_directory_path() /
          (fs::path(program).filename().string() + "-" + std::to_string(getpid()) + "-" +
           std::to_string(seq++) + ".out"))
             .string();
  ProcessLaunch launch;
  launch.argv = {isPath ? program : BuildProgram(program), "--port", std::to_string(port)};
  launch.argv.insert(launch.argv.end(), options.begin(), options.end());
  launch.cwd = cwd;
  launch.stdoutPath = out_;
  launch.stderrPath = out_ + ".err";
  // The start error goes into the .err file, so Output() reports it just as it would the program's
  // own messages; port_ stays 0.
  if (Status st = child_.Start(launch); !st.ok()) {
    (void)platform::ReplaceFileAtomic(out_ + ".err", st.message());
    return;
  }
  static const std::regex re("listening on 127\\.0\\.0\\.1:(\\d+)");
  // A wait that finds no number gives -1, which becomes the 0 that port() promises.
  port_ = std::max(0, WaitForNumberIn(out_, re, 4000, &child_));
}

void SimProcess::Stop() {
  child_.Kill();
  std::remove(out_.c_str());
  std::remove((out_ + ".err").c_str());
}

std::string SimProcess::Output() const {
  return ReadTextOrEmpty(out_) + ReadTextOrEmpty(out_ + ".err");
}

std::string HostSimDataSet(const std::vector<std::string>& meters) {
  std::string list;
  // The meters go in as raw JSON text, so each must be valid by itself; commas stand only between
  // them.
  for (const auto& m : meters) list += (list.empty() ? "" : ",") + m;
  return R"({"users":[{"user":"DEMO","password":"DEMO5250"}],"meters":[)" + list + "]}";
}

std::vector<Json> ReadJournal(const std::string& path) {
  std::vector<Json> out;
  auto text = platform::ReadFileBytes(path);
  if (!text.ok()) return out;
  size_t start = 0;
  // Only lines closed by a newline are parsed, so a last record still being written is left out.
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto j = ParseJson(std::string_view(*text).substr(start, nl - start))) out.push_back(*j);
  }
  return out;
}

// own_ is declared before dir_, so the folder exists when its path is copied. sim_ is declared
// last and so destroyed first, which stops the simulator before its folder is removed.
JournalledHost::JournalledHost(const std::vector<std::string>& meters,
                               std::vector<std::string> options)
    : own_(std::make_unique<TempFolder>("sim-journal")), dir_(own_->path()) {
  start(meters, std::move(options));
}

JournalledHost::JournalledHost(const std::string& dir, const std::vector<std::string>& meters,
                               std::vector<std::string> options)
    : dir_(dir) {
  start(meters, std::move(options));
}

void JournalledHost::start(const std::vector<std::string>& meters,
                           std::vector<std::string> options) {
  std::string data = JoinPath(dir_, "data.json");
  if (Status st = platform::ReplaceFileAtomic(data, HostSimDataSet(meters)); !st.ok()) {
    error_ = "host data set: " + st.message();
    return;
  }
  options.insert(options.end(), {"--data", data, "--journal", JoinPath(dir_, "journal.jsonl")});
  sim_ = std::make_unique<HostSim>(std::move(options));
}

}  // namespace tarvo::testing
