// Test helper: a work row and the row settings the row tests key with.
#pragma once

#include <string>
#include <utility>

#include "automation/row_execution.h"
#include "base/clock.h"

namespace tarvo::testing {

inline WorkRow row(std::string service, std::string meter, std::string reading,
                   std::string reason = "01", std::string month = LocalMonth(Clock::Real().Now())) {
  WorkRow r;
  r.ID = "R0001";
  r.Service = std::move(service);
  r.Meter = std::move(meter);
  r.NewReading = std::move(reading);
  r.Reason = std::move(reason);
  r.Month = std::move(month);
  return r;
}

inline RowSettings settings(int waitMs = 1500) {
  RowSettings s;
  s.StepDelayMs = 30;
  s.WaitTimeoutMs = waitMs;
  return s;
}

}  // namespace tarvo::testing
