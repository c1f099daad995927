// Zimbra SOAP client on libcurl: one easy handle per request, so searches
// and downloads may run at once on one client.
#include "mail/zimbra_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/curl_trust.h"

namespace tarvo {
namespace {

// Talks JSON to a Zimbra server: Login trades a name and password for a token, SearchWorkbooks
// lists messages that carry .xlsx parts, and DownloadAttachment fetches one part. API calls go
// through doSOAP, which wraps them in an envelope and turns transport, HTTP and fault failures
// into errors; doSOAP and downloads both use send for the actual request. Login has to succeed
// first, since search and download refuse to run without its token. The cookie jar and request
// counter are locked, but the tokens are read without a lock, so sign in before starting parallel
// requests.
constexpr int kMaxAnswerDepth = 64;

// libcurl's global setup must come before its other use and run once. parseURL and send both call
// this, and call_once makes a second thread wait until the first has finished.
void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  // Only s is lowered, so the prefix must be given in lower case.
  return s.size() >= prefix.size() && AsciiLower(s.substr(0, prefix.size())) == prefix;
}

struct URLParts {
  std::string scheme;
  std::string host;  // without brackets for IPv6
  std::string port;
};

std::optional<URLParts> parseURL(const std::string& text) {
  curlInitOnce();
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  // No flags are passed, so libcurl does not guess a missing scheme; NewZimbraClient adds one
  // before parsing.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    auto part = [u](CURLUPart what) {
      char* p = nullptr;
      std::string v;
      // libcurl allocates each part, so it is copied and then freed. An absent part, such as the
      // port, stays empty.
      if (curl_url_get(u, what, &p, 0) == CURLUE_OK && p != nullptr) v = p;
      curl_free(p);
      return v;
    };
    URLParts parts{AsciiLower(part(CURLUPART_SCHEME)), AsciiLower(part(CURLUPART_HOST)),
                   part(CURLUPART_PORT)};
    if (!parts.host.empty()) out = parts;
  }
  curl_url_cleanup(u);
  return out;
}

// Percent-encodes a value so that characters such as '&' or '+' cannot break up the query: "a+b"
// becomes "a%2Bb".
std::string escapeQuery(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e != nullptr ? e : "";
  curl_free(e);
  return out;
}

// Parses a server answer; nested deeper than kMaxAnswerDepth counts as not
// JSON, so a hostile answer cannot exhaust the stack.
std::optional<Json> parseAnswer(const std::string& body) {
  bool tooDeep = false;
  // Returning false only drops that one value and parsing goes on, so tooDeep remembers it and the
  // whole answer is refused afterwards.
  Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxAnswerDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  // The last argument turns off exceptions; malformed text comes back as a discarded value
  // instead.
  Json j = Json::parse(body, limit, false);
  if (j.is_discarded() || tooDeep) return std::nullopt;
  return j;
}

// Gives nullptr both for a missing name and for a value that is not an object, so callers can walk
// down an answer of unknown shape. The pointer is valid only while j lives.
const Json* member(const Json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

std::string stringMember(const Json& j, const char* name) {
  const Json* m = member(j, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

int64_t numberMember(const Json& j, const char* name) {
  const Json* m = member(j, name);
  // A missing or non-numeric member reads as 0, which SearchWorkbooks treats as having no date.
  if (m == nullptr || !m->is_number()) return 0;
  if (m->is_number_float()) return static_cast<int64_t>(m->get<double>());
  return m->get<int64_t>();
}

std::string idText(const Json& j) {
  const Json* m = member(j, "id");
  if (m == nullptr) return "";
  if (m->is_string()) return m->get<std::string>();
  // A numeric id turns into its digits, so 257 and "257" give the same text for later requests.
  if (m->is_number()) return DumpJson(*m);
  return "";
}

// Prefers the readable reason, then the error code, then a fixed sentence, so the message is never
// empty.
std::string faultText(const Json& fault) {
  if (const Json* reason = member(fault, "Reason")) {
    std::string t = stringMember(*reason, "Text");
    if (!t.empty()) return t;
  }
  if (const Json* detail = member(fault, "Detail")) {
    if (const Json* err = member(*detail, "Error")) {
      std::string c = stringMember(*err, "Code");
      if (!c.empty()) return c;
    }
  }
  return "authentication or request failed";
}

struct Sink {
  std::string* body;
  size_t limit;
  bool cut = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The body never grows past the limit, so this cannot wrap. With a limit of 100 and 90 bytes
  // held, a block of 20 adds 10, sets cut and ends the transfer.
  size_t room = s->limit - s->body->size();
  if (len > room) {
    s->body->append(data, room);
    s->cut = true;
    return 0;  // stop reading: what is beyond the limit is never buffered
  }
  s->body->append(data, len);
  return len;
}

size_t writeHeader(char* data, size_t size, size_t n, void* user) {
  auto* jar = static_cast<CookieJar*>(user);
  std::string_view line(data, size * n);
  // "set-cookie:" is 11 characters long. Other header lines are ignored, but their full size must
  // still be returned or libcurl aborts the transfer.
  if (startsWithNoCase(line, "set-cookie:")) jar->Take(TrimSpace(line.substr(11)));
  return size * n;
}

std::string pathOf(const std::string& url) {
  size_t scheme = url.find("://");
  // The search starts after "://" so that its slashes are not taken for the path. A URL with
  // nothing after the host gives "/".
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return "/";
  size_t end = url.find_first_of("?#", slash);
  return url.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
}

}  // namespace

Json ZimbraAttachmentToJson(const ZimbraAttachment& a) {
  return Json{{"msgId", a.MsgID},
              {"part", a.Part},
              {"fileName", a.FileName},
              {"size", a.Size},
              {"contentType", a.ContentType},
              {"loaded", a.Loaded},
              {"updatedCount", a.UpdatedCount},
              {"loadName", a.LoadName.empty() ? a.FileName : a.LoadName},
              {"error", a.Error}};
}

Json ZimbraMessageToJson(const ZimbraMessage& m) {
  // Starts as an array because a default Json is null, which is what a message without attachments
  // would otherwise show.
  Json atts = Json::array();
  for (const auto& a : m.Attachments) atts.push_back(ZimbraAttachmentToJson(a));
  return Json{{"id", m.ID},
              {"subject", m.Subject},
              {"from", m.From},
              {"date", m.Date},
              {"timestampMs", m.TimestampMs},
              {"unread", m.Unread},
              {"attachments", std::move(atts)}};
}

void CookieJar::Take(std::string_view setCookie) {
  size_t semi = setCookie.find(';');
  std::string_view pair = setCookie.substr(0, semi);
  // Only the first '=' splits the pair, so a value may itself contain '='. A pair with no '=' or
  // no name is ignored.
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  std::string name(TrimSpace(pair.substr(0, eq)));
  if (name.empty()) return;
  Cookie c;
  c.value = std::string(TrimSpace(pair.substr(eq + 1)));
  bool expired = false;
  // Each pass cuts everything up to the next ';' and reads one attribute; the last one has no ';'
  // after it and ends the loop.
  while (semi != std::string_view::npos) {
    setCookie.remove_prefix(semi + 1);
    semi = setCookie.find(';');
    std::string_view attr = TrimSpace(setCookie.substr(0, semi));
    if (startsWithNoCase(attr, "path=")) {
      std::string p(TrimSpace(attr.substr(5)));
      // A path that is not absolute is ignored and the default of Cookie stays.
      if (!p.empty() && p[0] == '/') c.path = p;
    } else if (startsWithNoCase(attr, "max-age=")) {
      std::string_view v = TrimSpace(attr.substr(8));
      expired = !v.empty() && (v[0] == '-' || v == "0");
    }
  }
  // Parallel requests feed the same jar from their header callbacks. The lock is taken only once
  // parsing is done.
  MutexLock lock(mu_);
  // A server deletes a cookie by expiring it or by sending an empty value.
  if (expired || c.value.empty()) {
    cookies_.erase(name);
  } else {
    cookies_[name] = std::move(c);
  }
}

void CookieJar::Put(const std::string& name, const std::string& value) {
  MutexLock lock(mu_);
  // The path "/" begins every path that pathOf returns, so this cookie goes with every request.
  cookies_[name] = Cookie{value, "/"};
}

std::string CookieJar::HeaderFor(std::string_view path) const {
  MutexLock lock(mu_);
  std::string out;
  for (const auto& [name, c] : cookies_) {
    // A cookie set for "/service" is sent to "/service/soap" but not to "/home/~/".
    if (path.substr(0, c.path.size()) != c.path) continue;
    if (!out.empty()) out += "; ";
    out += name + "=" + c.value;
  }
  return out;
}

std::unique_ptr<ZimbraClient> NewZimbraClient(const std::string& urlText, bool insecureTLS,
                                              const std::string& defaultURL) {
  std::string text = TrimSpaceCopy(urlText);
  if (text.empty()) text = TrimSpaceCopy(defaultURL);
  auto c = std::make_unique<ZimbraClient>();
  c->InsecureTLS = insecureTLS;
  if (text.empty()) return c;  // no server: every request says so
  if (!startsWithNoCase(text, "http://") && !startsWithNoCase(text, "https://")) {
    text = "https://" + text;
  }
  if (auto u = parseURL(text)) {
    // A colon in the host means an IPv6 literal, which needs brackets or its colons would be read
    // as the start of a port: "::1" becomes "[::1]". Brackets already present are kept.
    std::string host =
        u->host.find(':') != std::string::npos && u->host[0] != '[' ? "[" + u->host + "]" : u->host;
    // Only scheme, host and port are kept. A path or query pasted with the server name is dropped,
    // since requests append their own paths.
    c->BaseURL = u->scheme + "://" + host + (u->port.empty() ? "" : ":" + u->port);
  } else {
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Text that cannot be parsed is kept as typed, less the trailing slashes that would double up
    // with the path added later.
    c->BaseURL = text;
  }
  return c;
}

bool isLoopbackURL(const std::string& url) {
  auto u = parseURL(url);
  // A URL that cannot be parsed counts as not local, so checkTransport refuses it over plain http.
  if (!u) return false;
  return IsLoopbackHost(u->host);
}

// Accepts the three shapes a value may take: "x", {"_content": "x"} and a list whose first element
// is either of these all give "x". Other shapes give the empty text.
std::string extractZimbraString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return stringMember(v, "_content");
  if (v.is_array() && !v.empty()) return extractZimbraString(v.front());
  return "";
}

std::string extractFromAddress(const Json& e) {
  if (!e.is_array()) return "";
  for (const Json& a : e) {
    // Only the first entry of type "f" is used. With both a name and an address the result is
    // "name <address>", otherwise whichever is present.
    if (!a.is_object() || stringMember(a, "t") != "f") continue;
    std::string name = stringMember(a, "d");
    std::string addr = stringMember(a, "a");
    if (!name.empty() && !addr.empty()) return Format("%s <%s>", name, addr);
    return !name.empty() ? name : addr;
  }
  return "";
}

void collectXlsxParts(const Json& parts, const std::string& msgID,
                      std::vector<ZimbraAttachment>* out) {
  if (!parts.is_array()) return;
  // Depth first; parseAnswer bounds the nesting.
  for (const Json& p : parts) {
    if (!p.is_object()) continue;
    std::string file = stringMember(p, "filename");
    if (file.empty()) file = stringMember(p, "name");
    std::string part = stringMember(p, "part");
    std::string trimmed = TrimSpaceCopy(file);
    std::string lower = AsciiLower(trimmed);
    if (!file.empty() && !part.empty() && lower.size() >= 5 &&
        lower.compare(lower.size() - 5, 5, ".xlsx") == 0) {
      ZimbraAttachment a;
      a.MsgID = msgID;
      a.Part = part;
      a.FileName = trimmed;
      a.Size = numberMember(p, "s");
      a.ContentType = stringMember(p, "ct");
      out->push_back(std::move(a));
    }
    if (const Json* sub = member(p, "mp")) collectXlsxParts(*sub, msgID, out);
  }
}

std::vector<std::string> zimbraLoginCandidates(const std::string& username,
                                               const std::string& baseURL) {
  std::vector<std::string> out = {username};
  // A name with '@' is already complete, so it is the only candidate.
  if (username.find('@') != std::string::npos) return out;
  auto u = parseURL(baseURL);
  if (!u) return out;
  std::vector<std::string> labels;
  std::string_view host = u->host;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    labels.emplace_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // For a host with the labels mail, firm and test, the second candidate is the name at
  // "firm.test". More than two labels are required, so that "mail.test" does not yield the bare
  // domain "test".
  if (labels.size() > 2 &&
      (labels[0] == "mail" || labels[0] == "webmail" || labels[0] == "zimbra")) {
    std::string domain = labels[1];
    for (size_t i = 2; i < labels.size(); ++i) domain += "." + labels[i];
    out.push_back(username + "@" + domain);
  }
  return out;
}

int ZimbraClient::RequestCount() const {
  MutexLock lock(countMu_);
  return requests_;
}

Status ZimbraClient::checkTransport() const {
  if (BaseURL.empty()) return Error("no mail server URL is set");
  // Passwords and tokens would cross the network readable over plain http, so it is allowed only
  // to this machine. InsecureTLS does not relax this rule.
  if (startsWithNoCase(BaseURL, "http://") && !isLoopbackURL(BaseURL)) {
    return Error("mail server URL must use https");
  }
  return Status::OK();
}

Result<ZimbraClient::Reply> ZimbraClient::send(const std::string& url, const std::string* postBody,
                                               size_t limit, bool authenticate,
                                               const std::string* cookieOverride) {
  curlInitOnce();
  platform::CurlTrust trust;  // outlives the handle
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Error("cannot start an HTTP request");
  {
    MutexLock lock(countMu_);
    ++requests_;
  }
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Reply reply;
  Sink sink{&reply.body, limit};
  curl_slist* headers = nullptr;
  if (postBody != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }
  if (authenticate && !CSRFToken.empty()) {
    headers = curl_slist_append(headers, ("X-Zimbra-Csrf-Token: " + CSRFToken).c_str());
  }
  std::string cookie = cookieOverride ? *cookieOverride : cookies_.HeaderFor(pathOf(url));
  if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, TimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &cookies_);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, InsecureTLS ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, InsecureTLS ? 0L : 2L);
  trust.Apply(c, CAFile);
  curl_blob ca{};
  if (!ExtraCAPem.empty()) {
    ca.data = ExtraCAPem.data();
    ca.len = ExtraCAPem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_slist* resolve = nullptr;
  for (const std::string& r : Resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    return Error(trust.Explain(rc, errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.cut = sink.cut;
  return reply;
}

Result<Json> ZimbraClient::doSOAP(const Json& body, bool authenticate) {
  TARVO_RETURN_IF_ERROR(checkTransport());
  Json context = {{"_jsns", "urn:zimbra"},
                  {"format", {{"type", "js"}}},
                  {"userAgent", {{"name", "QR417K-AutoRunner"}, {"version", "2.0.0"}}}};
  // Login passes false, so a token left from an earlier session is not sent with the new sign-in.
  if (authenticate && !AuthToken.empty()) {
    context["authToken"] = Json::array({Json{{"_content", AuthToken}}});
  }
  Json envelope = {{"Header", {{"context", std::move(context)}}}, {"Body", body}};
  std::string payload = DumpJson(envelope);
  auto r = send(BaseURL + "/service/soap", &payload, kZimbraSOAPLimit, authenticate);
  if (!r.ok()) return Errorf("cannot reach Zimbra (%s): %w", BaseURL, r.status());
  auto j = parseAnswer(r->body);
  if (!j || !j->is_object()) {
    // An answer that is not JSON is often an HTML page, so only its first 160 bytes are quoted.
    std::string head = r->body.substr(0, 160);
    return Errorf("Zimbra HTTP %d (non-JSON response): %s", r->status, TrimSpace(head));
  }
  const Json* b = member(*j, "Body");
  if (b == nullptr || !b->is_object())
    return Errorf("Zimbra HTTP %d: missing SOAP Body", r->status);
  // The fault is looked at before the HTTP status, because a SOAP fault usually comes with status
  // 500 and its own text says more.
  if (const Json* fault = member(*b, "Fault"); fault != nullptr && fault->is_object()) {
    return Errorf("Zimbra error: %s", faultText(*fault));
  }
  if (r->status >= 400) return Errorf("Zimbra HTTP %d", r->status);
  return *b;
}

Status ZimbraClient::Login(const std::string& username, const std::string& password) {
  std::string user = TrimSpaceCopy(username);
  if (user.empty() || password.empty()) return Error("username and password are required");
  // Each failed candidate overwrites this, so the caller sees the error of the last one tried.
  Status last = Error("missing AuthResponse from Zimbra");
  for (const std::string& candidate : zimbraLoginCandidates(user, BaseURL)) {
    Json req = {{"AuthRequest",
                 {{"_jsns", "urn:zimbraAccount"},
                  {"persistAuthTokenCookie", 1},
                  {"csrfTokenSecured", 1},
                  {"account", {{"_content", candidate}, {"by", "name"}}},
                  {"password", {{"_content", password}}}}}};
    auto body = doSOAP(req, false);
    if (!body.ok()) {
      last = body.status();
      continue;
    }
    const Json* auth = member(*body, "AuthResponse");
    if (auth == nullptr || !auth->is_object()) {
      last = Error("missing AuthResponse from Zimbra");
      continue;
    }
    const Json* tok = member(*auth, "authToken");
    std::string token = tok != nullptr ? extractZimbraString(*tok) : "";
    if (token.empty()) {
      last = Error("Zimbra returned empty authToken");
      continue;
    }
    const Json* csrf = member(*auth, "csrfToken");
    // The client changes only here, once a token is in hand; a failed login leaves earlier
    // credentials as they were.
    Username = candidate;
    AuthToken = token;
    CSRFToken = csrf != nullptr ? extractZimbraString(*csrf) : "";
    // The token is also kept as a cookie, because downloads carry no SOAP header to hold it.
    cookies_.Put("ZM_AUTH_TOKEN", token);
    return Status::OK();
  }
  return last;
}

Status ZimbraClient::listMessageXlsxAttachments(const std::string& msgID,
                                                std::vector<ZimbraAttachment>* out) {
  Json req = {{"GetMsgRequest", {{"_jsns", "urn:zimbraMail"}, {"m", {{"id", msgID}}}}}};
  auto body = doSOAP(req, true);
  if (!body.ok()) return body.status();
  const Json* resp = member(*body, "GetMsgResponse");
  const Json* m = resp != nullptr ? member(*resp, "m") : nullptr;
  // An answer without a message counts as having no attachments, not as an error.
  if (m == nullptr || !m->is_array() || m->empty()) return Status::OK();
  if (const Json* mp = member(m->front(), "mp")) collectXlsxParts(*mp, msgID, out);
  return Status::OK();
}

Result<std::vector<ZimbraMessage>> ZimbraClient::SearchWorkbooks(const std::string& query,
                                                                 int limit) {
  if (AuthToken.empty()) return Error("not signed in to Zimbra");
  std::string q = TrimSpaceCopy(query);
  if (q.empty()) q = kZimbraDefaultQuery;
  if (limit < 1 || limit > 80) limit = 35;
  std::vector<ZimbraMessage> out;
  int seen = 0;
  for (bool more = true; more && seen < kZimbraMaxSearchMessages;) {
    Json req = {{"SearchRequest",
                 {{"_jsns", "urn:zimbraMail"},
                  {"types", "message"},
                  {"sortBy", "dateDesc"},
                  {"limit", std::min(limit, kZimbraMaxSearchMessages - seen)},
                  {"offset", seen},
                  {"query", q}}}};
    auto body = doSOAP(req, true);
    if (!body.ok()) return body.status();
    const Json* resp = member(*body, "SearchResponse");
    const Json* list = resp != nullptr ? member(*resp, "m") : nullptr;
    const Json* moreFlag = resp != nullptr ? member(*resp, "more") : nullptr;
    more = moreFlag != nullptr && moreFlag->is_boolean() && moreFlag->get<bool>();
    if (list == nullptr || !list->is_array() || list->empty()) break;
    seen += static_cast<int>(list->size());
    for (const Json& m : *list) {
      if (!m.is_object()) continue;
      ZimbraMessage msg;
      msg.ID = idText(m);
      if (msg.ID.empty()) continue;
      msg.Subject = stringMember(m, "su");
      std::string flags = stringMember(m, "f");
      msg.TimestampMs = numberMember(m, "d");
      if (const Json* e = member(m, "e")) msg.From = extractFromAddress(*e);
      if (!listMessageXlsxAttachments(msg.ID, &msg.Attachments).ok() || msg.Attachments.empty()) {
        continue;
      }
      if (msg.TimestampMs > 0) {
        auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(msg.TimestampMs));
        msg.Date = LocalDateTime(t).substr(0, 16);
      }
      msg.Unread = flags.find('u') != std::string::npos;
      out.push_back(std::move(msg));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ZimbraMessage& a, const ZimbraMessage& b) {
    return a.TimestampMs > b.TimestampMs;
  });
  return out;
}

Result<std::string> ZimbraClient::DownloadAttachment(const std::string& msgID,
                                                     const std::string& part) {
  if (AuthToken.empty()) return Error("not signed in to Zimbra");
  TARVO_RETURN_IF_ERROR(checkTransport());
  std::string id = escapeQuery(msgID), p = escapeQuery(part);
  // The session cookie as the jar holds it; then the token itself as that
  // cookie, for a jar the server's answers left without it; then the older
  // address.
  const std::string tokenCookie = "ZM_AUTH_TOKEN=" + AuthToken;
  struct Attempt {
    std::string url;
    const std::string* cookie;
  };
  const Attempt attempts[] = {
      {Format("%s/service/home/~/?auth=co&id=%s&part=%s", BaseURL, id, p), nullptr},
      {Format("%s/service/home/~/?id=%s&part=%s", BaseURL, id, p), &tokenCookie},
      {Format("%s/home/~/?id=%s&part=%s", BaseURL, id, p), nullptr},
  };
  Status last;
  for (const Attempt& a : attempts) {
    auto r = send(a.url, nullptr, kZimbraDownloadLimit, true, a.cookie);
    if (!r.ok()) {
      last = r.status();
      continue;
    }
    if (r->status == 200) {
      if (r->cut) {
        return Errorf("attachment msg=%s part=%s is larger than %s, more than a workbook may be",
                      msgID, part, MiBText(kZimbraDownloadLimit));
      }
      if (r->body.size() > 4 && r->body.compare(0, 2, "PK") == 0) return std::move(r->body);
      if (r->body.compare(0, 5, "%PDF-") == 0) {
        return Errorf(
            "attachment msg=%s part=%s is a PDF document named as a workbook; ask the sender for "
            "the .xlsx file itself",
            msgID, part);
      }
      std::string_view head = TrimSpace(std::string_view(r->body).substr(0, 512));
      if (!head.empty() && head[0] != '<') {
        return Errorf(
            "attachment msg=%s part=%s is not an Excel workbook (.xlsx) although it is named as "
            "one",
            msgID, part);
      }
      // A web page (a sign-in form): another address may still serve it.
    }
    last = Errorf("HTTP %d (size=%d)", r->status, r->body.size());
  }
  return Errorf("failed downloading attachment msg=%s part=%s: %v", msgID, part, last);
}

namespace {

// Message ids are decimal numbers: shorter is lower.
bool earlier(const ZimbraAttachment& a, const ZimbraAttachment& b) {
  if (a.MsgID.size() != b.MsgID.size()) return a.MsgID.size() < b.MsgID.size();
  if (a.MsgID != b.MsgID) return a.MsgID < b.MsgID;
  if (a.Part.size() != b.Part.size()) return a.Part.size() < b.Part.size();
  return a.Part < b.Part;
}

std::string derivedName(const ZimbraAttachment& a) {
  size_t dot = a.FileName.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = a.FileName.size();
  return a.FileName.substr(0, dot) + " [" + a.MsgID + "-" + a.Part + "]" + a.FileName.substr(dot);
}

}  // namespace

void AssignLoadNames(std::vector<ZimbraMessage>* msgs) {
  std::map<std::string, const ZimbraAttachment*> owner;  // by file name
  for (const ZimbraMessage& m : *msgs) {
    for (const ZimbraAttachment& a : m.Attachments) {
      auto [it, fresh] = owner.emplace(a.FileName, &a);
      if (!fresh && earlier(a, *it->second)) it->second = &a;
    }
  }
  for (ZimbraMessage& m : *msgs) {
    for (ZimbraAttachment& a : m.Attachments) {
      const ZimbraAttachment* o = owner[a.FileName];
      a.LoadName = o->MsgID == a.MsgID && o->Part == a.Part ? a.FileName : derivedName(a);
    }
  }
}

std::string MiBText(int64_t bytes) {
  int64_t tenths = (bytes * 10 + (1 << 19)) >> 20;
  if (tenths % 10 == 0) return Format("%d MiB", tenths / 10);
  return Format("%d.%d MiB", tenths / 10, tenths % 10);
}

std::string TooLargeAttachmentText(int64_t size) {
  return Format("the attachment is %s, larger than the %s a workbook may be", MiBText(size),
                MiBText(kZimbraDownloadLimit));
}

}  // namespace tarvo
