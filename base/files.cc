// Path joining and splitting.
#include "base/files.h"

#include <filesystem>

namespace tarvo {

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An empty dir gives the name alone; back() below needs a non-empty string.
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  char last = out.back();
  if (last != '/' && last != '\\') {
    out += static_cast<char>(std::filesystem::path::preferred_separator);
  }
  out += name;
  return out;
}

std::string BaseName(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  // A path ending in a separator, such as "a/b/", gives an empty string.
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

}  // namespace tarvo
