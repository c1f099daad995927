// The settings in force.
#include "app/settings.h"

#include "platform/files.h"

namespace tarvo {

RunConfig Settings::Get() const {
  MutexLock lock(mu_);
  return config_;
}

void Settings::Set(RunConfig c) {
  MutexLock lock(mu_);
  config_ = std::move(c);
}

void Settings::EditInMemory(const std::function<void(RunConfig&)>& edit) {
  MutexLock lock(mu_);
  // Runs with mu_ held, so edit must be short and must not call Get, Set or EditInMemory, which
  // take the same lock.
  edit(config_);
}

Result<std::string> Settings::Encode(const RunConfig& c) { return encodeConfigFile(c); }

Status Settings::Write(const std::string& bytes) const {
  // Needs no lock: write_ is const and config_ is not read. With no writer given, the bytes
  // replace the real settings file.
  if (write_) return write_(bytes);
  return platform::ReplaceFileAtomic(configFilePath(), bytes, 0644);
}

}  // namespace tarvo
