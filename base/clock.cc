// The real clock and local time formatting.
// localtime_r is POSIX; the Windows C library declares it only when this
// feature-test macro asks for it.
#define _POSIX_C_SOURCE 200809L  // NOLINT(bugprone-reserved-identifier)

#include "base/clock.h"

#include <ctime>
#include <thread>

namespace tarvo {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now();
  }
  void SleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Into the caller's own buffer: std::localtime's one buffer for the whole
// process would be shared with every other copy of this code loaded (an
// emulator library built from it) and with other libraries.
std::string formatLocal(std::chrono::system_clock::time_point t, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) tm = std::tm{};
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

// Cancellation is asked before each slice and not after the last one, so a cancel during the final
// slice still returns true. 50 ms is slept as 20, 20 and 10; a zero or negative d returns true
// without asking.
bool Clock::SleepUnless(std::chrono::milliseconds d, const std::function<bool()>& cancelled) {
  constexpr std::chrono::milliseconds kSlice{20};
  while (d.count() > 0) {
    if (cancelled && cancelled()) return false;
    std::chrono::milliseconds step = d < kSlice ? d : kSlice;
    SleepFor(step);
    d -= step;
  }
  return true;
}

Clock& Clock::Real() {
  // Built on the first call, which C++ makes thread-safe, so other static initialisers can use it
  // too.
  static RealClock clock;
  return clock;
}

std::string LocalDateTime(std::chrono::system_clock::time_point t) {
  return formatLocal(t, "%Y-%m-%d %H:%M:%S");
}
std::string LocalClockTime(std::chrono::system_clock::time_point t) {
  return formatLocal(t, "%H:%M:%S");
}
std::string LocalMonth(std::chrono::system_clock::time_point t) { return formatLocal(t, "%Y%m"); }

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace tarvo
