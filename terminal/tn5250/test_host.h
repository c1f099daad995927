// Test helpers: hex byte strings, 5250 record builders and a scripted
// loopback host (plain TCP or TLS with a generated self-signed certificate).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarvo::testing {

// "ff fd 18" -> bytes; blanks are ignored.
std::string H(std::string_view hex);
std::string Hex(std::string_view bytes);
// A host-to-client 5250 record (no telnet framing) around data.
std::string Rec(std::string_view data, uint8_t opcode = 0x03, uint8_t flags = 0x00);
// The same record framed for the wire (0xFF doubled, IAC EOR).
std::string Wire(std::string_view data, uint8_t opcode = 0x03, uint8_t flags = 0x00);

class TestHost {
 public:
  // Listens on 127.0.0.1 on a free port. With tls, serves a self-signed
  // certificate for the name "localhost" (its PEM is CertFile()).
  static std::unique_ptr<TestHost> Start(bool tls = false);
  ~TestHost();

  int Port() const { return port_; }
  const std::string& CertFile() const { return certFile_; }
  // Waits for one client; false on time-out or a failed TLS handshake.
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Send(std::string_view bytes);
  // Reads until done(all bytes so far) holds or the time-out passes; returns
  // what arrived (and keeps it for later calls).
  std::string ReceiveUntil(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the received bytes contain needle.
  bool Expect(std::string_view needle,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& Received() const { return received_; }
  void ClearReceived() { received_.clear(); }
  // Hangs up (over TLS without a close alert); with reset the peer sees a
  // connection reset.
  void CloseClient(bool reset = false);

 private:
  TestHost() = default;
  int listenFd_ = -1;
  int clientFd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string certFile_;
  std::string received_;
};

// A sign-on screen: "SIGN ON" on row 1, a monocase user field on row 6
// column 53 and a non-display password field on row 7 column 53, both 10
// long, ending with Read MDT Fields.
std::string SignOnScreen();
// A screen with "MAIN" on row 1 and a command line on row 20 column 7; its
// CC2 unlocks the keyboard.
std::string MenuScreen();

// The negotiation a real host runs (NEW-ENVIRON and TERMINAL-TYPE with their
// SEND requests, then EOR and BINARY), ending once the client has answered.
// Returns the client's bytes.
std::string NegotiateLikeHost(TestHost* host);

}  // namespace tarvo::testing
