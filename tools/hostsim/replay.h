// Recorded sessions for --replay: one JSON object per line, {"dir": "rx"
// (host to client) or "tx" (client to host), "hex": the bytes} or, for
// masked client bytes, {"dir": "tx", "len": N}. The simulator sends the rx
// bytes in order and waits for the client where the recording shows it
// sending.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarvo::hostsim {

struct ReplayStep {
  bool fromHost = false;
  std::string bytes;     // host bytes to send
  size_t clientLen = 0;  // client steps: how many bytes the recording shows
};

// Consecutive client lines are merged into one step.
Result<std::vector<ReplayStep>> ParseTrace(std::string_view jsonl);

}  // namespace tarvo::hostsim
