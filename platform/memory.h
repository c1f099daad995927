// The process's own memory as the system accounts it: figures for the
// diagnostics route, read-only.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace tarvo::platform {

struct MemoryFigures {
  uint64_t commitBytes = 0;        // private memory committed now
  uint64_t peakCommitBytes = 0;    // the most committed at any time since start
  uint64_t largestFreeBytes = 0;   // the largest free block of the address space
  uint64_t freeBytes = 0;          // all free address space
  uint64_t addressSpaceBytes = 0;  // from the lowest to the highest address a program may use
  // The largest block a reservation got, when asked for; 0 otherwise.
  uint64_t largestReservableBytes = 0;
};

// Windows: GetProcessMemoryInfo and a walk of the address space with
// VirtualQuery. Elsewhere an error: the figures are those of the 32-bit
// program, whose address space is what runs out.
//
// With reserve, also the largest block that can be reserved, found by
// reserving blocks of halving sizes, each given back at once. Where the
// system reports space as reserved that a reservation can still take (Wine
// does so for the part of the address space it keeps for the host's
// libraries), this is the figure that counts. A large allocation made by
// another thread during the few microseconds a block is held may find less
// room; it is a diagnostic, not for the running program.
Result<MemoryFigures> ReadMemoryFigures(bool reserve);

}  // namespace tarvo::platform
