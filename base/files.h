// Path joining and splitting; no file is opened here (see platform/files.h).
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

std::string JoinPath(std::string_view dir, std::string_view name);
// The last path element, after any '/' or '\'.
std::string BaseName(std::string_view path);

}  // namespace tarvo
