// The simulator over real loopback sockets: concurrent sessions, TLS, replay
// of a recorded host, and the executable itself.
#include "tools/hostsim/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/files.h"
#include "testing/process_under_test.h"
#include "testing/shared_material.h"
#include "testing/temp_folder.h"
#include "tools/hostsim/hostsim_testing.h"

namespace tarvo::hostsim {
namespace {

using namespace testing;  // NOLINT

// A scripted client over a blocking socket, plain or TLS.
class RawClient {
 public:
  // Closes without a TLS shutdown, so to the server the client simply vanishes.
  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // TLS with verification on: trusts `pem` (when not empty) and checks the
  // name "localhost". Returns the handshake error text, empty on success.
  std::string ConnectTls(int port, const std::string& pem) {
    if (!Connect(port)) return "connect failed";
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // No default certificate locations are loaded, so with an empty `pem` the client trusts nobody
    // and verification must fail.
    if (!pem.empty()) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), cert);
      // The store holds its own reference to the certificate, so this one can be released.
      X509_free(cert);
      BIO_free(bio);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    // The call above just sends the name to the server; this one makes verification compare it
    // with the certificate.
    SSL_set1_host(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
      long v = SSL_get_verify_result(ssl_);
      ERR_clear_error();
      // A certificate problem is reported in OpenSSL's own words, other failures with a fixed
      // text.
      return v != X509_V_OK ? X509_verify_cert_error_string(v) : "handshake failed";
    }
    return "";
  }
  void Send(std::string_view data) {
    if (ssl_ != nullptr) {
      SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    } else {
      ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
  }
  // Reads until `done` holds for what arrived (or 5 s pass, or the end).
  std::string ReadUntil(const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // `done` is tried on the kept bytes first, so data left over from an earlier read can satisfy
    // it without touching the socket.
    while (!done(buf_) && std::chrono::steady_clock::now() < deadline) {
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        // The short wait brings the loop back to its deadline check ten times a second.
        if (::poll(&p, 1, 100) <= 0) continue;
      }
      char tmp[4096];
      int n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp)
                              : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
      if (n <= 0) break;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    std::string out;
    // Hands out all that has arrived and empties the buffer, also when `done` never held, so the
    // caller must check the result.
    out.swap(buf_);
    return out;
  }
  std::string ReadBytes(size_t n) {
    std::string got = ReadUntil([n](const std::string& b) { return b.size() >= n; });
    if (got.size() > n) {
      // Puts the surplus back for the next read. If 43 bytes arrive when 31 are wanted, 12 stay.
      // On a timeout the result is shorter than n.
      buf_ = got.substr(n);
      got.resize(n);
    }
    return got;
  }
  // True when the peer has closed the connection.
  bool AtEnd() {
    char c;
    // Peeking leaves a waiting byte in place, and without data the call returns -1 instead of
    // blocking, so 0 means that the peer has ended the stream.
    return ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
  // Reads until one telnet record has arrived; returns it unframed.
  std::string ReadRecord() {
    // FF EF is the telnet end-of-record mark. If several records arrived together, the last one is
    // returned and the earlier ones are dropped.
    std::string raw = ReadUntil([](const std::string& b) { return Has(b, B({0xFF, 0xEF})); });
    std::vector<std::string> recs = Records(raw);
    return recs.empty() ? "" : recs.back();
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// The meters have different numbers so that each parallel session can save one of its own. All are
// in month 202612, which saveOne keys.
constexpr char kData[] = R"({"users": [{"user": "DEMO", "password": "DEMO5250"}],
  "meters": [
    {"service": "0100", "meter": "M1", "month": "202612", "meterType": "A1", "reading": "1"},
    {"service": "0100", "meter": "M2", "month": "202612", "meterType": "A1", "reading": "2"},
    {"service": "0200", "meter": "M3", "month": "202612", "meterType": "B2", "reading": "3"},
    {"service": "0300", "meter": "M4", "month": "202612", "meterType": "C3", "reading": "4"}]})";

std::string pad(std::string s, size_t n) {
  // Fills with blanks up to n, and would cut a longer string. Input without field addresses needs
  // each field at its full length.
  s.resize(n, ' ');
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time from sharing a
    // journal.
    journal_ = Format("%s/hostsim_server_%d_%s.jsonl", ::testing::TempDir(), getpid(),
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::remove(journal_.c_str());
    Result<DataSet> ds = ParseDataSet(kData, "202612");
    ASSERT_TRUE(ds.ok()) << ds.message();
    state_ = std::make_unique<HostState>(*ds, journal_, Clock::Real());
  }
  void TearDown() override {
    // The sessions must have ended before their journal is removed.
    if (server_) server_->Stop();
    std::remove(journal_.c_str());
  }
  void StartServer(const ServerOptions& o) {
    Result<std::unique_ptr<Server>> s =
        Server::Start(o, *state_, Clock::Real(), [](const std::string&) {});
    ASSERT_TRUE(s.ok()) << s.message();
    server_ = std::move(*s);
  }

  std::string journal_;
  std::unique_ptr<HostState> state_;
  // Declared after state_ and so destroyed before it, as the server holds a reference to the
  // state.
  std::unique_ptr<Server> server_;
};

// Negotiates as a 5250 client and returns the first screen record.
std::string negotiate(RawClient& c, const std::string& device) {
  // The server speaks first, with telnet DO for NEW-ENVIRON and TERMINAL-TYPE. Each server message
  // is read by its exact length before the next answer goes out; surplus bytes wait in the
  // client's buffer.
  EXPECT_EQ(Hex(c.ReadBytes(6)), "fffd27fffd18");
  c.Send(ClientWills());
  EXPECT_EQ(c.ReadBytes(31).size(), 31u);
  c.Send(EnvironIs(device) + TerminalTypeIs());
  // DO and WILL for END-OF-RECORD, then the same pair for BINARY. The first screen follows once
  // the client has answered.
  EXPECT_EQ(Hex(c.ReadBytes(12)), "fffd19fffb19fffd00fffb00");
  c.Send(ClientBinary());
  return c.ReadRecord();
}

// Sign-on, menu, lookup, edit and save of one meter; returns the last screen.
std::string saveOne(RawClient& c, const std::string& device, const std::string& service,
                    const std::string& meter, const std::string& reading) {
  // The checks here are EXPECT, not ASSERT, because ASSERT cannot be used in a function that
  // returns a value.
  std::string signOn = negotiate(c, device);
  EXPECT_TRUE(HasText(signOn, device));
  // The first two arguments are the cursor's row and column after typing: the password starts at
  // column 53 and has 8 characters, which gives 61.
  c.Send(Input(7, 61, 0xF1, Sba(6, 53, "DEMO") + Sba(7, 53, "DEMO5250")));
  EXPECT_TRUE(HasText(c.ReadRecord(), "Velmora Billing Main Menu"));
  c.Send(Input(21, 18, 0xF1, Sba(21, 7, "CALL QR417K")));
  EXPECT_TRUE(HasText(c.ReadRecord(), "CORRECT UNPROCESSED READINGS"));
  // The lookup screen is answered without field addresses: service padded to 4, meter to 12, then
  // the 6 characters of the month.
  c.Send(Input(22, 17, 0xF1, ToEbcdic(pad(service, 4) + pad(meter, 12) + "202612")));
  EXPECT_TRUE(HasText(c.ReadRecord(), meter));
  // Just the reading and the reason are sent, each with its address; the prefilled meter type is
  // left out.
  c.Send(Input(17, 56, 0xF1, Sba(17, 20, reading) + Sba(17, 54, "01")));
  return c.ReadRecord();
}

TEST_F(ServerTest, ServesSeveralSessionsAtOnce) {
  ServerOptions o;
  StartServer(o);
  const char* meters[][2] = {{"0100", "M1"}, {"0100", "M2"}, {"0200", "M3"}, {"0300", "M4"}};
  // Created at its final size, since a copied RawClient would close the same socket twice.
  std::vector<RawClient> clients(4);
  // All four connect before the first thread starts, so the sessions really are open together.
  for (RawClient& c : clients) ASSERT_TRUE(c.Connect(server_->port()));
  std::vector<std::string> last(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // element of `last`, so no lock is needed.
    threads.emplace_back([&, i] {
      last[i] = saveOne(clients[i], Format("DEV%d", i), meters[i][0], meters[i][1],
                        std::to_string(100 + i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(HasText(last[i], "Data updated")) << i;
  std::ifstream in(journal_);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    std::optional<Json> j = ParseJson(line);
    ASSERT_TRUE(j.has_value()) << line;
    // Journal lines come in whatever order the saves finish, so the digit in the device name, such
    // as 2 in "DEV2", tells which meter and reading belong to the line.
    int i = (*j)["device"].get<std::string>()[3] - '0';
    ASSERT_GE(i, 0);
    ASSERT_LT(i, 4);
    EXPECT_EQ((*j)["meter"], meters[i][1]);
    EXPECT_EQ((*j)["newReading"], std::to_string(100 + i));
    seen.insert((*j)["device"].get<std::string>());
  }
  // Repeated names collapse in the set, so 4 means that each device has saved.
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(ServerTest, TlsWithAGeneratedCertificate) {
  ServerOptions o;
  o.tls = true;
  StartServer(o);
  std::string pem = server_->certificatePem();
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  {
    RawClient trusted;
    ASSERT_EQ(trusted.ConnectTls(server_->port(), pem), "");
    std::string signOn = negotiate(trusted, "TLSDEV");
    EXPECT_TRUE(HasText(signOn, "Sign On"));
    EXPECT_TRUE(HasText(signOn, "TLSDEV"));
  }
  RawClient untrusted;
  // The same server is refused by a client that was not given its certificate. The text is
  // OpenSSL's wording and is compared exactly.
  EXPECT_EQ(untrusted.ConnectTls(server_->port(), ""), "self-signed certificate");
}

// A client that connects to the TLS port and never starts the handshake is
// dropped at the deadline; handshakes meanwhile still work.
TEST_F(ServerTest, TlsHandshakeHasADeadline) {
  ServerOptions o;
  o.tls = true;
  o.tlsHandshakeTimeout = std::chrono::milliseconds(200);
  StartServer(o);
  RawClient silent;
  ASSERT_TRUE(silent.Connect(server_->port()));
  RawClient trusted;
  // Succeeds while the silent client is still connected, since each handshake runs on its
  // connection's own thread.
  ASSERT_EQ(trusted.ConnectTls(server_->port(), server_->certificatePem()), "");
  EXPECT_TRUE(HasText(negotiate(trusted, "TLSDEV"), "Sign On"));
  // ReadUntil ends at the end of the stream (or after 5 s, which fails below).
  EXPECT_EQ(silent.ReadUntil([](const std::string&) { return false; }), "");
  // Tells a dropped connection from a mere timeout, as ReadUntil returns an empty string for both.
  EXPECT_TRUE(silent.AtEnd());
}

TEST_F(ServerTest, ReplaysRecordedHostSessions) {
  const std::vector<std::string> names = {"pub400-signon.jsonl", "pub400-signon-to-menu.jsonl"};
  for (const std::string& name : names) TARVO_REQUIRE_SHARED_MATERIAL("fixtures/5250/" + name);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Result<std::string> text = platform::ReadFileBytes(SharedMaterialPath("fixtures/5250/" + name));
    ASSERT_TRUE(text.ok()) << text.message();
    Result<std::vector<ReplayStep>> steps = ParseTrace(*text);
    ASSERT_TRUE(steps.ok()) << steps.message();
    ServerOptions o;
    o.replay = *steps;
    StartServer(o);
    RawClient c;
    ASSERT_TRUE(c.Connect(server_->port()));
    // The test plays the client's side of the same steps: host bytes must arrive exactly as
    // recorded, compared as hex to keep a mismatch readable.
    for (const ReplayStep& s : *steps) {
      if (s.fromHost) {
        EXPECT_EQ(Hex(c.ReadBytes(s.bytes.size())), Hex(s.bytes));
      } else {
        // The replay counts client bytes and ignores their content, so filler of the recorded
        // length is enough to move it on.
        c.Send(std::string(s.clientLen, 'x'));
      }
    }
    // The replay holds the line open after its last step, and the client is still connected here,
    // so it is Stop that ends the connection.
    server_->Stop();
    server_.reset();
  }
}

// The executable with arguments, its standard output to out.
::tarvo::testing::ProcessLaunch binary(const std::string& out, std::vector<std::string> args) {
  ::tarvo::testing::ProcessLaunch launch;
  launch.argv = {TARVO_HOSTSIM_BIN};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdoutPath = out;
  return launch;
}

// Runs the executable three times: for its help text, with an unknown fault name, which must exit
// with 2, and as a server that saves one reading and stops on a signal.
TEST(HostsimBinaryTest, HelpServeSaveAndStop) {
  ::tarvo::testing::TempFolder dir("hostsim-bin");
  ::tarvo::testing::ProcessUnderTest help;
  ASSERT_TRUE(help.Start(binary(dir.Join("help.out"), {"--help"})).ok());
  EXPECT_EQ(help.WaitExit(10000), 0);
  std::string text = ::tarvo::testing::ReadTextOrEmpty(dir.Join("help.out"));
  for (const char* want : {"--port N", "--tls", "--data FILE", "--journal FILE", "--delay-ms N",
                           "--interim-ms N", "--layout 2", "--query", "--fault NAME",
                           "--replay TRACE", "Journal: one JSON object", "DEMO5250"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }

  ::tarvo::testing::ProcessUnderTest bad;
  ASSERT_TRUE(bad.Start(binary(dir.Join("bad.out"), {"--fault", "nonsense"})).ok());
  EXPECT_EQ(bad.WaitExit(10000), 2);

  std::string data = dir.Join("data.json");
  std::string journal = dir.Join("journal.jsonl");
  ASSERT_TRUE(platform::ReplaceFileAtomic(data, kData).ok());
  ::tarvo::testing::ProcessUnderTest run;
  std::string out = dir.Join("run.out");
  // Port 0 lets the system choose a free port, so the test has to read the real one from the
  // output.
  ASSERT_TRUE(run.Start(binary(out, {"--port", "0", "--data", data, "--journal", journal})).ok());
  // The first line ends with the port.
  int port =
      ::tarvo::testing::WaitForNumberIn(out, std::regex("^[^\\n]*:(\\d+)\\r?\\n"), 10000, &run);
  // On failure, the program's output is shown with the message.
  ASSERT_GT(port, 0) << ::tarvo::testing::ReadTextOrEmpty(out);
  {
    RawClient c;
    ASSERT_TRUE(c.Connect(port));
    EXPECT_TRUE(HasText(saveOne(c, "BIN01", "0200", "M3", "31"), "Data updated"));
  }
  // The client has left by now; the program must treat the signal as a normal end and exit with 0.
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10000), 0);
  Result<std::string> lines = platform::ReadFileBytes(journal);
  ASSERT_TRUE(lines.ok()) << lines.message();
  // Takes the first line, or the whole text if it has no line break.
  std::optional<Json> j = ParseJson(lines->substr(0, lines->find('\n')));
  ASSERT_TRUE(j.has_value()) << *lines;
  EXPECT_EQ((*j)["device"], "BIN01");
  EXPECT_EQ((*j)["meter"], "M3");
  // The old reading is the one that kData gives for M3.
  EXPECT_EQ((*j)["oldReading"], "3");
  EXPECT_EQ((*j)["newReading"], "31");
  // One save must leave exactly one finished line, so the count also catches a missing final line
  // break.
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 1);
}

}  // namespace
}  // namespace tarvo::hostsim
