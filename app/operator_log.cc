// The operator log.
#include "app/operator_log.h"

namespace tarvo {

Json LogLineToJson(const LogLine& l) {
  Json j = Json::object();
  j["time"] = l.Time;
  j["level"] = l.Level;
  j["message"] = l.Message;
  return j;
}

void OperatorLog::Add(const std::string& level, std::string message) {
  LogLine line{LocalClockTime((*clock_)->Now()), level, std::move(message)};
  MutexLock lock(mu_);
  lines_.push_back(std::move(line));
  if (lines_.size() > kMaxLogLines) lines_.erase(lines_.begin(), lines_.end() - kMaxLogLines);
}

std::vector<LogLine> OperatorLog::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

void OperatorLog::Replace(std::vector<LogLine> lines) {
  MutexLock lock(mu_);
  lines_ = std::move(lines);
}

}  // namespace tarvo
