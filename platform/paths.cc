// Data-file placement beside the executable.
#include "base/files.h"
#include "base/mutex.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo::platform {
namespace {
Mutex gOverrideMu;
std::optional<std::string> gOverride GUARDED_BY(gOverrideMu);
}  // namespace

std::optional<std::string> executableDirNative();

std::optional<std::string> ExecutableDir() {
  {
    MutexLock lock(gOverrideMu);
    if (gOverride) return gOverride;
  }
  return executableDirNative();
}

void SetExecutableDirForTesting(std::optional<std::string> dir) {
  MutexLock lock(gOverrideMu);
  // nullopt clears the override, so the next ExecutableDir call asks the system again.
  gOverride = std::move(dir);
}

std::string ResolveBesideExecutable(std::string_view name) {
  std::string dir = ExecutableDir().value_or(".");
  std::string path = JoinPath(dir, name);
  // An existing file returns before the probe, which would replace its contents with nothing.
  if (platform::FileExists(path)) return path;
  // The probe writes the very path wanted. If that is refused, the bare name is returned and
  // resolves against the working folder.
  if (!platform::ReplaceFileAtomic(path, "", 0644).ok()) return std::string(name);
  (void)RemoveFile(path);
  return path;
}

}  // namespace tarvo::platform
