// Self-signed certificate generation with OpenSSL.
#include "tools/hostsim/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/format.h"

namespace tarvo::hostsim {
namespace {

// Makes OpenSSL server contexts for TLS 1.2 and later, from a key and certificate generated in
// memory or from PEM files. New picks the builder by which paths are empty. Both builders fill a
// fresh TlsContext in the same order: context, protocol floor, certificate, key, then a PEM copy
// for clients. An early error return drops the shared_ptr, and the destructor frees whatever
// context existed. The helper here takes the oldest entry off OpenSSL's error queue, so calling it
// twice for one failure gives different texts.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

TlsContext::~TlsContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<TlsContext>> TlsContext::NewSelfSigned() {
  std::shared_ptr<TlsContext> t(new TlsContext());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Errorf("tls: key generation failed: %s", opensslError());
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return Errorf("tls: certificate allocation failed: %s", opensslError());
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift keeps the serial below 2^63, so it encodes in at most eight bytes.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // Starting an hour back lets a client whose clock runs slightly behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tarvo host simulator"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san == nullptr) return Errorf("tls: subject alternative name: %s", opensslError());
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Errorf("tls: signing the certificate failed: %s", opensslError());
  }
  t->ctx_ = SSL_CTX_new(TLS_server_method());
  if (t->ctx_ == nullptr) return Errorf("tls: context: %s", opensslError());
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  // The context takes its own references, so the unique_ptrs may release theirs on return.
  if (SSL_CTX_use_certificate(t->ctx_, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(t->ctx_, key.get()) != 1) {
    return Errorf("tls: installing the certificate failed: %s", opensslError());
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's buffer and has no terminating NUL, hence the copy by length while
  // bio is alive.
  t->pem_.assign(data, static_cast<size_t>(n));
  return t;
}

Result<std::shared_ptr<TlsContext>> TlsContext::FromFiles(const std::string& certFile,
                                                          const std::string& keyFile) {
  std::shared_ptr<TlsContext> t(new TlsContext());
  t->ctx_ = SSL_CTX_new(TLS_server_method());
  if (t->ctx_ == nullptr) return Errorf("tls: context: %s", opensslError());
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(t->ctx_, certFile.c_str()) != 1) {
    return Errorf("tls: certificate %s: %s", certFile, opensslError());
  }
  // The second call catches a readable key that does not belong to the certificate.
  if (SSL_CTX_use_PrivateKey_file(t->ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(t->ctx_) != 1) {
    return Errorf("tls: key %s: %s", keyFile, opensslError());
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The certificate is borrowed from the context and must not be freed; pem_ gets this one alone,
  // not the rest of the chain.
  PEM_write_bio_X509(bio.get(), SSL_CTX_get0_certificate(t->ctx_));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  t->pem_.assign(data, static_cast<size_t>(n));
  return t;
}

Result<std::shared_ptr<TlsContext>> TlsContext::New(const std::string& certFile,
                                                    const std::string& keyFile) {
  if (certFile.empty() && keyFile.empty()) return NewSelfSigned();
  // Reached when at least one path is given, so this refuses exactly the half-filled pair.
  if (certFile.empty() || keyFile.empty()) return Error("tls: a certificate needs its key");
  return FromFiles(certFile, keyFile);
}

}  // namespace tarvo::hostsim
