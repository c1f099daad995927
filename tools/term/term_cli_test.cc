/*
 * Tests tarvo-term from its arguments to its exit status. A table drives the parser alone, one
 * test runs the session loop against a scripted host on a second thread, and one starts the built
 * program to see its real exit code and error text. In the session test the two sides meet over a
 * loopback socket, and the bytes the host collected are examined only after its thread has been
 * joined.
 */
#include "tools/term/term_cli.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "terminal/tn5250/test_host.h"

namespace tarvo {
namespace {

using testing::H;
using testing::TestHost;

// A row with an error text expects just that message, and its other columns are ignored. Port 0
// means that none was given, not the default port.
TEST(TermArgsTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    bool tls, insecure;
    std::string device;
    size_t sends;
    std::string err;
  } cases[] = {
      {{"as400.example"}, "as400.example", 0, false, false, "", 0, ""},
      {{"10.0.0.5:2323"}, "10.0.0.5", 2323, false, false, "", 0, ""},
      {{"[::1]:992", "--tls"}, "::1", 992, true, false, "", 0, ""},
      {{"fe80::1"}, "fe80::1", 0, false, false, "", 0, ""},
      {{"h", "--insecure-tls", "--device", "DSP01"}, "h", 0, true, true, "DSP01", 0, ""},
      {{"h", "--send", "a[tab]", "--send", "[enter]", "--keys-from-stdin"},
       "h",
       0,
       false,
       false,
       "",
       2,
       ""},
      {{"h", "--send"}, "", 0, false, false, "", 0, "--send needs a value"},
      {{"h", "--bogus"}, "", 0, false, false, "", 0, "unknown option \"--bogus\""},
      {{"--tls"}, "", 0, false, false, "", 0, "HOST is required"},
      {{"h:0"}, "", 0, false, false, "", 0, "invalid port \"0\""},
      {{"h:x1"}, "", 0, false, false, "", 0, "invalid port \"x1\""},
      {{"h:"}, "", 0, false, false, "", 0, "invalid port \"\""},
      {{"h", "g"}, "", 0, false, false, "", 0, "unexpected argument \"g\""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure by its first two arguments at most.
    std::string trace = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    auto r = ParseTermArgs(c.args);
    if (!c.err.empty()) {
      EXPECT_EQ(r.message(), c.err) << trace;
      continue;
    }
    ASSERT_TRUE(r.ok()) << trace << ": " << r.message();
    EXPECT_EQ(r->Host, c.host) << trace;
    EXPECT_EQ(r->Port, c.port) << trace;
    EXPECT_EQ(r->TLS, c.tls) << trace;
    EXPECT_EQ(r->InsecureTLS, c.insecure) << trace;
    EXPECT_EQ(r->Device, c.device) << trace;
    EXPECT_EQ(r->Sends.size(), c.sends) << trace;
  }
}

TEST(TermRunTest, SignOnWithKeysFromStdin) {
  auto host = TestHost::Start();
  ASSERT_TRUE(host);
  std::string negotiation, signOnReply;
  std::thread h([&] {
    ASSERT_TRUE(host->Accept());
    negotiation = testing::NegotiateLikeHost(host.get());
    // Drops the negotiation bytes so that signOnReply holds only what the client sends once the
    // sign-on screen is out.
    host->ClearReceived();
    host->Send(testing::SignOnScreen());
    // Waits for the key code and then for ff ef, the Telnet end-of-record mark, so the reply is
    // complete before it is copied and the menu is sent.
    if (host->Expect(H("f1"))) host->Expect(H("ff ef"));
    signOnReply = host->Received();
    host->Send(testing::MenuScreen());
    // The predicate never holds, so the call serves only to keep the connection open for up to 500
    // ms while the client reads the menu.
    host->ReceiveUntil([](const std::string&) { return false; }, std::chrono::milliseconds(500));
  });
  TermArgs args;
  args.Host = "127.0.0.1";
  args.Port = host->Port();
  args.Device = "QPADEV0042";
  args.Sends = {"demo"};
  args.KeysFromStdin = true;
  // The line ends in CR LF to cover the removal of the CR. Its text goes into the second field,
  // after the tab.
  std::istringstream keys("[tab]hunter2[enter]\r\n");
  std::ostringstream out, err;
  int rc = RunTerm(args, keys, out, err);
  // The thread writes negotiation and signOnReply without a lock, so neither may be read before
  // this join.
  h.join();
  EXPECT_EQ(rc, 0) << err.str();
  EXPECT_NE(negotiation.find("DEVNAME\x01QPADEV0042"), std::string::npos);
  EXPECT_NE(signOnReply.find(H("11 07 35 88 a4 95 a3 85 99 f2")), std::string::npos);

  std::vector<Json> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) {
    auto j = ParseJson(l);
    ASSERT_TRUE(j) << l;
    lines.push_back((*j)["screen"]);
  }
  // One screen after connecting, one after the --send string and one after the input line.
  ASSERT_EQ(lines.size(), 3u) << out.str();
  EXPECT_EQ(lines[0]["fields"].size(), 2u);
  EXPECT_EQ(lines[0]["fields"][1]["nonDisplay"], true);
  EXPECT_EQ(lines[1]["fields"][0]["text"], "DEMO");
  EXPECT_EQ(lines[2]["lines"][0].get<std::string>().substr(2, 4), "MAIN");
  // The password was typed into a non-display field, so no printed screen may contain it.
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
}

TEST(TermRunTest, FailedConnectionExitsOne) {
  int port;
  {
    auto host = TestHost::Start();
    // The host is destroyed at the end of this block, which leaves a port number with no listener
    // behind it, and the connection is refused at once.
    port = host->Port();
  }
  std::string errFile = std::string(TARVO_BINARY_DIR) + "/tarvo_term_test.err";
  std::string cmd = std::string(TARVO_BINARY_DIR) +
                    "/tarvo-term 127.0.0.1:" + std::to_string(port) + " --send x >/dev/null 2>" +
                    errFile;
  int rc = std::system(cmd.c_str());
  // The value from std::system is a wait status; WEXITSTATUS means something only when the process
  // ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  std::ifstream f(errFile);
  std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(errFile.c_str());
  EXPECT_EQ(err, "tarvo-term: failed connecting to AS/400 127.0.0.1:" + std::to_string(port) +
                     ": connect: Connection refused\n");
}

}  // namespace
}  // namespace tarvo
