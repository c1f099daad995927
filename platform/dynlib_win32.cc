// Win32 side of shared-library loading.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "base/format.h"
#include "platform/dynlib.h"
#include "platform/win32_text.h"

namespace tarvo::platform {

bool IsAbsoluteLibraryPath(const std::string& path) {
  if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
      (path[1] == '\\' || path[1] == '/'))
    return true;
  return path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

Result<DynLibHandle> LoadDynLib(const std::string& path) {
  DWORD flags = IsAbsoluteLibraryPath(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  HMODULE h = LoadLibraryExW(Widen(path).c_str(), nullptr, flags);
  if (!h) return Error(SystemErrorText(GetLastError()));
  return static_cast<DynLibHandle>(h);
}

void* FindDynLibSymbol(DynLibHandle lib, const char* name) {
  if (!lib) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void FreeDynLib(DynLibHandle lib) {
  if (lib) FreeLibrary(static_cast<HMODULE>(lib));
}

}  // namespace tarvo::platform
#endif  // _WIN32
