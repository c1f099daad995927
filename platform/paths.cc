// Where the program's data files live: the executable's folder, the working
// folder and the per-user folder, and the one folder this process uses.
#include "base/files.h"
#include "base/mutex.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo::platform {
namespace {
constexpr char kProbeFileName[] = ".tarvo_folder_check";

Mutex gOverrideMu;
std::optional<std::string> gOverride GUARDED_BY(gOverrideMu);
Mutex gDataDirMu;
std::optional<std::string> gDataDir GUARDED_BY(gDataDirMu);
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

bool FolderTakesFiles(const std::string& dir) {
  std::string probe = JoinPath(dir, kProbeFileName);
  if (!ReplaceFileAtomic(probe, "", 0644).ok()) return false;
  (void)RemoveFile(probe);
  return true;
}

std::string DefaultDataDir() {
  auto exe = ExecutableDir();
  if (exe && FolderTakesFiles(*exe)) return *exe;
  if (auto user = PerUserDataDir()) {
    (void)CreateDirectories(*user, 0700);
    return *user;
  }
  return ".";
}

std::vector<std::string> DataDirCandidates() {
  std::vector<std::string> out;
  for (const auto& dir : {ExecutableDir(), WorkingDir(), PerUserDataDir()}) {
    if (!dir) continue;
    auto info = StatPath(*dir);
    if (!info || !info->IsFolder) continue;
    bool seen = false;
    for (const std::string& d : out) seen = seen || SameFile(d, *dir);
    if (!seen) out.push_back(*dir);
  }
  return out;
}

std::string DataDir() {
  {
    MutexLock lock(gDataDirMu);
    if (gDataDir) return *gDataDir;
  }
  return DefaultDataDir();
}

void SetDataDir(std::optional<std::string> dir) {
  MutexLock lock(gDataDirMu);
  gDataDir = std::move(dir);
}

std::string DataFilePath(std::string_view name) { return JoinPath(DataDir(), name); }

}  // namespace tarvo::platform
