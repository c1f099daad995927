// Whole-file reads and writes and path joining.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvo {

Result<std::string> ReadFileBytes(const std::string& path);
// Creates or replaces the file's contents; new files get the given mode.
Status WriteFileBytes(const std::string& path, std::string_view data, int mode = 0644);
bool FileExists(const std::string& path);
std::string JoinPath(std::string_view dir, std::string_view name);
// The last path element, after any '/' or '\'.
std::string BaseName(std::string_view path);

}  // namespace tarvo
