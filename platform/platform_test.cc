/*
 * Runs the platform layer against real files in temporary folders named by process id, so parallel
 * runs do not collide. One test seals and opens a text, then checks that altered or foreign input
 * is refused and the key file is private. The other follows the choice between executable folder
 * and bare name.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "platform/files.h"

namespace tarvo::platform {
namespace {

TEST(PlatformTest, ProtectRoundTripsAndRejectsForeignData) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("tarvo-prot-" + std::to_string(getpid()));
  // Must precede the first ProtectData call, or the key would land in the user's real config
  // folder.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  auto blob = ProtectData("K3y-0f-17-chars!!");
  ASSERT_TRUE(blob.ok()) << blob.message();
  EXPECT_EQ(blob->find("K3y"), std::string::npos);
  auto plain = UnprotectData(*blob);
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(*plain, "K3y-0f-17-chars!!");
  std::string tampered = *blob;
  // Flips one bit of the last byte, which in the POSIX layout belongs to the GCM tag.
  tampered.back() ^= 1;
  EXPECT_FALSE(UnprotectData(tampered).ok());
  EXPECT_FALSE(UnprotectData("plain-old-key").ok());
  auto st = std::filesystem::status(JoinPath(JoinPath(dir, "tarvo"), "protection.key"));
  EXPECT_EQ(st.permissions() & std::filesystem::perms::group_all, std::filesystem::perms::none);
  EXPECT_EQ(st.permissions() & std::filesystem::perms::others_all, std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

TEST(PlatformTest, ResolveBesideExecutable) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("tarvo-exe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SetExecutableDirForTesting(dir);
  EXPECT_EQ(ResolveBesideExecutable("x.json"), JoinPath(dir, "x.json"));
  EXPECT_FALSE(platform::FileExists(JoinPath(dir, "x.json")));  // probe removed
  SetExecutableDirForTesting(JoinPath(dir, "missing-folder"));
  EXPECT_EQ(ResolveBesideExecutable("x.json"), "x.json");
  // The override is shared by the whole process, so it is cleared for later tests.
  SetExecutableDirForTesting(std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvo::platform
