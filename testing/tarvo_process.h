// This build's tarvo run as a real process in a folder of its own.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "testing/process_under_test.h"

namespace tarvo::testing {

// A copy of the program started in a folder of its own (its data folder),
// with a user home and a PATH whose only browser is a script that records
// how it was called. The folder is removed when the object ends.
class TarvoProcess {
 public:
  // name: part of the folder's name; program: the tarvo to copy (by default
  // this build's).
  explicit TarvoProcess(const std::string& name, const std::string& program = "");
  ~TarvoProcess();
  TarvoProcess(const TarvoProcess&) = delete;
  TarvoProcess& operator=(const TarvoProcess&) = delete;

  // Later starts run the program under its own host name (a UTS namespace
  // through unshare), so two processes can be two machines.
  void SetHostName(std::string name) { hostName_ = std::move(name); }
  // Later starts run in this working folder instead of the program's own.
  void SetWorkingDir(std::string dir) { workingDir_ = std::move(dir); }

  // extraEnv: more "NAME=value" entries for the process's environment.
  Status Start(std::vector<std::string> args, std::vector<std::string> extraEnv = {});
  // Start with --no-browser on a free port, then WaitForPort; fails with the
  // program's standard error when no port shows.
  Status Serve(std::vector<std::string> extraArgs = {});

  // Waits up to maxMs for the banner's "Local UI" line and returns the port
  // it shows; -1 when it does not show or the program ended first.
  int WaitForPort(int maxMs = 5000);
  // The port the last Serve or WaitForPort found; 0 before.
  int port() const { return port_; }

  // Exit status after the process ends on its own, or -1 if it keeps running.
  int WaitExit(int maxMs = 5000) { return child_.WaitExit(maxMs); }
  bool Exited() { return child_.Exited(); }
  void Signal(int sig) { child_.Signal(sig); }
  pid_t pid() const { return child_.pid(); }

  std::string Stdout() const;
  std::string Stderr() const;
  std::string BrowserLog() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string hostName_;
  std::string workingDir_;
  ProcessUnderTest child_;
  int port_ = 0;
};

}  // namespace tarvo::testing
