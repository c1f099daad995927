// POSIX side of shared-library loading.
#ifndef _WIN32
#include <dlfcn.h>

#include "base/format.h"
#include "platform/dynlib.h"

namespace tarvo::platform {

bool IsAbsoluteLibraryPath(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  return path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

Result<DynLibHandle> LoadDynLib(const std::string& path) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return Errorf("%s", why ? why : ("cannot load " + path).c_str());
  }
  return h;
}

void* FindDynLibSymbol(DynLibHandle lib, const char* name) {
  if (!lib) return nullptr;
  return dlsym(lib, name);
}

void FreeDynLib(DynLibHandle lib) {
  if (lib) dlclose(lib);
}

}  // namespace tarvo::platform
#endif  // !_WIN32
