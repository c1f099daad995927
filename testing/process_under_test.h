// A program run as a child process for a test or a benchmark: its standard
// output and error go to files that the caller reads while it runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/status.h"

namespace tarvo::testing {

struct ProcessLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's whole environment ("NAME=value"); nullopt: this process's.
  std::optional<std::vector<std::string>> env;
  std::string cwd;         // empty: this process's
  std::string stdoutPath;  // empty: /dev/null
  std::string stderrPath;  // empty: /dev/null; the same path as stdoutPath: one file
};

// Not thread-safe: one owner drives it. The destructor kills the child
// (SIGKILL) and waits for it.
class ProcessUnderTest {
 public:
  ProcessUnderTest() = default;
  ~ProcessUnderTest();
  ProcessUnderTest(const ProcessUnderTest&) = delete;
  ProcessUnderTest& operator=(const ProcessUnderTest&) = delete;

  // Fails with "start PROGRAM: cause" when the child cannot be made; a
  // program that cannot be executed shows as an exit status of 127.
  Status Start(const ProcessLaunch& launch);

  // True once the child has ended (it is reaped here, without blocking).
  bool Exited();
  // Exit status after the child ends on its own within maxMs (128 + the
  // signal's number when a signal ended it), or -1 if it keeps running.
  int WaitExit(int maxMs);
  void Signal(int sig);
  // Kills the child if it runs and waits for it. Idempotent.
  void Kill();
  // -1 once the child has ended.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls the file at path (every 10 ms, up to maxMs) until its text matches
// re, and returns the number the first group matched; -1 when the time runs
// out or, with process, when the process ends first.
int WaitForNumberIn(const std::string& path, const std::regex& re, int maxMs,
                    ProcessUnderTest* process);

// The text of a file, or "" when it cannot be read.
std::string ReadTextOrEmpty(const std::string& path);

}  // namespace tarvo::testing
