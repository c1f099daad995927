// A stand-in Zimbra server for tests and demos: SOAP in its JSON form
// (AuthRequest, SearchRequest, GetMsgRequest) and attachment downloads, with
// the answers' shapes, cookies, CSRF checks and faults of a real server, plus
// switches for slow, oversized and dropped answers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "tools/mailsim/mailbox.h"

namespace httplib {
class Server;
}

namespace tarvo::mailsim {

struct MailFaults {
  int slowMs = 0;                 // wait before every answer
  bool oversize = false;          // SOAP answers past 8 MiB, downloads past 32 MiB
  bool drop = false;              // close every connection without an answer
  bool htmlDownload = false;      // downloads answer 200 with an HTML login page
  bool nonJSON = false;           // SOAP answers an HTML error page
  bool noBody = false;            // SOAP answers without "Body"
  bool emptyToken = false;        // sign-in answers an empty token
  bool noAuthResponse = false;    // sign-in answers without "AuthResponse"
  bool faultCodeOnly = false;     // faults carry only "Detail"."Error"."Code"
  int httpStatus = 0;             // SOAP answers this status with an empty Body
  bool acceptBareNames = false;   // sign-in also accepts names without a domain
  bool refuseCookieMode = false;  // downloads asking auth=co answer 401
};

// Parses one --fault switch ("slow:MS", "oversize", "drop", ...).
Status ApplyMailFault(const std::string& name, MailFaults* f);

struct MailServerOptions {
  int port = 0;  // 0: a free loopback port
  bool tls = false;
  std::string certFile, keyFile;  // empty: a self-signed certificate
  Mailbox mailbox;
  MailFaults faults;
};

class MailServer {
 public:
  static Result<std::unique_ptr<MailServer>> Start(MailServerOptions opts);
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const;
  // The self-signed certificate in PEM form when serving TLS.
  const std::string& certificatePem() const { return certPem_; }
  void SetFaults(const MailFaults& f);
  // SOAP requests by name, and downloads, answered so far.
  int Count(const std::string& what) const;
  // Every download request as it came: its target (path and query) and its
  // Cookie header.
  struct Download {
    std::string target;
    std::string cookie;
  };
  std::vector<Download> Downloads() const;
  void Stop();

 private:
  struct Session {
    std::string account;
    std::string csrf;  // empty when issued without CSRF protection
  };
  MailServer() = default;
  void routes();
  MailFaults faults() const;
  void count(const std::string& what);

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::string certPem_;
  Mailbox box_;  // read-only after Start

  mutable std::mutex mu_;  // guards the fields below
  MailFaults faults_;
  std::map<std::string, Session> sessions_;  // by token
  std::map<std::string, int> counts_;
  std::vector<Download> downloads_;
};

}  // namespace tarvo::mailsim
