// Win32 side of the memory figures.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <algorithm>

#include "base/format.h"
#include "platform/memory.h"
#include "platform/win32_text.h"

namespace tarvo::platform {

namespace {

// The largest size, in allocation units, that one reservation gets: the
// bounds close in by halves, each block given back at once.
uint64_t largestReservable(uint64_t upTo, DWORD unit) {
  uint64_t lo = 0, hi = upTo / unit + 1;  // lo units fit, hi do not
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(mid * unit), MEM_RESERVE, PAGE_NOACCESS);
    if (p) {
      VirtualFree(p, 0, MEM_RELEASE);
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo * unit;
}

}  // namespace

Result<MemoryFigures> ReadMemoryFigures(bool reserve) {
  MemoryFigures m;
  // PagefileUsage is the process's private commit (the same as the
  // extended counters' PrivateUsage, which Wine leaves empty).
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
    return Errorf("memory counters: %s", SystemErrorText(GetLastError()));
  }
  m.commitBytes = pmc.PagefileUsage;
  m.peakCommitBytes = pmc.PeakPagefileUsage;

  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  const auto lo = reinterpret_cast<uintptr_t>(si.lpMinimumApplicationAddress);
  const auto hi = reinterpret_cast<uintptr_t>(si.lpMaximumApplicationAddress);
  m.addressSpaceBytes = static_cast<uint64_t>(hi - lo) + 1;
  uintptr_t at = lo;
  while (at < hi) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(at), &mbi, sizeof mbi) == 0) {
      return Errorf("address space at %d: %s", static_cast<uint64_t>(at),
                    SystemErrorText(GetLastError()));
    }
    const auto base = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
    if (mbi.RegionSize == 0 || base + mbi.RegionSize <= at) break;
    if (mbi.State == MEM_FREE) {
      // A free region may start below at only for the first query.
      const uint64_t size = base + mbi.RegionSize - std::max(base, at);
      m.freeBytes += size;
      m.largestFreeBytes = std::max(m.largestFreeBytes, size);
    }
    at = base + mbi.RegionSize;
  }
  if (reserve) {
    // No block can be larger than the space between the bounds.
    const uint64_t upTo = std::min<uint64_t>(m.addressSpaceBytes, SIZE_MAX);
    m.largestReservableBytes = largestReservable(upTo, si.dwAllocationGranularity);
  }
  return m;
}

}  // namespace tarvo::platform
#endif  // _WIN32
