// Win32 side of the trust store: the certificates of the system stores.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "platform/tls_trust.h"

namespace tarvo::platform {

std::vector<std::string> SystemTrustedCertificates() {
  std::vector<std::string> out;
  // Root holds the anchors; CA the intermediates that complete a chain
  // whose server sends only its own certificate.
  const wchar_t* kStores[] = {L"ROOT", L"CA"};
  const DWORD kLocations[] = {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER};
  for (DWORD where : kLocations) {
    for (const wchar_t* name : kStores) {
      HCERTSTORE store =
          CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                        where | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name);
      if (store == nullptr) continue;
      PCCERT_CONTEXT cert = nullptr;
      while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (cert->dwCertEncodingType & X509_ASN_ENCODING) {
          out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
        }
      }
      CertCloseStore(store, 0);
    }
  }
  return out;
}

bool TrustComesFromSystemStore() { return true; }

std::string TrustStoreAdvice() {
  return "the office's CA certificate belongs in the Windows certificate store (Trusted Root "
         "Certification Authorities), or in the file the caFile setting names";
}

}  // namespace tarvo::platform
#endif  // _WIN32
