// PCOMM profile files and their discovery through the environment.
#include "terminal/profiles/pcomm_profiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/files.h"
#include "testing/temp_folder.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

using TempDir = testing::TempFolder;

// Sets (or with nullopt unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // string literals. The value is copied, because the pointer from getenv may no longer be valid
  // after setenv.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left as an empty string. Objects for one
  // variable can nest: they are destroyed in reverse order, so the inner one puts back the outer
  // one's value before the outer one restores the first.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Creates missing parent folders, so a test can name a deep path in one go. A failed ASSERT_TRUE
// returns from this helper only; the calling test runs on, though it is marked as failed.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, text).ok()) << path;
}

// The two size rows sit on either side of the 65536-byte limit. "WorkStationID=" is 14 bytes, so
// 65522 times 'D' makes a line of exactly 65536, which is read along with the line after it. A
// line of 65537 times 'x' ends the reading but not the parse: the host "early" found before it
// stands, and the PortNumber after it is not seen.
TEST(ParseWSProfile, Table) {
  TempDir dir("parse");
  // Where ok is false, only the return value is checked; the host, port, device and tls of such a
  // row are placeholders.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string host;
    int port;
    std::string device;
    bool tls;
  } cases[] = {
      {"mixed-case keys under a section header",
       "[Profile]\nID=WS\n[Telnet5250]\nHostName=10.1.1.1\nPortNumber=992\n"
       "WorkStationID=DSP01\nSecurity=Yes\n",
       true, "10.1.1.1", 992, "DSP01", true},
      {"comments, blanks around keys and values, CRLF",
       "; HostName=commented\r\n# hostname=also\r\n\r\n   hOsTnAmE   =   as400.velmora.local  \r\n"
       "  portnumber = 8023 \r\n",
       true, "as400.velmora.local", 8023, "", false},
      {"a later line overrides", "HostName=a\nHostName=b\nWorkStationID=X\nWorkStationID=Y\n", true,
       "b", 23, "Y", false},
      {"port 0", "HostName=h\nPortNumber=0\n", true, "h", 23, "", false},
      {"port abc", "HostName=h\nPortNumber=abc\n", true, "h", 23, "", false},
      {"port 65536", "HostName=h\nPortNumber=65536\n", true, "h", 23, "", false},
      {"port -23", "HostName=h\nPortNumber=-23\n", true, "h", 23, "", false},
      {"port 65535", "HostName=h\nPortNumber=65535\n", true, "h", 65535, "", false},
      {"a bad port keeps the earlier one", "HostName=h\nPortNumber=992\nPortNumber=x\n", true, "h",
       992, "", false},
      {"Security=SSLv3", "HostName=h\nSecurity=SSLv3\n", true, "h", 23, "", true},
      {"Security=TLS1.2", "HostName=h\nSecurity=TLS1.2\n", true, "h", 23, "", true},
      {"Security=No", "HostName=h\nSecurity=No\n", true, "h", 23, "", false},
      {"Security=1", "HostName=h\nSecurity=1\n", true, "h", 23, "", true},
      {"Security=TRUE", "HostName=h\nSecurity=TRUE\n", true, "h", 23, "", true},
      {"Security=y", "HostName=h\nSecurity=y\n", true, "h", 23, "", true},
      {"a later Security=No never turns TLS off", "HostName=h\nSecurity=Yes\nSecurity=No\n", true,
       "h", 23, "", true},
      {"no host name", "PortNumber=992\nWorkStationID=DSP01\n", false, "", 0, "", false},
      {"empty host name", "HostName=\n", false, "", 0, "", false},
      {"lines without a key are skipped", "=h\nHostName\nHost Name=x\nHostName==x\n", true, "=x",
       23, "", false},
      {"last line without a line break", "PortNumber=992\nHostName=last", true, "last", 992, "",
       false},
      {"a line over 64 KiB ends the reading",
       "HostName=early\n" + std::string(64 * 1024 + 1, 'x') + "\nPortNumber=992\nHostName=late\n",
       true, "early", 23, "", false},
      {"a line of exactly 64 KiB is read",
       "HostName=early\nWorkStationID=" + std::string(64 * 1024 - 14, 'D') + "\nHostName=late\n",
       true, "late", 23, std::string(64 * 1024 - 14, 'D'), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A file per row, and a fresh AS400Profile below, keep one row's values from leaking into the
    // next.
    std::string path = dir.path() + "/case" + std::to_string(i++) + ".ws";
    writeFile(path, c.text);
    AS400Profile p;
    bool ok = parseWSProfile(path, &p);
    // A wrong return value ends the whole test at this row, while a wrong field below is reported
    // and the loop goes on.
    ASSERT_EQ(ok, c.ok) << c.name;
    if (!ok) continue;
    EXPECT_EQ(p.Host, c.host) << c.name;
    EXPECT_EQ(p.Port, c.port) << c.name;
    EXPECT_EQ(p.DeviceName, c.device) << c.name;
    EXPECT_EQ(p.UseTLS, c.tls) << c.name;
    EXPECT_EQ(p.SourceFile, path) << c.name;
  }
}

// Only the last extension is cut from the name: "Billing.Prod.ws" gives "Billing.Prod", not
// "Billing".
TEST(ParseWSProfile, NameAndMissingFile) {
  TempDir dir("name");
  std::string path = dir.path() + "/Billing.Prod.ws";
  writeFile(path, "HostName=h\n");
  AS400Profile p;
  ASSERT_TRUE(parseWSProfile(path, &p));
  EXPECT_EQ(p.Name, "Billing.Prod");
  // A failed read must leave the caller's struct as it was, so the host set beforehand has to
  // survive the call.
  AS400Profile untouched;
  untouched.Host = "kept";
  EXPECT_FALSE(parseWSProfile(dir.path() + "/absent.ws", &untouched));
  EXPECT_EQ(untouched.Host, "kept");
}

// With everything set there are eight entries: two from APPDATA, two from the home, one from
// PUBLIC and three fixed ones. The roaming emulator folder is listed twice, since this list keeps
// duplicates; repeated files are dropped later, in DiscoverPCOMMProfiles.
TEST(PCOMMProfileDirs, BuiltFromTheEnvironmentInOrder) {
  ScopedEnv a("APPDATA", "/u/AppData/Roaming"), u("USERPROFILE", std::nullopt), h("HOME", "/u"),
      p("PUBLIC", "/pub");
  std::vector<std::string> want = {
      "/u/AppData/Roaming/IBM/Client Access/Emulator/private",
      "/u/AppData/Roaming/IBM/Personal Communications",
      "/u/Documents/IBM/Client Access/Emulator/private",
      "/u/AppData/Roaming/IBM/Client Access/Emulator/private",
      "/pub/Documents/IBM/Client Access/Emulator/private",
      "C:/Program Files (x86)/IBM/Client Access/Emulator/Private",
      "C:/Program Files/IBM/Client Access/Emulator/Private",
      "C:/ProgramData/IBM/Client Access/Emulator/private",
  };
  EXPECT_EQ(pcommProfileDirs(), want);

  // These override the first four until the test ends. USERPROFILE wins over HOME, and an unset
  // APPDATA and an empty PUBLIC add no folder, so two home entries and three fixed ones make five,
  // and index 2 is the first fixed one.
  ScopedEnv a2("APPDATA", std::nullopt), u2("USERPROFILE", "/w"), h2("HOME", "/ignored"),
      p2("PUBLIC", "");
  std::vector<std::string> dirs = pcommProfileDirs();
  ASSERT_EQ(dirs.size(), 5u);
  EXPECT_EQ(dirs[0], "/w/Documents/IBM/Client Access/Emulator/private");
  EXPECT_EQ(dirs[2], "C:/Program Files (x86)/IBM/Client Access/Emulator/Private");
}

TEST(DiscoverPCOMMProfiles, FoldersInOrderNamesSortedPathsOnce) {
  TempDir root("discover");
  const std::string home = root.path() + "/home";
  // Starts and ends with a slash, so it joins a root folder and a file name directly.
  const std::string emu = "/IBM/Client Access/Emulator/private/";
  // APPDATA is the home's roaming folder, reached a second time through the
  // home entry, and once more through a link that differs only in case.
  fs::create_directories(home);
  // Needs a file system that tells letter case apart: "home" and "HOME" must exist side by side,
  // and so must "b.ws" and "B.ws" below.
  fs::create_directory_symlink(home, root.path() + "/HOME");
  ScopedEnv a("APPDATA", root.path() + "/HOME/AppData/Roaming"), u("USERPROFILE", std::nullopt),
      h("HOME", home), p("PUBLIC", root.path() + "/public");

  const std::string roaming = home + "/AppData/Roaming";
  // Written before B.ws, yet B.ws is the one listed: 'B' (0x42) sorts before 'a' (0x61) and 'b'
  // (0x62), so B.ws is met first and b.ws then counts as its duplicate.
  writeFile(roaming + emu + "b.ws", "HostName=roam-b\n");
  writeFile(roaming + emu + "B.ws", "HostName=roam-B\nPortNumber=992\nSecurity=TLS\n");
  writeFile(roaming + emu + "a.ws", "HostName=roam-a\n");
  // This file and the next two must not be listed: a different extension, ".ws" not at the end of
  // the name, and a profile without a host.
  writeFile(roaming + emu + "notes.txt", "HostName=not-a-profile\n");
  writeFile(roaming + emu + "c.WS.bak", "HostName=backup\n");
  writeFile(roaming + emu + "nohost.ws", "PortNumber=992\n");
  // In UTF-8 the first letter begins with a byte above the ASCII letters, so this name sorts after
  // "a.ws". It also shows that such a name reaches Name unchanged.
  writeFile(roaming + emu + "Äänekoski ö.ws", "HostName=aanekoski\n");
  // A folder whose own name ends in ".ws" is neither read as a profile nor searched for more.
  writeFile(roaming + emu + "folder.ws/inner.ws", "HostName=in-a-folder\n");
  writeFile(roaming + "/IBM/Personal Communications/pc.ws", "HostName=pcomm\n");
  writeFile(home + "/Documents" + emu + "doc.ws", "HostName=doc\nWorkStationID=DSP07\n");
  writeFile(root.path() + "/public/Documents" + emu + "pub.ws", "HostName=pub\n");

  std::vector<AS400Profile> got = DiscoverPCOMMProfiles();
  std::vector<std::string> hosts;
  for (const auto& prof : got) hosts.push_back(prof.Host);
  // b.ws differs from B.ws only in case, so it counts as the same file.
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"roam-B", "roam-a", "aanekoski", "pcomm", "doc", "pub"}));
  // Has to stop the test on a mismatch, because the lines below index up to got[4].
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Name, "B");
  // The spelling reached first is kept: APPDATA comes before the home entry, so the path runs
  // through the "HOME" link.
  EXPECT_EQ(got[0].SourceFile, root.path() + "/HOME/AppData/Roaming" + emu + "B.ws");
  EXPECT_EQ(got[0].Port, 992);
  EXPECT_TRUE(got[0].UseTLS);
  EXPECT_EQ(got[2].Name, "Äänekoski ö");
  EXPECT_EQ(got[4].DeviceName, "DSP07");

  Json j = AS400ProfilesToJson(got);
  ASSERT_TRUE(j.is_array());
  // The path is pasted into the expected JSON unescaped, so the build folder's path must not hold
  // characters that JSON escapes, such as quotes or backslashes.
  EXPECT_EQ(DumpJson(j[0]), R"({"name":"B","sourceFile":")" + got[0].SourceFile +
                                R"(","host":"roam-B","port":992,"deviceName":"","useTLS":true})");
}

// APPDATA names a missing folder and the home exists but is empty; neither is an error. The fixed
// install folders are still searched, so the test expects no profiles there either.
TEST(DiscoverPCOMMProfiles, NothingFoundIsNull) {
  TempDir root("none");
  ScopedEnv a("APPDATA", root.path() + "/missing"), u("USERPROFILE", std::nullopt),
      h("HOME", root.path()), p("PUBLIC", std::nullopt);
  std::vector<AS400Profile> got = DiscoverPCOMMProfiles();
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(AS400ProfilesToJson(got).is_null());
}

}  // namespace
}  // namespace tarvo
