// TLS for the simulator: a server context with a self-signed certificate
// generated in memory at start (EC P-256, CN localhost, SAN localhost and
// 127.0.0.1, valid for a week).
#pragma once

#include <memory>
#include <string>

#include "base/status.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tarvo::hostsim {

class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> NewSelfSigned();
  // A server context with the PEM certificate (chain) and key of two files,
  // as a host with a certificate from the office's CA has.
  static Result<std::shared_ptr<TlsContext>> FromFiles(const std::string& certFile,
                                                       const std::string& keyFile);
  // The one given by certFile and keyFile, or a self-signed one when both
  // are empty.
  static Result<std::shared_ptr<TlsContext>> New(const std::string& certFile,
                                                 const std::string& keyFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  // The certificate in PEM form, for clients that want to trust it.
  const std::string& certificatePem() const { return pem_; }

 private:
  TlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string pem_;
};

}  // namespace tarvo::hostsim
