// curl's OpenSSL context gets the same trust as the terminal's TLS link.
#include "platform/curl_trust.h"

#include <curl/curl.h>

namespace tarvo::platform {
namespace {

CURLcode onContext(CURL*, void* sslCtx, void* self) {
  return static_cast<CurlTrust*>(self)->LoadInto(static_cast<SSL_CTX*>(sslCtx))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

bool CurlTrust::LoadInto(SSL_CTX* ctx) {
  // On POSIX curl has loaded the system's bundle already; on Windows the
  // system store stands in for it.
  loadError_ = LoadTlsTrust(ctx, caFile_, &refusal_, /*defaultsLoaded=*/true);
  return loadError_.ok();
}

void CurlTrust::Apply(void* handle, const std::string& caFile) {
  CURL* c = static_cast<CURL*>(handle);
  caFile_ = caFile;
  refusal_ = TlsRefusal{};
  loadError_ = Status::OK();
  if (TrustComesFromSystemStore()) {
    // No file of the machine the program was built on.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
#if LIBCURL_VERSION_NUM >= 0x075700
  // Each connection builds its store, so that a certificate added to the
  // system store counts from the next connection on.
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
}

std::string CurlTrust::Explain(int curlCode, const std::string& text) const {
  if (!loadError_.ok()) return loadError_.message();
  if (curlCode == CURLE_PEER_FAILED_VERIFICATION && refusal_.refused) {
    return text + ": " + DescribeRefusal(refusal_);
  }
  return text;
}

}  // namespace tarvo::platform
