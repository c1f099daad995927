// A child process with piped standard input and output: start it, write to
// it, read its output line by line with a deadline, kill it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvo::platform {

struct ChildOptions {
  // No console window for the child (Windows); ignored elsewhere.
  bool hideWindow = true;
  // The line reader's buffer starts at this size and never grows beyond
  // maxLine bytes per line.
  size_t initialBuffer = 128 * 1024;
  size_t maxLine = 1024 * 1024;
};

// What one ReadLine saw.
enum class LineStatus {
  kLine,       // a whole line arrived
  kEnd,        // the child closed its output (at a line boundary or not)
  kTimedOut,   // the deadline passed first
  kCancelled,  // the cancel test turned true first
  kTooLong,    // a line longer than maxLine; the stream is out of step
  kFailed,     // a read error (message in the Status)
};

// Not thread-safe: one owner drives it. The destructor kills the child and
// waits for it.
class ChildProcess {
 public:
  // Starts program with args; standard input and output are pipes, standard
  // error goes nowhere. A pipe that cannot be made fails with "pipe: cause"
  // and sets *pipeFailed; a program that cannot be started fails with the
  // system's text alone, for the caller to put in context.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const ChildOptions& options = {},
                                                     bool* pipeFailed = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of data to the child's input. Never raises a broken-pipe signal.
  Status Write(std::string_view data);
  // Closes the child's input; later writes fail.
  void CloseInput();

  // Reads up to the next line feed. The line comes without it and without a
  // carriage return before it. cancelled, when set, is polled every few
  // milliseconds. On any outcome but kLine, *line is untouched.
  LineStatus ReadLine(std::string* line, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& cancelled, Status* error);

  // Kills the child (if still running) and waits for it to end. Idempotent.
  void Kill();
  // Waits up to the deadline for the child to end by itself; true when it has.
  bool WaitExit(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl, const ChildOptions& options);
  // Moves one complete line out of buf_ if there is one; a line longer than
  // maxLine is not handed out but sets tooLong_.
  bool takeLine(std::string* line);

  std::unique_ptr<Impl> impl_;
  ChildOptions options_;
  std::string buf_;  // bytes read past the last line handed out
  bool tooLong_ = false;
};

}  // namespace tarvo::platform
