#include "terminal/haclcom/haclcom_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "terminal/tn5250/sim_host_testing.h"
#include "testing/temp_folder.h"

namespace tarvo {
namespace {

using std::chrono::milliseconds;

class COMFake : public ::testing::Test {
 protected:
  void SetUp() override { log_ = tmp_.Join("requests.log"); }
  void startHost(const std::string& meters = "[]") {
    host_ = testing::SimHost::Start(meters);
    ASSERT_TRUE(host_->error().empty()) << host_->error();
  }
  std::unique_ptr<HACLCOMDriver> driver(std::vector<std::string> flags = {},
                                        milliseconds reply = milliseconds(5000)) {
    HACLCOMOptions o;
    o.program = TARVO_FAKE_COM_WORKER;
    o.args = {"--log", log_};
    if (host_) {
      o.args.push_back("--host");
      o.args.push_back("127.0.0.1:" + std::to_string(host_->port()));
    }
    o.args.insert(o.args.end(), flags.begin(), flags.end());
    o.connectDeadline = milliseconds(10000);
    o.replyDeadline = reply;
    return std::make_unique<HACLCOMDriver>(o);
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  testing::TempFolder tmp_{"com"};
  std::string log_;
  std::unique_ptr<testing::SimHost> host_;
};

// Covers the three ways a key may be treated: present with the right type, absent or null (the
// default stays), and present with the wrong type (an error naming the key).
TEST(COMReplyTest, DecodeComResp) {
  struct Case {
    std::string line, err;
    int row, fields;
  } cases[] = {
      {R"({"ok":true,"raw":"x","row":3,"col":4,"fields":[{"row":1,"col":2,"len":3,"text":"a"}]})",
       "", 3, 1},
      {R"({"ok":true})", "", 0, 0},
      {R"({"ok":true,"raw":null,"fields":null})", "", 0, 0},
      {R"({"ok":true,"row":"3"})", "key \"row\" is not an integer", 0, 0},
      {R"({"ok":true,"fields":{}})", "key \"fields\" is not a list", 0, 0},
      {R"([1,2])", "reply is not a JSON object", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = decodeComResp(c.line);
    EXPECT_EQ(r.message(), c.err) << c.line;
    if (r.ok()) {
      EXPECT_EQ(r->Row, c.row) << c.line;
      EXPECT_EQ(static_cast<int>(r->Fields.size()), c.fields) << c.line;
    }
  }
  // Only the start is compared, since the rest of the message is the JSON library's wording.
  EXPECT_EQ(decodeComResp("WARNING: x").message().rfind("[json.exception.parse_error", 0), 0u);
}

TEST(COMReplyTest, WorkerCommandLineFitsWindows) {
  // CreateProcessW takes at most 32767 characters; the script travels base64
  // encoded in the command line, so it must stay ASCII and small.
  size_t total = findPowerShell32().size();
  // The 3 extra characters per argument leave room for a separating space and two quotes.
  for (const auto& a : powerShellWorkerArgs()) total += a.size() + 3;
  EXPECT_LT(total, 32767u);
  for (const char* p = kCOMWorkerScript; *p; ++p) {
    ASSERT_LT(static_cast<unsigned char>(*p), 128) << "non-ASCII byte in the worker script";
  }
  auto args = powerShellWorkerArgs();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "-EncodedCommand");
}

// Here a backslash is an ordinary file name character, so wow names a single file in the temporary
// directory and no folders have to be created.
TEST(COMReplyTest, FindPowerShell32) {
  const std::string root = std::filesystem::temp_directory_path().string() + "/tarvo-sysroot-" +
                           std::to_string(getpid());
  const std::string wow = root + "\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe";
  const char* saved = getenv("SystemRoot");
  // Copied because the pointer from getenv may no longer be valid after setenv or unsetenv.
  std::string keep = saved ? saved : "";
  struct Case {
    std::string root;
    bool wowExists;
    std::string want;
  } cases[] = {
      {"", false, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {root, false, root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {root, true, wow},
  };
  for (const auto& c : cases) {
    if (c.root.empty()) {
      unsetenv("SystemRoot");
    } else {
      setenv("SystemRoot", c.root.c_str(), 1);
    }
    if (c.wowExists) std::ofstream(wow) << "";
    EXPECT_EQ(findPowerShell32(), c.want) << c.root << " " << c.wowExists;
    std::filesystem::remove(wow);
  }
  if (saved) {
    setenv("SystemRoot", keep.c_str(), 1);
  } else {
    unsetenv("SystemRoot");
  }
}

// Each row breaks the connect at a different point: a COM error or a missing session reported by
// the worker, a worker that exits before answering, and a line that is not JSON. Errors are
// compared as prefixes because the last one goes on with the decoder's text.
TEST_F(COMFake, ConnectFailures) {
  startHost();
  struct Case {
    std::vector<std::string> flags;
    std::string letter, err;
  } cases[] = {
      {{"--no-pcomm"},
       "A",
       "Retrieving the COM class factory for component with CLSID "
       "{00000000-0000-0000-0000-000000000000} failed due to the following error: 80040154 Class "
       "not registered (Exception from HRESULT: 0x80040154 (REGDB_E_CLASSNOTREG))."},
      {{}, "B", "Session B is not started or ready in IBM PCOMM"},
      {{"--die-after", "0"}, "A", "COM worker closed unexpectedly"},
      {{"--garbage-on", "connect"}, "A", "invalid COM worker response: "},
  };
  for (const auto& c : cases) {
    auto d = driver(c.flags);
    Status st = d->Connect(c.letter);
    EXPECT_EQ(st.message().substr(0, c.err.size()), c.err) << c.letter;
    EXPECT_FALSE(st.ok());
    // The worker is gone: nothing more reaches it.
    ScreenSnapshot s;
    EXPECT_EQ(d->ReadScreen(&s).message(), "COM worker not running");
  }
  // A program that cannot be started fails before any request, and the system's error text is kept
  // behind the driver's prefix.
  HACLCOMOptions o;
  o.program = "/nonexistent/powershell.exe";
  HACLCOMDriver missing(o);
  EXPECT_EQ(missing.Connect("A").message(),
            "start 32-bit PowerShell COM worker: No such file or directory");
}

// Pins the exact JSON, key order included, that each call sends. WaitReady(0) must pass the 0
// through, leaving the choice of the default wait to the worker.
TEST_F(COMFake, RequestsOnTheWire) {
  startHost();
  auto d = driver();
  ASSERT_TRUE(d->Connect("A").ok());
  ASSERT_TRUE(d->SetCursor(6, 53).ok());
  ASSERT_TRUE(d->SendKeys("DEMO[tab]").ok());
  ASSERT_TRUE(d->WaitReady(0).ok());
  ScreenSnapshot s;
  ASSERT_TRUE(d->ReadScreen(&s).ok());
  // The worker logs each request before it answers it.
  const std::vector<std::string> beforeClose = requests();
  (void)d->Close();
  (void)d->Close();
  EXPECT_EQ(beforeClose, (std::vector<std::string>{
                             R"({"op":"connect","session":"A"})",
                             R"({"op":"setcursor","row":6,"col":53})",
                             R"({"op":"sendkeys","keys":"DEMO[tab]"})",
                             R"({"op":"waitready","timeoutMs":0})",
                             R"({"op":"read"})",
                         }));
  // Close kills the worker without waiting for the quit answer, so the quit
  // line is logged only when the worker read it first; nothing else follows.
  std::vector<std::string> after = requests();
  if (after.size() > beforeClose.size()) {
    EXPECT_EQ(after.back(), R"({"op":"quit"})");
    after.pop_back();
  }
  EXPECT_EQ(after, beforeClose);
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.DriverName, "IBM PCOMM HACL COM (32-bit)");
  EXPECT_EQ(s.Session, "A");
  // 24 rows of 80 columns make 1920 characters.
  EXPECT_EQ(s.Raw.size(), 1920u);
  EXPECT_EQ(s.Lines[0].size(), 80u);
  EXPECT_EQ(s.Fields.size(), 5u);
  EXPECT_EQ(s.Fields[0].Text, "DEMO");
  // The cursor was put on row 6; the [tab] after DEMO moved it on to the field in row 7.
  EXPECT_EQ(s.CursorRow, 7);
}

// Separates faults that make the driver kill the worker (missed deadlines) from those it only
// reports. The 300 ms reply time gives 300 ms for the read and 1000 + 300 = 1300 ms for the wait.
TEST_F(COMFake, WorkerFaultsAfterConnect) {
  startHost();
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string op, err;
    bool stopped;  // the driver killed the worker
  } cases[] = {
      {"dies between requests",
       {"--die-after", "1"},
       "read",
       "COM worker closed unexpectedly",
       false},
      {"hangs on a read",
       {"--hang-on", "read"},
       "read",
       "COM worker gave no answer to \"read\" within 300ms; worker stopped",
       true},
      {"hangs on a wait",
       {"--hang-on", "waitready"},
       "wait",
       "COM worker gave no answer to \"waitready\" within 1300ms; worker stopped",
       true},
      {"garbage for keys",
       {"--garbage-on", "sendkeys"},
       "keys",
       "invalid COM worker response: ",
       false},
  };
  for (const auto& c : cases) {
    auto d = driver(c.flags, milliseconds(300));
    ASSERT_TRUE(d->Connect("A").ok()) << c.name;
    Status st;
    ScreenSnapshot s;
    if (c.op == "read") st = d->ReadScreen(&s);
    if (c.op == "wait") st = d->WaitReady(1000);
    if (c.op == "keys") st = d->SendKeys("x");
    EXPECT_EQ(st.message().substr(0, c.err.size()), c.err) << c.name << ": " << st.message();
    // ReadScreen clears the snapshot first and sets Connected only after a good reply, so a failed
    // read must leave it false.
    EXPECT_FALSE(s.Connected) << c.name;
    Status next = d->SetCursor(1, 1);
    if (c.stopped) {
      EXPECT_EQ(next.message(), "COM worker not running") << c.name;
    }
    (void)d->Close();
  }
}

TEST_F(COMFake, CloseCutsAHungRequestShort) {
  startHost();
  // With a 60 s reply time, a prompt end can only come from Close, not from the deadline.
  auto d = driver({"--hang-on", "read"}, milliseconds(60000));
  ASSERT_TRUE(d->Connect("A").ok());
  Status st;
  std::thread reader([&] {
    ScreenSnapshot s;
    st = d->ReadScreen(&s);
  });
  // Gives the reader time to send its request and wait with mu held. If Close won the race, the
  // read would report "COM worker not running" instead.
  std::this_thread::sleep_for(milliseconds(100));
  (void)d->Close();
  // st is written by the reader thread, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(st.message(), "COM worker stopped");
}

// A field list that breaks off after two entries must not cost the caller the screen text; the
// read succeeds with 2 fields where the full sign-on screen has 5.
TEST_F(COMFake, FieldListFailureKeepsTheScreen) {
  startHost();
  auto d = driver({"--fields-fail-after", "2"});
  ASSERT_TRUE(d->Connect("A").ok());
  ScreenSnapshot s;
  ASSERT_TRUE(d->ReadScreen(&s).ok());
  EXPECT_NE(s.Raw.find("Sign On"), std::string::npos);
  EXPECT_EQ(s.Fields.size(), 2u);
}

TEST_F(COMFake, WaitReadyNotReady) {
  startHost();
  auto d = driver({"--not-ready"});
  ASSERT_TRUE(d->Connect("A").ok());
  EXPECT_EQ(d->WaitReady(250).message(), "PCOMM WaitForInputReady timed out after 250ms");
  // The message shows the caller's 0, not the 5000 ms the driver allowed for. The second call also
  // proves that the worker survived the first timeout.
  EXPECT_EQ(d->WaitReady(0).message(), "PCOMM WaitForInputReady timed out after 0ms");
}

}  // namespace
}  // namespace tarvo
