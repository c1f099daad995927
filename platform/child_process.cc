// The line splitting shared by both sides of ChildProcess.
#include "platform/child_process.h"

namespace tarvo::platform {

bool ChildProcess::takeLine(std::string* line) {
  size_t nl = buf_.find('\n');
  if (nl == std::string::npos) return false;
  // Too long however the reads split it, its line end read with it or not.
  if (nl > options_.maxLine) {
    tooLong_ = true;
    return false;
  }
  size_t end = nl;
  if (end > 0 && buf_[end - 1] == '\r') --end;
  line->assign(buf_, 0, end);
  buf_.erase(0, nl + 1);
  return true;
}

}  // namespace tarvo::platform
