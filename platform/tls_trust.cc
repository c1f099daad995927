// Loading the trusted certificates into an OpenSSL context, and recording
// the certificate a handshake refused.
#include "platform/tls_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "base/format.h"
#include "platform/files.h"

namespace tarvo::platform {
namespace {

int refusalIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return "";
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

int recordRefusal(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  auto* r = static_cast<TlsRefusal*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), refusalIndex()));
  if (r == nullptr || r->refused) return ok;
  r->refused = true;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert != nullptr) {
    r->subject = nameText(X509_get_subject_name(cert));
    r->issuer = nameText(X509_get_issuer_name(cert));
  }
  r->error = X509_STORE_CTX_get_error(store);
  r->reason = X509_verify_cert_error_string(r->error);
  return ok;
}

std::string lastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no certificate found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// Adds every PEM certificate of bytes; the count added.
Result<int> addPemCertificates(X509_STORE* store, const std::string& bytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  if (!bio) return Error("out of memory");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    int rc = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (rc != 1) return Error(lastSslError());
    ++added;
  }
  ERR_clear_error();  // the end of the data reads as an error
  if (added == 0) return Error("no PEM certificate in it");
  return added;
}

}  // namespace

Status LoadTlsTrust(SSL_CTX* ctx, const std::string& caFile, TlsRefusal* refusal,
                    bool defaultsLoaded) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (TrustComesFromSystemStore()) {
    for (const std::string& der : SystemTrustedCertificates()) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;  // a store entry OpenSSL cannot read
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();
  } else if (!defaultsLoaded && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Error("load the system's CA certificates: " + lastSslError());
  }
  if (!caFile.empty()) {
    auto bytes = ReadFileBytes(caFile);
    if (!bytes.ok()) return Errorf("CA file %s: %w", caFile, bytes.status());
    auto added = addPemCertificates(store, *bytes);
    if (!added.ok()) return Errorf("CA file %s: %w", caFile, added.status());
  }
  SSL_CTX_set_ex_data(ctx, refusalIndex(), refusal);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), recordRefusal);
  return Status::OK();
}

void StopRecordingRefusals(SSL_CTX* ctx) { SSL_CTX_set_ex_data(ctx, refusalIndex(), nullptr); }

std::string DescribeRefusal(const TlsRefusal& r) {
  std::string whose = Format("the certificate of %q issued by %q", r.subject, r.issuer);
  switch (r.error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return whose + " is not trusted; " + TrustStoreAdvice();
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return whose + " does not name this server";
    default:
      return whose + " was refused";
  }
}

}  // namespace tarvo::platform
