// The clock seam: code that waits or stamps times asks a Clock, so tests can
// drive pauses and time-outs without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  virtual void SleepFor(std::chrono::milliseconds d) = 0;
  // Sleeps d, ending early once cancelled() is true (asked at least every
  // 20 ms); true when the whole time passed.
  virtual bool SleepUnless(std::chrono::milliseconds d, const std::function<bool()>& cancelled);

  // The process-wide real clock.
  static Clock& Real();
};

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string LocalDateTime(std::chrono::system_clock::time_point t);
// Local time as "HH:MM:SS".
std::string LocalClockTime(std::chrono::system_clock::time_point t);
// Local month as "YYYYMM".
std::string LocalMonth(std::chrono::system_clock::time_point t);
int64_t UnixMillis(std::chrono::system_clock::time_point t);

}  // namespace tarvo
