// POSIX side of the trust store: OpenSSL's default locations are the system's.
#ifndef _WIN32
#include "platform/tls_trust.h"

namespace tarvo::platform {

std::vector<std::string> SystemTrustedCertificates() { return {}; }

bool TrustComesFromSystemStore() { return false; }

std::string TrustStoreAdvice() {
  return "the office's CA certificate belongs in the system's CA certificates, or in the file "
         "the caFile setting names";
}

}  // namespace tarvo::platform
#endif  // !_WIN32
