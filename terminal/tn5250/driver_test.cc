// TN5250Driver against a scripted host over real loopback sockets.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "terminal/tn5250/test_host.h"
#include "terminal/tn5250/tn5250_driver.h"

namespace tarvo {
namespace {

using testing::H;
using testing::Hex;
using testing::TestHost;
using testing::Wire;

// Both records are built before the tests start and never change, so host threads and the test
// thread can read them without a lock.
const std::string kSignOn = testing::SignOnScreen();
const std::string kMenu = testing::MenuScreen();

// The port is the one the test host was given when it started. An empty device name means that
// none is asked for.
TN5250Config configFor(const TestHost& host, std::string device = "") {
  TN5250Config c;
  c.Host = "127.0.0.1";
  c.Port = host.Port();
  c.DeviceName = std::move(device);
  return c;
}

// Host side of a connection up to the sign-on screen.
void hostSignOn(TestHost* host, std::string* negotiation) {
  // A failed assertion returns from this helper only; negotiation then stays empty and the checks
  // in the calling test fail.
  ASSERT_TRUE(host->Accept());
  *negotiation = testing::NegotiateLikeHost(host);
  // The negotiation bytes are dropped here so that later Expect calls look only at what the driver
  // sends once the screen is up.
  host->ClearReceived();
  host->Send(kSignOn);
}

TEST(DriverTest, SignOnTypeAndWait) {
  auto host = TestHost::Start();
  ASSERT_TRUE(host);
  std::string negotiation;
  // The host needs its own thread because Connect blocks until the negotiation has been answered
  // and a screen has come. The string it fills is read only after the join.
  std::thread h([&] { hostSignOn(host.get(), &negotiation); });
  // The blanks are trimmed and the letters raised to upper case before the name goes on the wire:
  // 44 53 50 30 31 is DSP01.
  TN5250Driver d(configFor(*host, "  dsp01 "));
  ASSERT_TRUE(d.Connect("").ok());
  h.join();
  // The device name goes out as the user variable DEVNAME.
  EXPECT_NE(negotiation.find(H("ff fa 27 00 03 44 45 56 4e 41 4d 45 01 44 53 50 30 31")),
            std::string::npos)
      << Hex(negotiation);

  ASSERT_TRUE(d.WaitReady(1000).ok());
  ScreenSnapshot s;
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Session, "TN5250");
  EXPECT_EQ(s.DriverName, "TN5250 (127.0.0.1:" + std::to_string(host->Port()) + ")");
  EXPECT_EQ(s.Lines[0].substr(34, 7), "SIGN ON");
  EXPECT_EQ(s.Lines[5].substr(44, 8), "User... ");
  ASSERT_EQ(s.Fields.size(), 2u);
  EXPECT_EQ(s.Fields[1].Row, 7);
  EXPECT_EQ(s.Fields[1].Col, 53);
  EXPECT_TRUE(s.Fields[1].NonDisplay);
  EXPECT_EQ(s.CursorRow, 6);
  EXPECT_EQ(s.CursorCol, 53);
  EXPECT_EQ(s.Timestamp.size(), 8u);

  // The Enter locks the keyboard, so the text after it is dropped and must not show up in the
  // record.
  ASSERT_TRUE(d.SendKeys("demo[tab]secret[enter]ignored").ok());
  // The length 00 1d is 29: 10 header bytes, 3 for cursor and AID, 7 for the user field and 9 for
  // the password. The cursor 07 3b is row 7, column 59, six characters past the field start at 53.
  // The user name was raised to upper case, the password was not.
  const std::string want =
      H("00 1d 12 a0 00 00 04 00 00 03 07 3b f1 11 06 35 c4 c5 d4 d6 11 07 35 a2 85 83 99 85 a3"
        " ff ef");
  EXPECT_TRUE(host->Expect(want)) << Hex(host->Received());
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_TRUE(s.KeyboardLocked);
  // A non-display field is masked with one asterisk for each character typed; its unused cells
  // stay blank.
  EXPECT_EQ(s.Lines[6].substr(52, 10), "******    ");
  // The keyboard is still locked by the Enter and no answer has come, so the wait has to run out.
  EXPECT_EQ(d.WaitReady(30).message(), "host input ready timeout (30ms)");

  // A time-out of 0 means the default wait, not none: a host that answers a
  // little later is still waited for.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host->Send(kMenu);
  });
  EXPECT_TRUE(d.WaitReady(0).ok());
  later.join();
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_EQ(s.Lines[0].substr(2, 4), "MAIN");
  EXPECT_FALSE(s.KeyboardLocked);

  // Out-of-range values are clamped instead of refused: row 30 becomes 24 and column 0 becomes 1.
  ASSERT_TRUE(d.SetCursor(30, 0).ok());
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_EQ(s.CursorRow, 24);
  EXPECT_EQ(s.CursorCol, 1);

  EXPECT_TRUE(d.Close().ok());
  // A second Close is allowed and also reports success.
  EXPECT_TRUE(d.Close().ok());
  // The read fails but still fills the snapshot, so a caller that looks only at Error and
  // Connected learns of the closed session too.
  EXPECT_EQ(d.ReadScreen(&s).message(), "TN5250 connection closed");
  EXPECT_EQ(s.Error, "TN5250 connection closed");
  EXPECT_FALSE(s.Connected);
}

TEST(DriverTest, HostAnswersAndErrors) {
  auto host = TestHost::Start();
  ASSERT_TRUE(host);
  std::string negotiation;
  std::thread h([&] { hostSignOn(host.get(), &negotiation); });
  TN5250Driver d(configFor(*host));
  ASSERT_TRUE(d.Connect("").ok());
  h.join();
  // No device name: an empty NEW-ENVIRON IS.
  EXPECT_NE(negotiation.find(H("ff fa 27 00 ff f0")), std::string::npos) << Hex(negotiation);

  // The query is answered with the 61-byte reply, operation code 0.
  host->Send(Wire(H("04 f3 00 05 d9 70 00"), 0x00));
  // The length 00 47 is 71, the 10 header bytes plus the 61-byte reply.
  EXPECT_TRUE(host->Expect(H("00 47 12 a0 00 00 04 00 00 00 00 00 88 00 3a d9 70")));
  // Cancel Invite is acknowledged with an empty record.
  host->ClearReceived();
  // A record of length 00 0a is the header alone, so the acknowledgement carries the operation
  // code 0a and no data.
  host->Send(Wire("", 0x0A));
  EXPECT_TRUE(host->Expect(H("00 0a 12 a0 00 00 04 00 00 0a ff ef")));

  // An Enter answered by Write Error Code: WaitReady returns at once.
  ASSERT_TRUE(d.SendKeys("[enter]").ok());
  host->Send(Wire(H("04 21 22 e4 95 92 95 96 a6 95 20")));
  // An error message counts as an answer although the keyboard stays locked; waiting for the
  // unlock alone would use up the whole 5 seconds.
  ASSERT_TRUE(d.WaitReady(5000).ok());
  ScreenSnapshot s;
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_TRUE(s.InError);
  EXPECT_TRUE(s.KeyboardLocked);
  EXPECT_EQ(s.Lines[23].substr(0, 9), " Unknown ");
  // Typing is dropped until Reset, which needs no host traffic.
  ASSERT_TRUE(d.SendKeys("x[reset]y").ok());
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_FALSE(s.InError);
  EXPECT_FALSE(s.KeyboardLocked);
  EXPECT_EQ(s.Fields[0].Text, "Y");

  // The host hangs up instead of answering: every operation reports the
  // closed session.
  ASSERT_TRUE(d.SendKeys("[enter]").ok());
  EXPECT_TRUE(host->Expect(H("f1 ff ef")));
  host->CloseClient();
  // The hang-up has to wake the waiter and be reported as such, not as a time-out.
  EXPECT_EQ(d.WaitReady(5000).message(), "TN5250 connection closed");
  EXPECT_EQ(d.SendKeys("a[enter]").message(), "TN5250 connection closed");
  EXPECT_EQ(d.SetCursor(1, 1).message(), "TN5250 connection closed");
}

// WaitUnlocked looks at the keyboard only: it does not wait for a new
// screen, returns at once on a host error (Reset clears it) and waits while
// an attention key is unanswered.
TEST(DriverTest, WaitUnlockedFollowsTheKeyboard) {
  auto host = TestHost::Start();
  ASSERT_TRUE(host);
  std::string negotiation;
  std::thread h([&] { hostSignOn(host.get(), &negotiation); });
  TN5250Driver d(configFor(*host));
  ASSERT_TRUE(d.Connect("").ok());
  h.join();
  ASSERT_TRUE(d.WaitReady(1000).ok());
  ScreenSnapshot s;
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_FALSE(s.WaitingForHost);
  EXPECT_TRUE(d.WaitUnlocked(20).ok());  // the same screen still takes keys

  ASSERT_TRUE(d.SendKeys("[enter]").ok());
  EXPECT_EQ(d.WaitUnlocked(30).message(),
            "keyboard locked: the host did not unlock it within 30ms");
  // A screen that leaves the keyboard locked (no read command, no CC2 unlock)
  // is not enough; its read command is.
  host->Send(Wire(H("04 40 04 11 00 00 11 01 02 d4 c1 c9 d5")));
  EXPECT_EQ(d.WaitUnlocked(30).message(),
            "keyboard locked: the host did not unlock it within 30ms");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host->Send(Wire(H("04 52 00 00")));
  });
  EXPECT_TRUE(d.WaitUnlocked(5000).ok());
  later.join();

  ASSERT_TRUE(d.SendKeys("[enter]").ok());
  host->Send(Wire(H("04 21 22 e4 95 92 95 96 a6 95 20")));
  ASSERT_TRUE(d.WaitReady(5000).ok());
  EXPECT_TRUE(d.WaitUnlocked(5000).ok());  // locked by the error: only Reset helps

  ASSERT_TRUE(d.SendKeys("[enter]").ok());
  host->CloseClient();
  EXPECT_EQ(d.WaitUnlocked(5000).message(), "TN5250 connection closed");
}

TEST(DriverTest, ConnectFailures) {
  // Nothing listens on a port that was just freed.
  int port;
  {
    auto host = TestHost::Start();
    // The host is destroyed at the end of this block, which frees the port while its number is
    // kept.
    port = host->Port();
  }
  TN5250Config c;
  c.Host = " 127.0.0.1 ";
  c.Port = port;
  TN5250Driver refused(c);
  EXPECT_EQ(refused.Connect("").message(),
            "failed connecting to AS/400 127.0.0.1:" + std::to_string(port) +
                ": connect: Connection refused");

  // Only the start of each message is compared, since the cause after it depends on the machine. A
  // host containing a colon is put in brackets whole, even one that already has them, and
  // localhost:99 is not split into name and port.
  struct Case {
    std::string host, prefix;
  } cases[] = {
      {" 127.0.0.1 ", "failed connecting to AS/400 127.0.0.1:23: "},  // port 0 means 23
      {"fe80::1", "failed connecting to AS/400 [fe80::1]:23: "},
      {"[::1]", "failed connecting to AS/400 [[::1]]:23: "},
      {"localhost:99", "failed connecting to AS/400 [localhost:99]:23: "},
  };
  for (const auto& k : cases) {
    TN5250Config kc;
    kc.Host = k.host;
    TN5250Driver d(kc);
    std::string msg = d.Connect("").message();
    EXPECT_EQ(msg.substr(0, k.prefix.size()), k.prefix) << msg;
  }
}

TEST(DriverTest, HandshakeEndings) {
  // Silent host: Connect still succeeds once the first-screen wait is over.
  {
    auto host = TestHost::Start();
    std::thread h([&] { host->Accept(); });
    TN5250Driver d(configFor(*host));
    d.SetHandshakeWaitForTesting(std::chrono::milliseconds(50));
    EXPECT_TRUE(d.Connect("").ok());
    h.join();
    EXPECT_EQ(d.WaitReady(20).message(), "host input ready timeout (20ms)");
    // No screen yet: connected, waiting for the host, the keyboard locked.
    ScreenSnapshot s;
    ASSERT_TRUE(d.ReadScreen(&s).ok());
    EXPECT_TRUE(s.Connected);
    EXPECT_TRUE(s.WaitingForHost);
    EXPECT_TRUE(s.KeyboardLocked);
    EXPECT_EQ(d.WaitUnlocked(20).message(),
              "keyboard locked: the host did not unlock it within 20ms");
  }
  // A screen and then a hang-up: connected, the session then reads as closed.
  {
    auto host = TestHost::Start();
    std::thread h([&] {
      host->Accept();
      host->Send(kSignOn);
      host->CloseClient();
    });
    TN5250Driver d(configFor(*host));
    EXPECT_TRUE(d.Connect("").ok());
    h.join();
    ScreenSnapshot s;
    for (int i = 0; i < 200 && d.ReadScreen(&s).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(d.ReadScreen(&s).message(), "TN5250 connection closed");
  }
}

// Every way a host can end the session before its first screen is an error
// that says why; a refusal names the device that was asked for.
TEST(DriverTest, HandshakeFailures) {
  const std::string startup = "00 26 12 a0 90 00 05 60 06 00 20 c0 00 3d 00 00";
  const std::string names = "e3 c1 d9 e5 d6 e2 c9 d4 e3 c1 d9 e5 d6 f0 f1 40 40 40";
  struct Case {
    const char* name;
    bool tls;
    std::string device;
    std::function<void(TestHost*)> host;
    std::string want;
  } cases[] = {
      {"hang-up at once", false, "", [](TestHost* h) { h->CloseClient(); },
       "AS/400 closed the connection during negotiation"},
      {"hang-up at once over TLS", true, "", [](TestHost* h) { h->CloseClient(); },
       "AS/400 closed the connection during negotiation"},
      {"reset during negotiation", false, "",
       [](TestHost* h) {
         h->Send(H("ff fd 27"));
         h->Expect(H("ff fb 27"));
         h->CloseClient(/*reset=*/true);
       },
       "AS/400 closed the connection during negotiation: read: Connection reset by peer"},
      {"hang-up before the device was asked for", false, "TARVO01",
       [](TestHost* h) {
         h->Send(H("ff fd 27"));
         h->Expect(H("ff fb 27"));
         h->CloseClient();
       },
       "AS/400 closed the connection during negotiation"},
      // Only a startup response refuses a device; a plain hang-up may have
      // any cause.
      {"hang-up after the device name went out", false, " tarvo01",
       [](TestHost* h) {
         testing::NegotiateLikeHost(h);
         h->CloseClient();
       },
       "AS/400 closed the connection during negotiation"},
      {"hang-up after the session started, before a screen", false, "TARVO01",
       [&](TestHost* h) {
         testing::NegotiateLikeHost(h);
         h->Send(H(startup + " c9 f9 f0 f2 " + names + " ff ef"));
         h->ReceiveUntil([](const std::string&) { return false; }, std::chrono::milliseconds(300));
       },
       "AS/400 closed connection during handshake: the host hung up"},
      {"startup response refuses the device", false, "TARVO01",
       [&](TestHost* h) {
         testing::NegotiateLikeHost(h);
         h->Send(H(startup + " f8 f9 f0 f2 " + names + " ff ef"));
         h->ReceiveUntil([](const std::string&) { return false; }, std::chrono::milliseconds(300));
       },
       "device name TARVO01 refused by the host: in use or not available"},
      {"record without end", false, "",
       [](TestHost* h) {
         testing::NegotiateLikeHost(h);
         std::string junk(1 << 16, 'x');
         for (int i = 0; i < 4 && h->Send(junk); ++i) {
         }
       },
       "AS/400 closed connection during handshake: telnet: host record longer than 65535 bytes "
       "without end of record"},
      {"endless sub-negotiation", false, "",
       [](TestHost* h) { h->Send(H("ff fa 27 01") + std::string(4096, 'x')); },
       "AS/400 closed connection during handshake: telnet: host sub-negotiation longer than 1024 "
       "bytes"},
  };
  for (const auto& c : cases) {
    auto host = TestHost::Start(c.tls);
    ASSERT_TRUE(host) << c.name;
    std::thread h([&] {
      if (host->Accept()) c.host(host.get());
      host->CloseClient();
    });
    TN5250Config cfg = configFor(*host, c.device);
    cfg.UseTLS = c.tls;
    cfg.InsecureTLS = c.tls;
    TN5250Driver d(cfg);
    d.SetHandshakeWaitForTesting(std::chrono::seconds(5));
    EXPECT_EQ(d.Connect("").message(), c.want) << c.name;
    h.join();
  }
}

// Connect on a driver that had a session: the old line is closed and the new
// session starts from scratch (negotiation, screen).
TEST(DriverTest, ConnectAgainStartsAFreshSession) {
  struct Case {
    const char* name;
    bool hostHangsUpFirst;
  } cases[] = {{"session still open", false}, {"host hung up", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = TestHost::Start();
    ASSERT_TRUE(host);
    std::string first;
    std::thread h([&] { hostSignOn(host.get(), &first); });
    TN5250Driver d(configFor(*host));
    ASSERT_TRUE(d.Connect("").ok());
    h.join();
    ScreenSnapshot s;
    if (c.hostHangsUpFirst) {
      host->CloseClient();
      // The second case needs the driver to have noticed the hang-up before it connects again, so
      // this polls for up to 500 * 10 ms = 5 seconds.
      for (int i = 0; i < 500 && d.ReadScreen(&s).ok(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(d.ReadScreen(&s).message(), "TN5250 connection closed");
    }
    std::string second;
    bool oldLineEnded = false;
    // This thread must be running before Connect is called: the host first sees the old line end
    // and only then accepts the new one.
    std::thread h2([&] {
      // The old connection ends (at once when the host hung up).
      host->ReceiveUntil([](const std::string&) { return false; });
      oldLineEnded = true;
      host->CloseClient();
      ASSERT_TRUE(host->Accept());
      second = testing::NegotiateLikeHost(host.get());
      host->Send(kMenu);
    });
    ASSERT_TRUE(d.Connect("").ok());
    h2.join();
    EXPECT_TRUE(oldLineEnded);
    // Equal bytes show that the telnet option state was reset. Options remembered from the first
    // session would leave some answers out of the second negotiation.
    EXPECT_EQ(Hex(second), Hex(first));
    ASSERT_TRUE(d.ReadScreen(&s).ok());
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(s.Lines[0].substr(2, 4), "MAIN") << s.Lines[0];
    EXPECT_TRUE(d.WaitReady(1000).ok());
  }
}

// A Connect while another is waiting for the first screen is refused.
TEST(DriverTest, ConnectWhileConnectingFails) {
  auto host = TestHost::Start();
  ASSERT_TRUE(host);
  TN5250Driver d(configFor(*host));
  // With 30 seconds to wait, the first Connect cannot end by itself before the second one is
  // tried.
  d.SetHandshakeWaitForTesting(std::chrono::seconds(30));
  // Starting from an error means that a thread which never stored its result cannot pass for a
  // success.
  Status firstResult = Error("not run");
  std::thread first([&] { firstResult = d.Connect(""); });
  ASSERT_TRUE(host->Accept());
  // The test thread plays the host here. Once the negotiation is complete, the first Connect is
  // known to be under way and the second call cannot overtake it.
  testing::NegotiateLikeHost(host.get());
  // The first Connect is past its dial and waits for a screen.
  EXPECT_EQ(d.Connect("").message(), "TN5250 connect already in progress");
  host->Send(kSignOn);
  first.join();
  EXPECT_TRUE(firstResult.ok()) << firstResult.message();
  ScreenSnapshot s;
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_NE(s.Lines[0].find("SIGN ON"), std::string::npos) << s.Lines[0];
}

// A successful startup response is passed over; the screen after it counts.
TEST(DriverTest, StartupResponseAccepted) {
  auto host = TestHost::Start();
  ASSERT_TRUE(host);
  std::thread h([&] {
    ASSERT_TRUE(host->Accept());
    testing::NegotiateLikeHost(host.get());
    // Apart from its 4-byte response code this is the same record as the refusal in
    // HandshakeFailures.
    host->Send(
        H("00 26 12 a0 90 00 05 60 06 00 20 c0 00 3d 00 00 c9 f9 f0 f2 e3 c1 d9 e5 d6 e2 c9 "
          "d4 e3 c1 d9 e5 d6 f0 f1 40 40 40 ff ef"));
    host->Send(kSignOn);
  });
  TN5250Driver d(configFor(*host, "TARVO01"));
  ASSERT_TRUE(d.Connect("").ok());
  h.join();
  ScreenSnapshot s;
  ASSERT_TRUE(d.ReadScreen(&s).ok());
  EXPECT_NE(s.Lines[0].find("SIGN ON"), std::string::npos) << s.Lines[0];
}

TEST(DriverTest, TLSVerification) {
  auto host = TestHost::Start(/*tls=*/true);
  ASSERT_TRUE(host);
  struct Case {
    const char* name;
    std::string dialHost;
    bool insecure;
    std::string caFile;  // "host": the test host's certificate
    std::string err;     // empty: connects; otherwise the start of the message
  } cases[] = {
      {"self-signed refused", "127.0.0.1", false, "",
       "TLS handshake: certificate verify failed: self-signed certificate: the certificate of "
       "\"CN=localhost\" issued by \"CN=localhost\" is not trusted; the office's CA "
       "certificate belongs in the system's CA certificates, or in the file the caFile setting "
       "names"},
      {"insecure accepted", "127.0.0.1", true, "", ""},
      {"trusted and matching name", "localhost", false, "host", ""},
      {"CA file missing", "localhost", false, "/nonexistent/office-ca.pem",
       "load trusted certificates: CA file /nonexistent/office-ca.pem: "},
      {"trusted but wrong address", "127.0.0.1", false, "host",
       "TLS handshake: certificate verify failed: IP address mismatch: the certificate of "
       "\"CN=localhost\" issued by \"CN=localhost\" does not name this server"},
  };
  for (const auto& c : cases) {
    std::thread h([&] {
      if (host->Accept()) {
        host->Send(kMenu);
        host->ReceiveUntil([](const std::string&) { return false; },
                           std::chrono::milliseconds(c.err.empty() ? 200 : 0));
      }
      host->CloseClient();
    });
    TN5250Config cfg = configFor(*host);
    cfg.Host = c.dialHost;
    cfg.UseTLS = true;
    cfg.InsecureTLS = c.insecure;
    cfg.CAFile = c.caFile == "host" ? host->CertFile() : c.caFile;
    TN5250Driver d(cfg);
    Status st = d.Connect("");
    h.join();
    if (c.err.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_EQ(d.Name(), "TN5250/TLS (" + c.dialHost + ":" + std::to_string(host->Port()) + ")");
    } else {
      std::string want = "failed connecting to AS/400 " + c.dialHost + ":" +
                         std::to_string(host->Port()) + ": " + c.err;
      EXPECT_EQ(st.message().substr(0, want.size()), want) << c.name << ": " << st.message();
    }
  }
}

TEST(DriverTest, TLSRoundTripsWhileReaderRuns) {
  auto host = TestHost::Start(/*tls=*/true);
  ASSERT_TRUE(host);
  constexpr int kRounds = 40;
  std::thread h([&] {
    ASSERT_TRUE(host->Accept());
    host->Send(kMenu);
    const std::string enter = H("f1 ff ef");
    // The host sends one menu up front and one more for each Enter, 41 in all. Received bytes are
    // never cleared, so round i waits until the total number of Enters exceeds i: one in round 0,
    // forty in round 39.
    for (int i = 0; i < kRounds; ++i) {
      size_t seen = 0;
      host->ReceiveUntil([&](const std::string& r) {
        size_t n = 0;
        for (size_t p = r.find(enter); p != std::string::npos; p = r.find(enter, p + 1)) ++n;
        seen = n;
        return n > static_cast<size_t>(i);
      });
      // The wait ended without the expected Enter, so the host gives up instead of sending a menu
      // nobody asked for.
      if (seen <= static_cast<size_t>(i)) return;
      host->Send(kMenu);
    }
  });
  TN5250Config cfg = configFor(*host);
  cfg.UseTLS = true;
  cfg.InsecureTLS = true;
  TN5250Driver d(cfg);
  ASSERT_TRUE(d.Connect("").ok());
  int done = 0;
  for (int i = 0; i < kRounds; ++i) {
    // A break, not an assertion, so that the thread is still joined below; the shortfall then
    // shows in done.
    if (!d.WaitReady(5000).ok()) break;
    ScreenSnapshot s;
    if (!d.ReadScreen(&s).ok()) break;
    // The menu screen's command line is empty; the reply carries no field.
    if (!d.SendKeys("[enter]").ok()) break;
    ++done;
  }
  EXPECT_EQ(done, kRounds);
  // The last Enter is answered too, so the session has to be ready again after the final round.
  EXPECT_TRUE(d.WaitReady(5000).ok());
  h.join();
}

}  // namespace
}  // namespace tarvo
