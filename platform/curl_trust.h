// The TLS trust of curl transfers: the system's store and the office's CA
// file, and an explanation when a server's certificate is refused.
#pragma once

#include <string>

#include "base/status.h"
#include "platform/tls_trust.h"

namespace tarvo::platform {

// One per curl handle; not shared between threads.
class CurlTrust {
 public:
  CurlTrust() = default;
  CurlTrust(const CurlTrust&) = delete;
  CurlTrust& operator=(const CurlTrust&) = delete;

  // Sets the trust options on the handle (again after every curl_easy_reset):
  // the system's certificates and those of caFile (empty: none). Forgets the
  // last refusal. This object must outlive the handle's transfers.
  void Apply(void* curl, const std::string& caFile);
  // The transfer's error text for curl's code: a refused certificate is
  // named with its issuer and where the office's CA belongs; a CA file that
  // could not be loaded is reported as such.
  std::string Explain(int curlCode, const std::string& text) const;

  // curl's context callback: loads the trust into a new OpenSSL context.
  // False when the CA file could not be used.
  bool LoadInto(SSL_CTX* ctx);

 private:
  std::string caFile_;
  TlsRefusal refusal_;
  Status loadError_;
};

}  // namespace tarvo::platform
