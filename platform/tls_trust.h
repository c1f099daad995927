// What the program's TLS clients trust: the system's certificate store and
// the office's optional CA file, with a refusal that names the certificate.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tarvo::platform {

// The certificates the system trusts for servers, DER-encoded: on Windows
// those of the Root and intermediate CA stores of the machine and the user.
// Empty on POSIX, where OpenSSL's default locations hold them.
std::vector<std::string> SystemTrustedCertificates();
// True where SystemTrustedCertificates is the whole of the system's trust
// (Windows): OpenSSL's built-in file locations are then never read.
bool TrustComesFromSystemStore();
// Where an office's CA certificate belongs, for refusal messages.
std::string TrustStoreAdvice();

// The first certificate a handshake refused. Filled by the verify callback
// that LoadTlsTrust installs; reset it before each handshake.
struct TlsRefusal {
  bool refused = false;
  std::string subject;
  std::string issuer;
  std::string reason;
  int error = 0;  // OpenSSL's X509_V_ERR_ code
};

// Makes ctx trust what the system trusts and the PEM certificates of caFile
// (when not empty), and record a refused certificate in *refusal, which must
// outlive every handshake made with ctx (null: none recorded). With
// defaultsLoaded, ctx already holds OpenSSL's default locations (curl loads
// them itself on POSIX). Keeps ctx's verify mode. Fails when caFile cannot
// be read or holds no certificate.
Status LoadTlsTrust(SSL_CTX* ctx, const std::string& caFile, TlsRefusal* refusal,
                    bool defaultsLoaded);

// Stops recording refusals for ctx: call before the TlsRefusal given to
// LoadTlsTrust goes away while ctx stays in use.
void StopRecordingRefusals(SSL_CTX* ctx);

// The operator's explanation of a refusal: whose certificate, which issuer,
// and for a certificate no trusted CA vouches for, where the office's CA
// certificate belongs.
std::string DescribeRefusal(const TlsRefusal& r);

}  // namespace tarvo::platform
