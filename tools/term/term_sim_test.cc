// tarvo-term's session loop against the billing-host simulator over real
// loopback sockets, plain and TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/json.h"
#include "testing/support_programs.h"
#include "tools/term/term_cli.h"

namespace tarvo {
namespace {

using testing::HostSim;

// Runs RunTerm in-process with string streams for keys and output, against real sockets on
// loopback. Most cases start a simulator on its own port, fill TermArgs by hand and so bypass the
// argument parser, then check the exit status, the JSON lines and the error text. The helpers here
// pull the screens out of that output and flatten one to text; lines that are not JSON are
// dropped, so the caller has to check the count.
std::vector<Json> screens(const std::string& out) {
  std::vector<Json> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    auto j = ParseJson(l);
    if (j) v.push_back((*j)["screen"]);
  }
  return v;
}

std::string text(const Json& screen) {
  std::string t;
  for (const auto& l : screen["lines"]) t += l.get<std::string>() + "\n";
  return t;
}

TEST(TermSimulatorTest, SignOnMenuAndReadings) {
  for (bool tls : {false, true}) {
    std::vector<std::string> extra;
    if (tls) extra.push_back("--tls");
    HostSim sim(extra);
    ASSERT_GT(sim.port(), 0) << "tarvo-hostsim did not start (is it built?)";
    TermArgs args;
    args.Host = "127.0.0.1";
    args.Port = sim.port();
    args.TLS = tls;
    // The simulator's certificate is self-signed, so the TLS round connects only with verification
    // off; SelfSignedCertificateRefusedWithoutInsecure covers the refusal.
    args.InsecureTLS = tls;
    args.Device = "TARVO07";
    args.Sends = {"DEMO[tab]"};
    args.KeysFromStdin = true;
    std::istringstream keys("DEMO5250[enter]\nCALL QR417K[enter]\n");
    std::ostringstream out, err;
    EXPECT_EQ(RunTerm(args, keys, out, err), 0) << err.str();
    std::vector<Json> s = screens(out.str());
    // One screen after connecting, one for the --send string and two for the input lines make 4.
    // Thus s[1] shows the user name typed but not yet sent, and s[2] is the first screen after an
    // Enter.
    ASSERT_EQ(s.size(), 4u) << out.str();
    // Sign-on: user and non-display password fields, the requested device.
    ASSERT_GE(s[0]["fields"].size(), 2u);
    EXPECT_FALSE(s[0]["fields"][0].contains("nonDisplay"));
    EXPECT_EQ(s[0]["fields"][1]["nonDisplay"], true);
    EXPECT_NE(text(s[0]).find("TARVO07"), std::string::npos) << text(s[0]);
    // Signed on: the menu, then the readings program.
    EXPECT_EQ(text(s[2]).find("Sign On"), std::string::npos) << text(s[2]);
    EXPECT_NE(text(s[3]).find("QR417K"), std::string::npos) << text(s[3]);
    // An unlocked keyboard shows that the wait after Enter lasted until the host was ready for
    // input again.
    EXPECT_FALSE(s[3]["keyboardLocked"].get<bool>());
    // What is typed into the non-display field must not show up in any printed screen.
    EXPECT_EQ(out.str().find("DEMO5250"), std::string::npos);
  }
}

TEST(TermSimulatorTest, ParseAddsTheRecognisedScreen) {
  HostSim sim;
  ASSERT_GT(sim.port(), 0) << "tarvo-hostsim did not start (is it built?)";
  TermArgs args;
  args.Host = "127.0.0.1";
  args.Port = sim.port();
  args.Parse = true;
  args.KeysFromStdin = true;
  std::istringstream keys("DEMO[tab]DEMO5250[enter]\n[enter]\nCALL QR417K[enter]\n");
  std::ostringstream out, err;
  ASSERT_EQ(RunTerm(args, keys, out, err), 0) << err.str();
  std::vector<std::string> states;
  std::istringstream lines(out.str());
  for (std::string l; std::getline(lines, l);) {
    // Parses strictly, unlike screens(), so a malformed line fails the test instead of being
    // skipped.
    Json j = Json::parse(l);
    ASSERT_TRUE(j.contains("screen"));
    states.push_back(j["parsedScreen"]["state"]);
  }
  // The connect screen plus three input lines; the middle line is a bare Enter, which counts as a
  // step too.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states.front(), "SIGN_ON");
  EXPECT_EQ(states.back(), "LOOKUP_READY");
}

TEST(TermSimulatorTest, SelfSignedCertificateRefusedWithoutInsecure) {
  HostSim sim({"--tls"});
  ASSERT_GT(sim.port(), 0) << "tarvo-hostsim did not start (is it built?)";
  TermArgs args;
  args.Host = "127.0.0.1";
  args.Port = sim.port();
  args.TLS = true;
  std::istringstream keys;
  std::ostringstream out, err;
  EXPECT_EQ(RunTerm(args, keys, out, err), 1);
  EXPECT_EQ(err.str(),
            "tarvo-term: failed connecting to AS/400 127.0.0.1:" + std::to_string(sim.port()) +
                ": TLS handshake: certificate verify failed: self-signed certificate: the "
                "certificate of \"CN=localhost,O=Tarvo host simulator\" issued by "
                "\"CN=localhost,O=Tarvo host simulator\" is not trusted; the office's CA "
                "certificate belongs in the system's CA certificates, or in the file the caFile "
                "setting names\n");
  // The handshake fails inside the connect call, and RunTerm returns before it prints a first
  // screen line.
  EXPECT_EQ(out.str(), "");
}

// A listener that accepts and then says nothing, as a port behind a dead
// service or a host that never answers the negotiation.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  // Nothing calls accept: the kernel completes connections from the listen backlog, so a client
  // connects and then hears nothing. If any call fails, port_ stays 0, which the test checks since
  // a constructor cannot return an error.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The session fails when no first screen arrives: the exit status says so,
// not only the JSON line.
TEST(TermSimulatorTest, NoFirstScreenExitsNonZero) {
  HostSim tls({"--tls"});
  ASSERT_GT(tls.port(), 0) << "tarvo-hostsim did not start (is it built?)";
  SilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  struct Case {
    const char* name;
    int port;
  };
  // The cases hold only port numbers, so the simulator and the listener above must stay alive
  // until the loop ends.
  const Case cases[] = {
      {"plain text to a TLS port", tls.port()},
      {"a host that never answers", silent.Port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermArgs args;
    args.Host = "127.0.0.1";
    // TLS stays off in both cases, which is what sends plain text to the TLS simulator.
    args.Port = c.port;
    std::istringstream keys;
    std::ostringstream out, err;
    // A wait of 300 ms replaces the default 10000, as neither host will ever send a screen.
    EXPECT_EQ(RunTerm(args, keys, out, err, 300), 1);
    // Only the prefix is checked, because it is common to the connect error and the missing-screen
    // error.
    EXPECT_NE(err.str().find("tarvo-term: "), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace tarvo
