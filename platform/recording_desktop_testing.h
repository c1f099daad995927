// Test helper: the keys a recording desktop delivered, as a timeline.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/recording_desktop.h"

namespace tarvo::platform::testing {

// Key-down events as "at what", for the window that received them; every key
// must have gone to w, each as one record pair.
inline std::vector<std::string> KeyTimeline(RecordingDesktop& desk, WindowHandle w) {
  std::vector<std::string> out;
  for (const auto& e : desk.Events()) {
    if (e.what.find(" up") != std::string::npos) continue;
    if (e.what.rfind("send ", 0) == 0) {
      EXPECT_EQ(e.what, "send 2");
      continue;
    }
    EXPECT_EQ(e.window, w) << e.what;
    out.push_back(std::to_string(e.atMs) + " " + e.what);
  }
  return out;
}

}  // namespace tarvo::platform::testing
