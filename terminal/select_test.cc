/*
 * Exercises the choice of driver on a machine without PCOMM. Several tests pass factories that
 * build StandIn objects; each of these adds its name and session letter to a vector owned by the
 * test, so the vector shows which drivers were tried and in what order. One test runs the default
 * factories and expects both to fail. The direct connection is tested against a small host on the
 * loopback address, served by a thread that ends only when the driver closes its side.
 */
#include "terminal/select.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tarvo {
namespace {

TEST(SelectTest, ValidateSessionLetter) {
  // An empty err marks a row that must succeed with want.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {" b ", "B", ""},
      {"", "A", ""},
      {"z", "Z", ""},
      {"AB", "", "invalid PCOMM session letter \"AB\" (must be A-Z)"},
      {"1", "", "invalid PCOMM session letter \"1\" (must be A-Z)"},
      {"??", "", "invalid PCOMM session letter \"??\" (must be A-Z)"},
  };
  for (const auto& c : cases) {
    auto r = validateSessionLetter(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_EQ(r.message(), c.err) << c.in;
    }
  }
}

TEST(SelectTest, EscKeyIsNeverHeldOnPosix) { EXPECT_FALSE(escKeyDown()); }

// A PCOMM-side stand-in that records its session letter and fails or not.
class StandIn : public TerminalDriver {
 public:
  // An empty failWith makes Connect succeed. The log is borrowed and must outlive the driver.
  StandIn(std::string name, std::string failWith, std::vector<std::string>* log)
      : name_(std::move(name)), fail_(std::move(failWith)), log_(log) {}
  bool CanReadScreen() override { return true; }
  Status Close() override { return Status::OK(); }
  Status Connect(const std::string& session) override {
    // Logged before the outcome is decided, so failed attempts show up too.
    log_->push_back(name_ + ":" + session);
    return fail_.empty() ? Status::OK() : Error(fail_);
  }
  std::string Name() override { return name_; }
  Status ReadScreen(ScreenSnapshot*) override { return Status::OK(); }
  Status SendKeys(const std::string&) override { return Status::OK(); }
  Status SetCursor(int, int) override { return Status::OK(); }
  Status WaitReady(int) override { return Status::OK(); }

 private:
  std::string name_, fail_;
  std::vector<std::string>* log_;
};

// The lambdas copy the messages and the log pointer, because the parameters are gone by the time a
// factory runs. SendInput has no error argument and always connects.
DriverFactories standIns(std::string ehllapiErr, std::string comErr,
                         std::vector<std::string>* log) {
  DriverFactories f;
  f.EHLLAPI = [=] { return std::make_shared<StandIn>("ehllapi", ehllapiErr, log); };
  f.HACLCOM = [=] { return std::make_shared<StandIn>("com", comErr, log); };
  f.SendInput = [=] { return std::make_shared<StandIn>("sendinput", "", log); };
  return f;
}

// The letter goes in as "c" and is logged as "C", so the upper-cased form is what reaches the
// driver. A log of "ehllapi:C com:C" means that EHLLAPI was tried first and failed. The last two
// rows show that ConnectDriver treats "mock" and "tn5250" like "auto".
TEST(SelectTest, ModesPickTheirDriver) {
  struct Case {
    std::string mode, ehllapiErr, comErr, wantName, wantLog;
  } cases[] = {
      {"ehllapi", "", "", "ehllapi", "ehllapi:C"},
      {" HACL ", "", "", "com", "com:C"},
      {"sendinput", "", "", "sendinput", "sendinput:C"},
      {"auto", "", "", "ehllapi", "ehllapi:C"},
      {"auto", "no dll", "", "com", "ehllapi:C com:C"},
      {"mock", "no dll", "", "com", "ehllapi:C com:C"},
      {"tn5250", "no dll", "", "com", "ehllapi:C com:C"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto r = ConnectDriver(c.mode, "c", standIns(c.ehllapiErr, c.comErr, &log));
    ASSERT_TRUE(r.ok()) << c.mode << ": " << r.message();
    EXPECT_EQ((*r)->Name(), c.wantName) << c.mode;
    std::string joined;
    for (const auto& l : log) joined += (joined.empty() ? "" : " ") + l;
    EXPECT_EQ(joined, c.wantLog) << c.mode;
  }
}

TEST(SelectTest, ExplicitModeReturnsItsOwnError) {
  std::vector<std::string> log;
  auto r = ConnectDriver("ehllapi", "A", standIns("PCSHLL32.dll not found", "", &log));
  EXPECT_EQ(r.message(), "PCSHLL32.dll not found");
  EXPECT_EQ(log.size(), 1u);
}

// Both reasons must appear word for word, each under its own driver, and the session "b" is shown
// upper-cased.
TEST(SelectTest, AutoChainReportsBothFailures) {
  std::vector<std::string> log;
  auto r = ConnectDriver("auto", "b", standIns("dll missing", "worker failed", &log));
  EXPECT_EQ(r.message(),
            "could not connect to PCOMM Session B.\n"
            "  - EHLLAPI (PCSHLL32.dll): dll missing\n"
            "  - HACL COM (PCOMM.autECLSession): worker failed\n"
            "Make sure IBM Personal Communications Session B is open and running.");
}

TEST(SelectTest, DefaultChainWithoutPCOMMNamesBothReasons) {
  // No EHLLAPI library on the search path and no PowerShell on this machine.
  auto r = ConnectDriver("auto", "c");
  // The reasons contain the wording of the dynamic loader and of the system's error texts, so the
  // comparison depends on the platform.
  EXPECT_EQ(r.message(),
            "could not connect to PCOMM Session C.\n"
            "  - EHLLAPI (PCSHLL32.dll): EHLAPI32.dll: cannot open shared object file: No such "
            "file or directory\n"
            "  - HACL COM (PCOMM.autECLSession): start 32-bit PowerShell COM worker: No such file "
            "or directory\n"
            "Make sure IBM Personal Communications Session C is open and running.");
}

TEST(SelectTest, BadSessionLetterStopsBeforeAnyDriver) {
  std::vector<std::string> log;
  auto r = ConnectDriver("ehllapi", "AB", standIns("", "", &log));
  EXPECT_EQ(r.message(), "invalid PCOMM session letter \"AB\" (must be A-Z)");
  // The empty log shows that the letter was refused before any driver saw it.
  EXPECT_TRUE(log.empty());
}

TEST(SelectTest, TN5250PathSkipsSessionLetterCheck) {
  // A host that accepts and hangs up at once: the driver still connects.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks a free one; getsockname below reads
  // back which.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Listening starts before the thread does, so a connection made before accept runs waits in the
  // queue and is not refused.
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread host([lfd] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    // One screen (Clear Unit, WTD, Read MDT Fields), then wait for the hang-up.
    const unsigned char screen[] = {0x00, 0x14, 0x12, 0xA0, 0x00, 0x00, 0x04, 0x00,
                                    0x00, 0x03, 0x04, 0x40, 0x04, 0x11, 0x00, 0x08,
                                    0x04, 0x52, 0x00, 0x00, 0xFF, 0xEF};
    (void)!write(c, screen, sizeof(screen));
    char buf[256];
    // Discards what the driver sends until read returns 0 at the driver's close, which lets the
    // thread end.
    while (read(c, buf, sizeof(buf)) > 0) {
    }
    close(c);
  });
  DriverSelection sel;
  sel.DriverMode = " Direct ";
  // Would fail validateSessionLetter, so a successful connection shows that the check is skipped
  // on this path.
  sel.Session = "??";
  sel.TN5250Host = "127.0.0.1";
  sel.TN5250Port = ntohs(a.sin_port);
  auto r = ConnectDriverWithConfig(sel);
  // The driver is closed before the join, since the thread reads until the connection ends. The
  // ASSERT on r waits until after the join: returning earlier would destroy a joinable
  // std::thread, which terminates the program.
  if (r.ok()) {
    EXPECT_TRUE((*r)->Close().ok());
  }
  host.join();
  close(lfd);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ((*r)->Name(), "TN5250 (127.0.0.1:" + std::to_string(sel.TN5250Port) + ")");

  // A host of blanks counts as missing and gives an error of its own.
  sel.TN5250Host = "  ";
  EXPECT_EQ(ConnectDriverWithConfig(sel).message(),
            "AS/400 host / IP address is required for Direct 5250 connection");
}

}  // namespace
}  // namespace tarvo
