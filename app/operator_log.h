// The operator log: the newest lines the page shows, each with its time and
// level, behind a lock of its own.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tarvo {

inline constexpr size_t kMaxLogLines = 300;

struct LogLine {
  std::string Time;
  std::string Level;  // "info", "ok", "warn", "err"
  std::string Message;
};
Json LogLineToJson(const LogLine& l);

// Any thread. Its lock is a leaf: taken last, held only to add or copy.
class OperatorLog {
 public:
  explicit OperatorLog(Clock** clock) : clock_(clock) {}
  // Adds a line stamped with the local time; the oldest beyond
  // kMaxLogLines go.
  void Add(const std::string& level, std::string message) EXCLUDES(mu_);
  std::vector<LogLine> Lines() const EXCLUDES(mu_);
  // Tests: puts these lines in place of the log's.
  void Replace(std::vector<LogLine> lines) EXCLUDES(mu_);

 private:
  Clock** clock_;  // the state's clock, which tests replace
  mutable Mutex mu_;
  std::vector<LogLine> lines_ GUARDED_BY(mu_);
};

}  // namespace tarvo
