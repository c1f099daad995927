/*
 * Checks loading, cleaning and saving of the run settings, mostly through real files in a
 * temporary folder. A typical test writes tarvo_config.json, calls LoadSavedConfig, saves the
 * record with SaveConfigFile and compares fields or exact bytes. The code under test finds its
 * folders through process-wide state (the executable folder override and XDG_CONFIG_HOME), so the
 * fixture sets both before a test body runs. Deployment defaults come from a second file in the
 * same folder, and a test that writes that file has to call ReloadDeploymentForTesting before it
 * relies on the new values. The last tests kill a saving process and fill a disk to show that a
 * failed save leaves the earlier file whole.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "testing/shared_material.h"
#include "testing/small_disk.h"
#include "testing/temp_folder.h"

namespace tarvo {
namespace {

// Each test gets an executable folder and a user config folder of its own.
class ConfigTest : public ::testing::Test {
 protected:
  // The reload comes last because it has to see the new executable folder. Only the exe folder is
  // created here; the home folder is merely named.
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/exe");
    platform::SetExecutableDirForTesting(dir_ + "/exe");
    setenv("XDG_CONFIG_HOME", (dir_ + "/home").c_str(), 1);
    ReloadDeploymentForTesting();
  }
  // The override goes first and the reload second, so that deployment values from this test's
  // folder do not carry over into the next test.
  void TearDown() override {
    platform::SetExecutableDirForTesting(std::nullopt);
    ReloadDeploymentForTesting();
  }
  // A failing ASSERT_TRUE leaves only this helper, not the test that called it, so the test body
  // goes on after the failure is recorded.
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(platform::ReplaceFileAtomic(dir_ + "/exe/tarvo_config.json", text).ok());
  }
  std::string readConfig() {
    return platform::ReadFileBytes(dir_ + "/exe/tarvo_config.json").value();
  }
  // Must stay above dir_: members are initialised in the order they are declared, and dir_ is
  // built from folder_.path().
  testing::TempFolder folder_{"config"};
  std::string dir_ = folder_.path();
};

// Values out of range are not treated alike. A stepDelayMs of 29 is below the minimum of 30 and
// gives the default 180, and a waitTimeoutMs of 999 gives the default 6000, but 3600000 is cut
// down to the upper limit 60000.
TEST_F(ConfigTest, LoadMergesFileOverDefaults) {
  struct Case {
    const char* file;
    // Has to return void, because the ASSERT_TRUE used inside some of the lambdas is a bare return
    // on failure.
    std::function<void(const RunConfig&)> check;
  } cases[] = {
      {R"({"stepDelayMs": 10})", [](const RunConfig& c) { EXPECT_EQ(c.StepDelayMs, 180); }},
      {R"({"stepDelayMs": 29})", [](const RunConfig& c) { EXPECT_EQ(c.StepDelayMs, 180); }},
      {R"({"stepDelayMs": 30})", [](const RunConfig& c) { EXPECT_EQ(c.StepDelayMs, 30); }},
      {R"({"waitTimeoutMs": 999})", [](const RunConfig& c) { EXPECT_EQ(c.WaitTimeoutMs, 6000); }},
      {R"({"waitTimeoutMs": 60000})",
       [](const RunConfig& c) { EXPECT_EQ(c.WaitTimeoutMs, 60000); }},
      {R"({"waitTimeoutMs": 3600000})",
       [](const RunConfig& c) { EXPECT_EQ(c.WaitTimeoutMs, 60000); }},
      {R"({"tn5250Port": 0})", [](const RunConfig& c) { EXPECT_EQ(c.TN5250Port, 23); }},
      {R"({"tn5250Port": 65536})", [](const RunConfig& c) { EXPECT_EQ(c.TN5250Port, 23); }},
      {R"({"tn5250Port": 992})", [](const RunConfig& c) { EXPECT_EQ(c.TN5250Port, 992); }},
      {R"({})",
       [](const RunConfig& c) {
         EXPECT_FALSE(c.StopOnError);  // a missing boolean reads as false
         EXPECT_FALSE(c.SkipAlreadyDone);
         // Guards the dereference below. Unlike the booleans, a missing macro is filled with the
         // default two entries.
         ASSERT_TRUE(c.StartupMacro);
         EXPECT_EQ(*c.StartupMacro, (std::vector<std::string>{"[enter]", "CALL QR417K[enter]"}));
       }},
      {R"({"syncMode": "LAN "})", [](const RunConfig& c) { EXPECT_EQ(c.SyncMode, "folder"); }},
      {R"({"syncMode": "off"})", [](const RunConfig& c) { EXPECT_EQ(c.SyncMode, "local"); }},
      {R"({"syncMode": "banana"})", [](const RunConfig& c) { EXPECT_EQ(c.SyncMode, "cloud"); }},
      {R"({"syncMode": ""})", [](const RunConfig& c) { EXPECT_EQ(c.SyncMode, "cloud"); }},
      {R"({"tn5250DeviceName": "  qpadev01 "})",
       [](const RunConfig& c) { EXPECT_EQ(c.TN5250DeviceName, "QPADEV01"); }},
      {R"({"startupMacro": []})",
       [](const RunConfig& c) {
         // An empty list is a setting of its own and survives loading, while null in the next case
         // brings back the two default entries.
         ASSERT_TRUE(c.StartupMacro);
         EXPECT_TRUE(c.StartupMacro->empty());
       }},
      {R"({"startupMacro": null})",
       [](const RunConfig& c) { EXPECT_EQ(c.StartupMacro->size(), 2u); }},
      {R"({"syncWorkspace": "   "})",
       [](const RunConfig& c) { EXPECT_EQ(c.SyncWorkspace, "ryx"); }},
      {R"({"driverMode": " Direct "})",
       [](const RunConfig& c) { EXPECT_EQ(c.DriverMode, "tn5250"); }},
      {R"({"tn5250Host": " as400.local ", "unknownKey": 5})",
       [](const RunConfig& c) { EXPECT_EQ(c.TN5250Host, "as400.local"); }},
      {R"({"stepDelayMs": "fast", "stopOnError": false})",  // does not decode: defaults
       [](const RunConfig& c) {
         // One value of the wrong type discards the whole file: stopOnError is false in the text,
         // yet the default true comes back.
         EXPECT_TRUE(c.StopOnError);
         EXPECT_EQ(c.StepDelayMs, 180);
       }},
      {"not json", [](const RunConfig& c) { EXPECT_TRUE(c.StopOnError); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeConfig(c.file);
    c.check(LoadSavedConfig());
  }
}

// A settings file that gives no settings is reported and kept under a new
// name, so that the next save cannot destroy it.
TEST_F(ConfigTest, UnusableFileIsReportedAndKeptAside) {
  const std::string path = dir_ + "/exe/tarvo_config.json";
  struct Case {
    const char* name;
    std::string file;  // empty: a folder at the path
    std::string cause;
  } cases[] = {
      {"cut short by a crash", "{\"tn5250Host\": \"as4", "not JSON: "},
      {"emptied by a full disk", "", "not JSON: "},
      {"a list", "[1]", "not a JSON object but array"},
      {"null", "null", "not a JSON object but null"},
      {"a value of the wrong type", R"({"tn5250Host": "h", "stepDelayMs": "fast"})",
       "json: cannot unmarshal string into field stepDelayMs of type int"},
      {"a folder at the path", "\x01", "read " + path + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty folder removes the kept files of the case before, so that the
    // expected name ends in -2 each time.
    std::filesystem::remove_all(dir_ + "/exe");
    std::filesystem::create_directories(dir_ + "/exe");
    // The one-byte marker selects the folder case. An empty string is an ordinary case here and
    // writes an empty file.
    if (c.file == "\x01") {
      std::filesystem::create_directories(path + "/x");
    } else {
      writeConfig(c.file);
    }
    // A name taken by an earlier damaged file is not reused.
    ASSERT_TRUE(platform::ReplaceFileAtomic(path + ".damaged", "older").ok());
    std::string problem;
    RunConfig got = LoadSavedConfig(&problem);
    // The wrong-type case has a valid host in front of the bad value. It must not come through, as
    // a file is used whole or not at all.
    EXPECT_EQ(got.TN5250Host, "");
    EXPECT_TRUE(got.StopOnError);
    // Only the head and the tail of the message are compared, because parser detail may stand
    // between them after "not JSON: ".
    std::string head = "Settings file " + path + " cannot be used (" + c.cause;
    EXPECT_EQ(problem.substr(0, head.size()), head) << problem;
    std::string tail = "); the defaults are in force. The file was kept as " + path + ".damaged-2.";
    // The sizes are unsigned, so a message shorter than the tail would make the subtraction below
    // wrap around.
    ASSERT_GE(problem.size(), tail.size());
    EXPECT_EQ(problem.substr(problem.size() - tail.size()), tail) << problem;
    EXPECT_FALSE(platform::FileExists(path));
    // A folder has no bytes to compare; for it the checks on the paths have to do.
    if (c.file != "\x01") {
      EXPECT_EQ(platform::ReadFileBytes(path + ".damaged-2").value(), c.file);
    }
    EXPECT_EQ(platform::ReadFileBytes(path + ".damaged").value(), "older");
    // The next save writes a fresh file and leaves the kept one alone.
    ASSERT_TRUE(SaveConfigFile(got).ok());
    // Emptied first, so that an empty string afterwards shows that the second load reported
    // nothing.
    problem.clear();
    (void)LoadSavedConfig(&problem);
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(platform::FileExists(path + ".damaged-2"));
  }
}

// A missing file is a normal first start: no problem is reported and both booleans are true,
// whereas a file holding only {} reads them as false.
TEST_F(ConfigTest, MissingFileGivesDefaults) {
  std::string problem;
  RunConfig c = LoadSavedConfig(&problem);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(c.StopOnError);
  EXPECT_TRUE(c.SkipAlreadyDone);
  EXPECT_EQ(c.DriverMode, "tn5250");
  // Only the length can be checked here; tests that compare whole files set a fixed month such as
  // 202611.
  EXPECT_EQ(c.Month.size(), 6u);
  EXPECT_EQ(c.ZimbraQuery, "test has:attachment");
  EXPECT_EQ(c.ZimbraURL, "");  // no deployment file: no built-in value
}

// Pins the key order, the two-space indentation and the missing newline at the end. Month is fixed
// so that the expected text can be a constant.
TEST_F(ConfigTest, SaveWritesExactFormatAndRoundTrips) {
  RunConfig c = DefaultRunConfig();
  c.Month = "202611";
  c.SyncKey = "";
  ASSERT_TRUE(SaveConfigFile(c).ok());
  const std::string want =
      "{\n"
      "  \"driverMode\": \"tn5250\",\n"
      "  \"session\": \"A\",\n"
      "  \"month\": \"202611\",\n"
      "  \"stepDelayMs\": 180,\n"
      "  \"waitTimeoutMs\": 6000,\n"
      "  \"fieldExitKey\": \"[fldext]\",\n"
      "  \"clearBlankReason\": false,\n"
      "  \"stopOnError\": true,\n"
      "  \"skipAlreadyDone\": true,\n"
      "  \"tn5250Host\": \"\",\n"
      "  \"tn5250Port\": 23,\n"
      "  \"tn5250TLS\": false,\n"
      "  \"tn5250InsecureTLS\": false,\n"
      "  \"tn5250DeviceName\": \"\",\n"
      "  \"startupMacro\": [\n"
      "    \"[enter]\",\n"
      "    \"CALL QR417K[enter]\"\n"
      "  ],\n"
      "  \"zimbraUrl\": \"\",\n"
      "  \"zimbraQuery\": \"test has:attachment\",\n"
      "  \"syncMode\": \"cloud\",\n"
      "  \"syncUrl\": \"\",\n"
      "  \"syncWorkspace\": \"ryx\",\n"
      "  \"syncKey\": \"\",\n"
      "  \"syncFolder\": \"\"\n"
      "}";
  EXPECT_EQ(readConfig(), want);
  RunConfig back = LoadSavedConfig();
  EXPECT_EQ(back, c);

  // A macro without a value is written as null, not left out and not written as an empty list.
  // Loading it again would give the default macro.
  c.StartupMacro.reset();
  ASSERT_TRUE(SaveConfigFile(c).ok());
  EXPECT_NE(readConfig().find("\"startupMacro\": null,"), std::string::npos);
}

// Other empty settings, such as syncFolder, are still written with an empty value; caFile alone is
// left out of the file when it is blank.
TEST_F(ConfigTest, CAFileIsTrimmedAndWrittenOnlyWhenSet) {
  writeConfig(R"({"caFile": "  C:\\Tarvo\\office-ca.pem  ", "syncFolder": ""})");
  RunConfig c = LoadSavedConfig();
  EXPECT_EQ(c.CAFile, "C:\\Tarvo\\office-ca.pem");
  ASSERT_TRUE(SaveConfigFile(c).ok());
  std::string text = readConfig();
  // Four backslashes in this literal are two in the file, which is how JSON writes the single one
  // in the value. Matching up to the closing brace also shows that caFile is the last key.
  EXPECT_NE(text.find("  \"syncFolder\": \"\",\n  \"caFile\": \"C:\\\\Tarvo\\\\office-ca.pem\"\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(LoadSavedConfig(), c);
  // Trimming turns the single space into an empty value, which counts as not set.
  c.CAFile = " ";
  ASSERT_TRUE(SaveConfigFile(c).ok());
  EXPECT_EQ(readConfig().find("caFile"), std::string::npos);
}

// Follows the key through its three states: in the clear, protected, and protected but unreadable.
// A readable key ends up in SyncKey; stored text that cannot be unprotected goes to
// UnreadableSyncKey, with SyncKey left empty.
TEST_F(ConfigTest, SyncKeyIsStoredProtected) {
  const std::string key = "Sh4red-Key-17chr!";
  writeConfig(R"({"syncKey": "Sh4red-Key-17chr!"})");  // an older file with the key in the clear
  RunConfig c = LoadSavedConfig();
  EXPECT_EQ(c.SyncKey, key);
  ASSERT_TRUE(SaveConfigFile(c).ok());
  std::string file = readConfig();
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_EQ(LoadSavedConfig().SyncKey, key);

  // A protected value that no longer unprotects (damaged, or protected for
  // another account) gives no key at all, not even the deployment's: it is
  // kept in the file until a key is entered again.
  const std::string stored = Json::parse(file)["syncKey"];
  // Without a deployment key the empty SyncKey expected below would prove little, as there would
  // be no value to fall back on.
  ASSERT_TRUE(platform::ReplaceFileAtomic(dir_ + "/exe/tarvo_deployment.json",
                                          R"({"syncKey": "deployment-key-17"})")
                  .ok());
  ReloadDeploymentForTesting();
  std::string damaged = Base64Decode(stored).value();
  // XOR with a non-zero mask is sure to change the byte while the length stays the same. The
  // result is encoded again below, so the Base64 is valid and it is the unprotecting that fails.
  damaged[damaged.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string value;
    bool dropHome;  // the protection key gone, as for another account
  } cases[] = {
      {"damaged", Base64Encode(damaged), false},
      {"another account", stored, true},
  };
  for (const auto& c : cases) {
    writeConfig(Json{{"syncKey", c.value}}.dump());
    // This case has to come last: with the home folder gone, the damaged value could no longer be
    // tried against the key that protected it.
    if (c.dropHome) std::filesystem::remove_all(dir_ + "/home");
    RunConfig moved = LoadSavedConfig();
    EXPECT_EQ(moved.SyncKey, "") << c.name;
    EXPECT_EQ(moved.UnreadableSyncKey, c.value) << c.name;
    // Saving with an empty SyncKey puts the unreadable text back unchanged, so a load followed by
    // a save does not lose it.
    ASSERT_TRUE(SaveConfigFile(moved).ok());
    EXPECT_EQ(Json::parse(readConfig())["syncKey"], c.value) << c.name;
    // UnreadableSyncKey is still set in this record, so the save must prefer the new key. In the
    // second case it must also work after the home folder was removed.
    moved.SyncKey = "New-Key-17-chars!";
    ASSERT_TRUE(SaveConfigFile(moved).ok());
    RunConfig again = LoadSavedConfig();
    EXPECT_EQ(again.SyncKey, "New-Key-17-chars!") << c.name;
    EXPECT_EQ(again.UnreadableSyncKey, "") << c.name;
    EXPECT_EQ(readConfig().find("New-Key"), std::string::npos) << c.name;
  }
}

TEST_F(ConfigTest, DeploymentFileSuppliesDefaults) {
  ASSERT_TRUE(
      platform::ReplaceFileAtomic(
          dir_ + "/exe/tarvo_deployment.json",
          R"({"zimbraUrl": "https://mail.example.org", "syncUrl": "https://sync.example.org", "syncKey": "deployment-key-17"})")
          .ok());
  ReloadDeploymentForTesting();
  RunConfig c = DefaultRunConfig();
  EXPECT_EQ(c.ZimbraURL, "https://mail.example.org");
  EXPECT_EQ(c.SyncURL, "https://sync.example.org");
  EXPECT_EQ(c.SyncKey, "deployment-key-17");
  // Blanks and an empty string both count as not set, so sanitizing fills both fields from the
  // deployment file.
  c.ZimbraURL = "  ";
  c.SyncKey = "";
  RunConfig s = sanitizeConfigForDisk(c);
  EXPECT_EQ(s.ZimbraURL, "https://mail.example.org");
  EXPECT_EQ(s.SyncKey, "deployment-key-17");
}

// Each input goes through both functions, so one column often shows just the fallback: " LAN " is
// folder as a sync mode but unknown as a driver, hence auto. Unknown sync modes become cloud.
TEST(ConfigModes, FormatDriverModeAndSyncMode) {
  struct Case {
    const char* in;
    const char* driver;
    const char* sync;
  } cases[] = {
      {" Direct ", "tn5250", "cloud"}, {"5250", "tn5250", "cloud"},
      {"HACL", "com", "cloud"},        {"com", "com", "cloud"},
      {"EHLLAPI", "ehllapi", "cloud"}, {"sendinput", "sendinput", "cloud"},
      {"mock", "mock", "cloud"},       {"", "auto", "cloud"},
      {"pcomm", "auto", "cloud"},      {" LAN ", "auto", "folder"},
      {"Folder", "auto", "folder"},    {"OFF", "auto", "local"},
      {"local", "auto", "local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDriverMode(c.in), c.driver) << c.in;
    EXPECT_EQ(formatSyncMode(c.in), c.sync) << c.in;
  }
}

// Decoding checks types but not ranges: the 10 is stored as it is here, while LoadSavedConfig
// turns the same value into 180.
TEST(ConfigDecode, AbsentKeysKeepValuesAndWrongTypesFail) {
  RunConfig c = DefaultRunConfig();
  c.TN5250Host = "host";
  ASSERT_TRUE(DecodeRunConfigJson(Json::parse(R"({"stepDelayMs": 10})"), &c).ok());
  EXPECT_EQ(c.StepDelayMs, 10);
  EXPECT_EQ(c.TN5250Host, "host");
  Status st = DecodeRunConfigJson(Json::parse(R"({"tn5250Port": "23"})"), &c);
  EXPECT_EQ(st.message(), "json: cannot unmarshal string into field tn5250Port of type int");
  // A fraction is refused rather than cut to 1. The same goes for a list with an element of the
  // wrong type and for a document that is not an object.
  EXPECT_FALSE(DecodeRunConfigJson(Json::parse(R"({"tn5250Port": 1.5})"), &c).ok());
  EXPECT_FALSE(DecodeRunConfigJson(Json::parse(R"({"startupMacro": [1]})"), &c).ok());
  EXPECT_FALSE(DecodeRunConfigJson(Json::parse(R"([1,2])"), &c).ok());
}

// Two settings records that differ in the host, with a macro long enough
// that a save takes many writes' worth of bytes.
std::pair<RunConfig, RunConfig> twoSettings() {
  RunConfig a = DefaultRunConfig();
  a.Month = "202611";
  a.SyncKey = "";
  a.TN5250Host = "first.example";
  // The line has 33 characters, so 400 of them make 13,200 bytes before quotes, indentation and
  // commas are added.
  a.StartupMacro = std::vector<std::string>(400, "CALL QR417K PARM('202611')[enter]");
  RunConfig b = a;
  b.TN5250Host = "second.example";
  return {a, b};
}

// Real processes killed while saving, again and again: the file is always
// one of the two records whole, and the next start reads it.
TEST_F(ConfigTest, KilledWhileSavingLeavesOneWholeFile) {
  auto [a, b] = twoSettings();
  // Puts a whole file in place first; otherwise a kill during the very first save could leave no
  // file to read.
  ASSERT_TRUE(SaveConfigFile(a).ok());
  std::string wantA = *encodeConfigFile(a), wantB = *encodeConfigFile(b);
  // The wait before the kill grows from 2000 microseconds in round 0 to 2000 + 24 * 397 = 11528 in
  // round 24.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child stays in this loop until it is killed and so cannot run on into the rest of the
      // test. It writes b first, then a and b in turn.
      for (int i = 0;; ++i) (void)SaveConfigFile(i % 2 ? a : b);
    }
    // Kill points spread over a few saves.
    usleep(static_cast<useconds_t>(2000 + round * 397));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting until the child is gone means that nothing writes the file while it is read below.
    // The signal check shows that it was killed and did not exit by itself.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string file = readConfig();
    // A cut or mixed file equals neither text. Only the size is printed, because the contents run
    // to thousands of bytes.
    EXPECT_TRUE(file == wantA || file == wantB) << file.size() << " bytes";
    std::string host = LoadSavedConfig().TN5250Host;
    EXPECT_TRUE(host == "first.example" || host == "second.example") << host;
  }
}

// A full disk, for real (a small tmpfs as the executable's folder): the save
// fails with the system's reason and the settings on disk stay as they were.
TEST_F(ConfigTest, SaveOnFullDiskFailsAndKeepsTheFile) {
  std::string why;
  // The body reports through its returned string instead of assertions, so an early failure text
  // shows up in the single comparison at the end.
  auto got = testing::RunOnSmallDisk(
      64 << 10,
      [](const std::string& dir) {
        auto [a, b] = twoSettings();
        // Without the long macro the first save needs only a small part of the disk.
        a.StartupMacro.reset();
        platform::SetExecutableDirForTesting(dir);
        if (!SaveConfigFile(a).ok()) return std::string("first save failed");
        if (!testing::FillDisk(dir)) return std::string("disk never full");
        Status st = SaveConfigFile(b);
        std::string msg = st.message();
        // The folder's path is replaced by a fixed word so that the message can be compared
        // exactly.
        if (size_t p = msg.find(dir); p != std::string::npos) msg.replace(p, dir.size(), "DIR");
        // The host is read back from the disk after the failed save: first.example shows that a's
        // file survived.
        return msg + "\n" + LoadSavedConfig().TN5250Host;
      },
      &why);
  if (!got) TARVO_SKIP_OR_FAIL_UNDER_CI("no small disk on this machine: " + why);
  EXPECT_EQ(*got, "write DIR/tarvo_config.json: No space left on device\nfirst.example");
}

}  // namespace
}  // namespace tarvo
