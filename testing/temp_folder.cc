// Temporary folders under the system's temporary folder.
#include "testing/temp_folder.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/files.h"

namespace tarvo::testing {

namespace fs = std::filesystem;

// Makes empty folders under the system's temporary folder and ties their removal to an object's
// life: TempFolder has FreshFolder clear and create a path, then deletes it in its destructor.
std::string FreshFolder(std::string_view name) {
  std::string path = (fs::temp_directory_path() / std::string(name)).string();
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path, ec);
  return path;
}

TempFolder::TempFolder(std::string_view label) {
  static std::atomic<int> seq{0};
  // Label "data" in process 4242 gives tarvo-data-4242-0 if it is the first.
  path_ = FreshFolder("tarvo-" + std::string(label) + "-" + std::to_string(getpid()) + "-" +
                      std::to_string(seq++));
}

TempFolder::~TempFolder() {
  // Taking an error_code matters here: an exception leaving a destructor would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempFolder::Join(std::string_view name) const { return JoinPath(path_, name); }

}  // namespace tarvo::testing
