// Data-file placement beside the executable.
#include <mutex>

#include "base/files.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo::platform {
namespace {
std::mutex gOverrideMu;
std::optional<std::string> gOverride;  // guarded by gOverrideMu
}  // namespace

std::optional<std::string> executableDirNative();

std::optional<std::string> ExecutableDir() {
  {
    std::lock_guard<std::mutex> lock(gOverrideMu);
    if (gOverride) return gOverride;
  }
  return executableDirNative();
}

void SetExecutableDirForTesting(std::optional<std::string> dir) {
  std::lock_guard<std::mutex> lock(gOverrideMu);
  gOverride = std::move(dir);
}

std::string ResolveBesideExecutable(std::string_view name) {
  std::string dir = ExecutableDir().value_or(".");
  std::string path = JoinPath(dir, name);
  if (platform::FileExists(path)) return path;
  if (!platform::ReplaceFileAtomic(path, "", 0644).ok()) return std::string(name);
  (void)RemoveFile(path);
  return path;
}

}  // namespace tarvo::platform
