// Scripted loopback host for the TN5250 tests.
#include "terminal/tn5250/test_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "terminal/tn5250/telnet.h"

namespace tarvo::testing {

std::string H(std::string_view hex) {
  std::string out;
  // The high digit waiting for its partner, or -1 when there is none. Characters that are not hex
  // digits are skipped without touching it, so pairs may touch or be spaced; for "fd", 15 * 16 +
  // 13 gives 253. A single digit left at the end is dropped.
  int nib = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<char>(nib * 16 + v));
      nib = -1;
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // Single blanks between bytes and none at the end let the result be compared directly with
    // hand-written literals.
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[(static_cast<uint8_t>(c) >> 4) & 0xF]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 0xF]);
  }
  return out;
}

std::string Rec(std::string_view data, uint8_t opcode, uint8_t flags) {
  // The length counts the ten header bytes, its own two included: three data bytes give 13, sent
  // as 00 0d. It fits the two bytes for up to 65525 bytes of data.
  size_t len = data.size() + 10;
  std::string r{static_cast<char>(len >> 8),
                static_cast<char>(len & 0xFF),
                0x12,
                static_cast<char>(0xA0),
                0,
                0,
                4,
                static_cast<char>(flags),
                0,
                static_cast<char>(opcode)};
  r.append(data);
  return r;
}

std::string Wire(std::string_view data, uint8_t opcode, uint8_t flags) {
  std::string out;
  // Doubling runs over the header too, so a length byte of 0xFF is escaped like data, while the
  // length itself still counts unescaped bytes. The closing ff ef is added after the loop, because
  // its ff must stay single.
  for (char c : Rec(data, opcode, flags)) {
    out.push_back(c);
    if (static_cast<uint8_t>(c) == 0xFF) out.push_back(c);
  }
  out += H("ff ef");
  return out;
}

namespace {

// A throwaway key and certificate for CN=localhost, SAN DNS:localhost.
bool makeSelfSigned(SSL_CTX* ctx, const std::string& certPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts a minute in the past, so a slight clock difference does not make the
  // certificate "not yet valid", and ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Using the subject as issuer is what makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The alternative name is what a client matches "localhost" against; CA:TRUE lets the same
  // certificate be loaded as the trusted root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, key, EVP_sha256());
  // The context takes its own references to both, so they can be freed below.
  bool ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // Only the certificate is written, for a client to load as its CA file; the key stays in memory.
  FILE* f = std::fopen(certPath.c_str(), "w");
  if (f != nullptr) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  } else {
    ok = false;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

std::unique_ptr<TestHost> TestHost::Start(bool tls) {
  std::unique_ptr<TestHost> h(new TestHost());
  h->listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system pick a free one, read back below with
  // getsockname. On an early return the destructor releases what was opened so far.
  if (bind(h->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return nullptr;
  if (listen(h->listenFd_, 4) != 0) return nullptr;
  socklen_t len = sizeof(a);
  getsockname(h->listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  h->port_ = ntohs(a.sin_port);
  if (tls) {
    h->ctx_ = SSL_CTX_new(TLS_server_method());
    char tmpl[] = "/tmp/tn5250-cert-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return nullptr;
    // mkstemp is used only to reserve a unique name; makeSelfSigned opens the file again by path.
    close(fd);
    // Stored before the certificate is made, so the destructor removes the file even if that
    // fails.
    h->certFile_ = tmpl;
    if (!makeSelfSigned(h->ctx_, h->certFile_)) return nullptr;
  }
  return h;
}

TestHost::~TestHost() {
  CloseClient();
  if (listenFd_ >= 0) close(listenFd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (!certFile_.empty()) std::remove(certFile_.c_str());
}

bool TestHost::Accept(std::chrono::milliseconds timeout) {
  pollfd p{listenFd_, POLLIN, 0};
  // accept would block without limit, so poll does the waiting. The time-out covers the arrival of
  // the connection, not the TLS handshake after it.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  clientFd_ = accept(listenFd_, nullptr, nullptr);
  if (clientFd_ < 0) return false;
  if (ctx_ == nullptr) return true;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, clientFd_);
  if (SSL_accept(ssl_) != 1) {
    CloseClient();
    return false;
  }
  return true;
}

bool TestHost::Send(std::string_view bytes) {
  if (clientFd_ < 0) return false;
  // On a blocking socket SSL_write by default returns only after the whole buffer is written, so
  // unlike send it needs no loop.
  if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    ssize_t n = send(clientFd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string TestHost::ReceiveUntil(const std::function<bool(const std::string&)>& done,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // The condition is tested before reading, so bytes kept from earlier calls can satisfy it
  // without any wait.
  while (clientFd_ >= 0 && !done(received_)) {
    // Bytes that OpenSSL has already decrypted are invisible to poll, and waiting for the socket
    // then could run into the time-out with data at hand.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{clientFd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf))
                            : static_cast<int>(recv(clientFd_, buf, sizeof(buf), 0));
    if (n <= 0) break;
    received_.append(buf, static_cast<size_t>(n));
  }
  return received_;
}

bool TestHost::Expect(std::string_view needle, std::chrono::milliseconds timeout) {
  std::string n(needle);
  ReceiveUntil([&](const std::string& r) { return r.find(n) != std::string::npos; }, timeout);
  // ReceiveUntil returns the same kind of result on success and on time-out, so the search is
  // repeated. It covers everything since ClearReceived, and an older match counts.
  return received_.find(n) != std::string::npos;
}

void TestHost::CloseClient(bool reset) {
  if (ssl_ != nullptr) {
    // No TLS close either way: the peer sees the stream simply end.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed here for TLS as well.
  if (clientFd_ >= 0) {
    if (reset) {
      // Lingering with a time of zero makes close drop the connection with a reset instead of an
      // orderly end.
      linger l{1, 0};
      setsockopt(clientFd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    close(clientFd_);
    clientFd_ = -1;
  }
}

std::string SignOnScreen() {
  // Wire has already added the header, the doubling and IAC EOR, so the result can go straight to
  // Send.
  return Wire(
      H("04 40 04 11 00 18 01 07 00 00 00 18 00 00 00"
        " 11 01 22 20 e2 c9 c7 d5 40 d6 d5"                    // SIGN ON
        " 11 06 2c 20 e4 a2 85 99 4b 4b 4b 1d 40 20 24 00 0a"  // User... field
        " 11 06 3f 20 11 07 2c 20 d7 81 a2 a2 4b 4b 4b 1d 40 00 27 00 0a 11 07 3f 20"
        " 04 52 00 00"));
}

std::string MenuScreen() {
  return Wire(
      H("04 40 04 11 00 08 11 01 02 20 d4 c1 c9 d5 11 14 06 1d 40 00 24 00 14 04 52 00 00"));
}

std::string NegotiateLikeHost(TestHost* host) {
  host->Send(H("ff fd 27 ff fd 18"));
  // The client answers in order, so its WILL 18 shows that the earlier DO 27 has been dealt with
  // too.
  host->Expect(H("ff fb 18"));
  host->Send(
      H("ff fa 27 01 03 49 42 4d 52 53 45 45 44 01 02 03 04 05 06 07 08 00 03 ff f0"
        "ff fa 18 01 ff f0"));
  // The end of the terminal type reply, which comes after the NEW-ENVIRON one, so both are in by
  // now.
  host->Expect(H("49 42 4d 2d 33 31 37 39 2d 32 ff f0"));
  host->Send(H("ff fd 19 ff fb 19 ff fd 00 ff fb 00"));
  // DO BINARY answers the last of the four requests. Results of Send and Expect are not checked
  // here; a failed step shows in the returned bytes.
  host->Expect(H("ff fd 00"));
  return host->Received();
}

}  // namespace tarvo::testing
