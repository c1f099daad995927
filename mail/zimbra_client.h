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
// Most messages one search reads, over all its pages.
inline constexpr int kZimbraMaxSearchMessages = 1000;

struct ZimbraAttachment {
  std::string MsgID;
  std::string Part;
  std::string FileName;
  int64_t Size = 0;
  std::string ContentType;
  bool Loaded = false;
  int UpdatedCount = 0;
  // The name the workbook is loaded under: FileName, or for a second
  // attachment of the same name one made from its message and part.
  std::string LoadName;
  // Why the last pull of this attachment failed; empty when it did not.
  std::string Error;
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
  // Every message of the search with .xlsx attachments, newest first, read
  // in pages of limit messages (1 to 80, else 35) for as long as the server
  // says there are more, up to kZimbraMaxSearchMessages.
  Result<std::vector<ZimbraMessage>> SearchWorkbooks(const std::string& query, int limit);
  // The attachment's bytes. The session token travels in a cookie, never in
  // an address. An answer that is a PDF or other document instead of a
  // workbook, or one larger than kZimbraDownloadLimit, is an error saying so
  // in plain words, without trying further addresses.
  Result<std::string> DownloadAttachment(const std::string& msgID, const std::string& part);

  // Requests sent so far (SOAP calls and download attempts).
  int RequestCount() const;

 private:
  struct Reply {
    long status = 0;
    std::string body;
    bool cut = false;  // the answer went past the limit and was cut there
  };
  Result<Json> doSOAP(const Json& body, bool authenticate);
  Status listMessageXlsxAttachments(const std::string& msgID, std::vector<ZimbraAttachment>* out);
  // cookie, when given, is sent instead of the jar's cookies.
  Result<Reply> send(const std::string& url, const std::string* postBody, size_t limit,
                     bool authenticate, const std::string* cookie = nullptr);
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
// Sets LoadName on every attachment of the list: the file name, except where
// several attachments carry one file name: there only the earliest (the
// lowest message id, then part) keeps it, and each other one gets the name
// with its message and part before the extension ("readings-202701
// [312-2].xlsx"). The names depend only on the messages and parts, so a
// re-pull and a restart give the same ones.
void AssignLoadNames(std::vector<ZimbraMessage>* msgs);

// Bytes as MiB, with one decimal where it is not whole ("32 MiB", "33.5 MiB").
std::string MiBText(int64_t bytes);
// The error for an attachment the listing already shows as too large.
std::string TooLargeAttachmentText(int64_t size);
// True when a URL's host is a loopback address or "localhost".
bool isLoopbackURL(const std::string& url);

}  // namespace tarvo
