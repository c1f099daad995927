// tarvo in a folder of its own, with a recording browser on its PATH.
#include "testing/tarvo_process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "testing/ports.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

// Runs a copy of the program in a folder of its own, named by this process's id and the caller's
// name. The constructor lays out the folder: a home, the program and a script that takes the
// browser's place. Start builds the command line and environment and launches the child with its
// output in files there, and WaitForPort reads the port out of that output.
TarvoProcess::TarvoProcess(const std::string& name, const std::string& program) {
  dir_ = (fs::temp_directory_path() / ("tarvo-proc-" + std::to_string(getpid()) + "-" + name))
             .string();
  std::error_code ec;
  // Clears what an earlier process with the same id may have left, so old logs are not read as
  // new.
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_ + "/bin", ec);
  fs::create_directories(dir_ + "/home", ec);
  fs::copy_file(program.empty() ? BuildProgram("tarvo") : program, dir_ + "/tarvo", ec);
  // Each call of the script appends its arguments as one line to browser.log, so the log keeps the
  // order of calls.
  std::ofstream(dir_ + "/bin/chromium") << "#!/bin/sh\necho \"$@\" >> " << dir_ << "/browser.log\n";
  fs::permissions(dir_ + "/bin/chromium", fs::perms::owner_all, ec);
}

TarvoProcess::~TarvoProcess() {
  // The child must end first, or it could still write into the folder while it is being removed.
  child_.Kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Status TarvoProcess::Start(std::vector<std::string> args, std::vector<std::string> extraEnv) {
  ProcessLaunch launch;
  launch.argv = {dir_ + "/tarvo"};
  if (!hostName_.empty()) {
    // sh -c takes the first word after its script as $0, here the host name, and the rest as $@:
    // the program and the arguments appended below. Without root, -r maps the user to root in a
    // new user namespace, which setting the host name needs.
    launch.argv = {"/usr/bin/unshare",
                   geteuid() == 0 ? "-u" : "-ru",
                   "/bin/sh",
                   "-c",
                   "hostname \"$0\" && exec \"$@\"",
                   hostName_,
                   dir_ + "/tarvo"};
  }
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  // The folder's bin leads the PATH, so the recording script is found before an installed
  // chromium.
  launch.env = {"HOME=" + dir_ + "/home", "XDG_CONFIG_HOME=" + dir_ + "/home",
                "PATH=" + dir_ + "/bin:/usr/bin:/bin", "USER=tester"};
  launch.env->insert(launch.env->end(), extraEnv.begin(), extraEnv.end());
  launch.cwd = workingDir_.empty() ? dir_ : workingDir_;
  launch.stdoutPath = dir_ + "/stdout";
  launch.stderrPath = dir_ + "/stderr";
  // Forgets the port of an earlier start, which the new process need not share.
  port_ = 0;
  return child_.Start(launch);
}

Status TarvoProcess::Serve(std::vector<std::string> extraArgs) {
  std::vector<std::string> args = {"--no-browser", "--port", std::to_string(FreePort())};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  TARVO_RETURN_IF_ERROR(Start(std::move(args)));
  if (WaitForPort() <= 0) return Error("tarvo did not start: " + Stderr());
  return Status::OK();
}

int TarvoProcess::WaitForPort(int maxMs) {
  static const std::regex re("Local UI   : http://127\\.0\\.0\\.1:(\\d+)");
  int port = WaitForNumberIn(dir_ + "/stdout", re, maxMs, &child_);
  // A failed wait leaves port_ as it was.
  if (port > 0) port_ = port;
  return port;
}

std::string TarvoProcess::Stdout() const { return ReadTextOrEmpty(dir_ + "/stdout"); }
std::string TarvoProcess::Stderr() const { return ReadTextOrEmpty(dir_ + "/stderr"); }
std::string TarvoProcess::BrowserLog() const { return ReadTextOrEmpty(dir_ + "/browser.log"); }

}  // namespace tarvo::testing
