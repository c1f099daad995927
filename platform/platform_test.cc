#include "platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "platform/files.h"
#include "platform/recording_desktop.h"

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

// Input reaches the program of the window in front only, in order, and the
// program may ask the desktop while it handles a key.
TEST(PlatformTest, RecordingDesktopHandsInputToTheFrontWindow) {
  RecordingDesktop desk;
  WindowHandle a = desk.AddWindow("Session A");
  WindowHandle b = desk.AddWindow("Notes");
  std::vector<std::string> got;
  desk.SetReceiver(a, [&](const KeyboardInput& in) {
    got.push_back(std::to_string(in.vk) + (in.flags & kKeyUp ? " up" : "") + " " +
                  std::to_string(desk.Foreground()));
  });
  desk.Send({{0x0D, 0, 0}});  // nothing in front
  desk.BringToFront(b);
  desk.Send({{0x0D, 0, 0}});
  desk.BringToFront(a);
  desk.Send({{0x09, 0, 0}, {0x09, 0, kKeyUp}});
  const std::string front = std::to_string(a);
  EXPECT_EQ(got, (std::vector<std::string>{"9 " + front, "9 up " + front}));
}

// The executable's folder when it takes files, else the per-user folder
// (here the working folder); a folder set at start wins over both.
TEST(PlatformTest, DataFolderFollowsTheExecutable) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("tarvo-exe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SetExecutableDirForTesting(dir);
  EXPECT_EQ(DataFilePath("x.json"), JoinPath(dir, "x.json"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));  // probe removed
  SetExecutableDirForTesting(JoinPath(dir, "missing-folder"));
  EXPECT_EQ(DataFilePath("x.json"), JoinPath(std::filesystem::current_path().string(), "x.json"));
  SetDataDir(dir);
  EXPECT_EQ(DataFilePath("x.json"), JoinPath(dir, "x.json"));
  SetDataDir(std::nullopt);
  SetExecutableDirForTesting(std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(PlatformTest, CandidatesNameEachFolderOnce) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("tarvo-cand-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/exe");
  std::filesystem::create_symlink(dir + "/exe", dir + "/link");
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string exe;
    std::vector<std::string> want;
  } cases[] = {
      {dir + "/exe", {dir + "/exe", cwd}},
      {cwd, {cwd}},  // started in its own folder
      {dir + "/missing", {cwd}},
  };
  for (const Case& c : cases) {
    SetExecutableDirForTesting(c.exe);
    EXPECT_EQ(DataDirCandidates(), c.want) << c.exe;
  }
  EXPECT_TRUE(SameFile(dir + "/exe", dir + "/link"));
  EXPECT_FALSE(SameFile(dir + "/exe", dir));
  EXPECT_FALSE(SameFile(dir + "/exe", dir + "/missing"));
  SetExecutableDirForTesting(std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvo::platform
