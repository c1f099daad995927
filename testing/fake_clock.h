// A clock whose time moves only when the test says so.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace tarvo::testing {

// Wall time starts at a fixed day (2026-12-13 UTC); steady time at its epoch.
// SleepFor advances both instead of waiting. Not thread-safe.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20800)) + advanced_;
  }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::time_point() + advanced_;
  }
  void SleepFor(std::chrono::milliseconds d) override { advanced_ += d; }
  void Advance(std::chrono::milliseconds d) { advanced_ += d; }

 private:
  std::chrono::milliseconds advanced_{0};
};

}  // namespace tarvo::testing
