// A process's memory as Linux reports it in /proc/PID/status.
#pragma once

#include <sys/types.h>

namespace tarvo::testing {

// Resident size (VmRSS) and its peak (VmHWM), in KiB; 0 for a field that
// cannot be read.
struct ProcessMemory {
  long rssKiB = 0;
  long hwmKiB = 0;
};

// pid 0: this process.
ProcessMemory ReadProcessMemory(pid_t pid = 0);

}  // namespace tarvo::testing
