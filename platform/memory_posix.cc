// POSIX side of the memory figures: none.
#ifndef _WIN32
#include "base/format.h"
#include "platform/memory.h"

namespace tarvo::platform {

Result<MemoryFigures> ReadMemoryFigures(bool) {
  return Errorf("memory figures: measured only in the Windows program");
}

}  // namespace tarvo::platform
#endif  // !_WIN32
