// The shared material's folder and the CI switch.
#include "testing/shared_material.h"

#include <cstdlib>
#include <filesystem>

namespace tarvo {

// Joins names onto the build's TARVO_SHARED_DIR and reports an absent file as a message, with an
// empty string meaning present; the header's macros pair that message with the CI check to choose
// between skipping and failing.
std::string SharedMaterialPath(std::string_view relative) {
  return std::string(TARVO_SHARED_DIR) + "/" + std::string(relative);
}

std::string MissingSharedMaterial(std::string_view relative) {
  std::string path = SharedMaterialPath(relative);
  std::error_code ec;
  // With an error_code a failed lookup does not throw: it counts as missing, as a folder of that
  // name does.
  if (std::filesystem::is_regular_file(path, ec)) return std::string();
  return "shared test material missing: " + path +
         " (set TARVO_SHARED_DIR when configuring to point at it)";
}

bool RunningUnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace tarvo
