// /proc/PID/status read line by line.
#include "testing/proc_memory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvo::testing {

// Scans the status text for two labelled lines; if the file cannot be opened the loop never runs
// and both fields stay 0.
ProcessMemory ReadProcessMemory(pid_t pid) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/status")
                           : "/proc/" + std::to_string(pid) + "/status");
  ProcessMemory m;
  std::string line;
  while (std::getline(f, line)) {
    // atol skips the blanks after the six-character label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = std::atol(line.c_str() + 6);
  }
  return m;
}

}  // namespace tarvo::testing
