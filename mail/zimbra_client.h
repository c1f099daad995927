// A client for the office's Zimbra mail server: sign-in, a search for
// messages with .xlsx attachments, and attachment downloads, over SOAP in its
// JSON form and the REST download addresses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/status.h"

namespace tarvo {

inline constexpr size_t kZimbraSOAPLimit = 8u << 20;       // bytes of one SOAP answer
inline constexpr size_t kZimbraDownloadLimit = 32u << 20;  // bytes of one download
inline constexpr long kZimbraRequestTimeoutMs = 25000;
inline constexpr char kZimbraDefaultQuery[] = "test has:attachment";

struct ZimbraAttachment {
  std::string MsgID;
  std::string Part;
  std::string FileName;
  int64_t Size = 0;
  std::string ContentType;
  bool Loaded = false;
  int UpdatedCount = 0;
};

struct ZimbraMessage {
  std::string ID;
  std::string Subject;
  std::string From;
  std::string Date;  // local "YYYY-MM-DD HH:MM", empty without a date
  int64_t TimestampMs = 0;
  bool Unread = false;
  std::vector<ZimbraAttachment> Attachments;
};

Json ZimbraAttachmentToJson(const ZimbraAttachment& a);
Json ZimbraMessageToJson(const ZimbraMessage& m);

// The client's own cookies, for its one server. Safe for concurrent use.
class CookieJar {
 public:
  // Takes the value of one Set-Cookie header.
  void Take(std::string_view setCookie);
  void Put(const std::string& name, const std::string& value);
  // The Cookie header value for a request path; empty when none applies.
  std::string HeaderFor(std::string_view path) const;

 private:
  struct Cookie {
    std::string value;
    std::string path = "/";
  };
  mutable Mutex mu_;
  std::map<std::string, Cookie> cookies_ GUARDED_BY(mu_);  // by name
};

// One signed-in (or signing-in) session. Fields are written only by Login,
// before the client is shared; Search and Download may then run at once from
// several threads. The token and the password are never logged or stored.
class ZimbraClient {
 public:
  std::string BaseURL;
  std::string Username;
  std::string AuthToken;
  std::string CSRFToken;
  bool InsecureTLS = false;
  // Whole-request limit; tests shorten it.
  long TimeoutMs = kZimbraRequestTimeoutMs;
  // Extra certificate authority in PEM form (tests trust a stand-in with it).
  std::string ExtraCAPem;
  // PEM certificates trusted besides the system's (the caFile setting).
  std::string CAFile;
  // Host names pinned to addresses, as "host:port:address" (tests).
  std::vector<std::string> Resolve;

  Status Login(const std::string& username, const std::string& password);
  Result<std::vector<ZimbraMessage>> SearchWorkbooks(const std::string& query, int limit);
  Result<std::string> DownloadAttachment(const std::string& msgID, const std::string& part);

  // Requests sent so far (SOAP calls and download attempts).
  int RequestCount() const;

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  Result<Json> doSOAP(const Json& body, bool authenticate);
  Status listMessageXlsxAttachments(const std::string& msgID, std::vector<ZimbraAttachment>* out);
  Result<Reply> send(const std::string& url, const std::string* postBody, size_t limit,
                     bool authenticate);
  Status checkTransport() const;

  CookieJar cookies_;
  mutable Mutex countMu_;
  int requests_ GUARDED_BY(countMu_) = 0;
};

// A client for urlText (empty: defaultURL) that is not signed in yet.
std::unique_ptr<ZimbraClient> NewZimbraClient(const std::string& urlText, bool insecureTLS,
                                              const std::string& defaultURL);

// Exposed for tests.
std::string extractZimbraString(const Json& v);
std::string extractFromAddress(const Json& e);
void collectXlsxParts(const Json& parts, const std::string& msgID,
                      std::vector<ZimbraAttachment>* out);
// The account names sign-in tries, in order.
std::vector<std::string> zimbraLoginCandidates(const std::string& username,
                                               const std::string& baseURL);
// True when a URL's host is a loopback address or "localhost".
bool isLoopbackURL(const std::string& url);

}  // namespace tarvo
