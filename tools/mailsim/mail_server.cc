// The stand-in mail server's requests, answered as the real server shapes
// them: repeated elements as arrays, empty elements absent, faults with
// HTTP 500.
#include "tools/mailsim/mail_server.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/hostsim/tls.h"

namespace tarvo::mailsim {
namespace {

constexpr char kSoapType[] = "text/javascript; charset=utf-8";
// 1 MiB. The HTTP library refuses longer request bodies itself.
constexpr size_t kMaxRequestBody = 1 << 20;

// Each byte becomes two digits, high half first, so 24 bytes give 48 characters. The loop variable
// is unsigned so that the shift yields an index from 0 to 15.
std::string randomHex(int bytes) {
  std::string raw(static_cast<size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// body becomes the value of "Body" and should be an object with the response's name as its key.
// The nested braces of name and value pairs turn into JSON objects.
Json envelope(Json body) {
  return Json{{"Header", {{"context", {{"change", {{"token", 32929}}}, {"_jsns", "urn:zimbra"}}}}},
              {"Body", std::move(body)},
              {"_jsns", "urn:zimbraSoap"}};
}

// Reads a text member in any of the shapes clients send: "x", {"_content": "x"} or [{"_content":
// "x"}]. Only the first element of an array counts. A missing member or another shape gives the
// same empty string, so callers cannot tell these apart.
std::string content(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) return it->value("_content", "");
  if (it->is_array() && !it->empty() && it->front().is_object()) {
    return it->front().value("_content", "");
  }
  return "";
}

// Walks the pairs between semicolons, and the first match wins. With "a=1; ZM_AUTH_TOKEN=0_ab" the
// first pair fails, the second is trimmed and "0_ab" is returned. Comparing the "=" as well keeps
// a longer cookie name with the same beginning from matching.
std::string cookieValue(const httplib::Request& req, const std::string& name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view v = header;
  while (!v.empty()) {
    size_t semi = v.find(';');
    std::string_view pair = TrimSpace(v.substr(0, semi));
    if (pair.substr(0, name.size() + 1) == name + "=") {
      return std::string(pair.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    v.remove_prefix(semi + 1);
  }
  return "";
}

// Keeps the port, because the result is compared with a Host header that carries it too. Text
// without a scheme or a slash passes through whole.
std::string hostOf(std::string url) {
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) url = url.substr(scheme + 3);
  return url.substr(0, url.find('/'));
}

// Recurses through the part tree. Only a part without children reports a size, and one with
// children lists them under "mp". Optional members are left out when empty, and unnamed plain text
// is marked as the message body.
Json partToJson(const MailPart& p) {
  Json j = {{"part", p.part}, {"ct", p.contentType}};
  if (p.children.empty()) j["s"] = static_cast<int64_t>(p.data.size());
  if (!p.disposition.empty()) j["cd"] = p.disposition;
  if (!p.fileName.empty()) j["filename"] = p.fileName;
  if (p.contentType == "text/plain" && p.fileName.empty()) j["body"] = true;
  if (!p.children.empty()) {
    Json mp = Json::array();
    for (const MailPart& c : p.children) mp.push_back(partToJson(c));
    j["mp"] = std::move(mp);
  }
  return j;
}

Json addressList(const MailMessage& m) {
  Json e = {{"a", m.fromAddress}, {"t", "f"}};
  if (!m.fromName.empty()) {
    e["d"] = m.fromName;
    e["p"] = m.fromName;
  }
  // The explicit array keeps a single sender a list.
  return Json::array({e});
}

// Adds up the data of the part and everything below it; search results report this as the message
// size.
int64_t totalSize(const MailPart& p) {
  int64_t n = static_cast<int64_t>(p.data.size());
  for (const MailPart& c : p.children) n += totalSize(c);
  return n;
}

// Each name gets a space in front, so two neighbouring names cannot run together and match a word
// that is in neither. The result says whether out holds any text, including what was there before
// the call.
bool allAttachmentNames(const MailPart& p, std::string* out) {
  if (!p.fileName.empty()) *out += " " + AsciiLower(p.fileName);
  for (const MailPart& c : p.children) allAttachmentNames(c, out);
  return !out->empty();
}

// A small reading of the query language: has:attachment, is:unread and
// words that must all appear in the subject, sender, text or file names.
bool matches(const MailMessage& m, const std::string& query) {
  std::string names;
  allAttachmentNames(m.root, &names);
  // Both this text and the query words are lowered, and words match as substrings: "rep" finds
  // "Report".
  std::string hay =
      AsciiLower(m.subject + " " + m.fromName + " " + m.fromAddress + " " + m.text + names);
  std::string_view q = query;
  while (!q.empty()) {
    // Without a further space, sp is npos, the word is the whole rest and q becomes empty, which
    // ends the loop. Doubled spaces give empty words, which are skipped. An empty query therefore
    // matches each message.
    size_t sp = q.find(' ');
    std::string word = AsciiLower(q.substr(0, sp));
    q = sp == std::string_view::npos ? std::string_view() : q.substr(sp + 1);
    if (word.empty()) continue;
    if (word == "has:attachment") {
      // The message's flag letters decide, not its parts: a message with an attachment but no 'a'
      // flag is not found.
      if (m.flags.find('a') == std::string::npos) return false;
    } else if (word == "is:unread") {
      if (m.flags.find('u') == std::string::npos) return false;
    } else if (word.find(':') != std::string::npos) {
      continue;  // other operators are not modelled
    } else if (hay.find(word) == std::string::npos) {
      return false;
    }
  }
  return true;
}

void dropConnection(httplib::Response& res) {
  // A provider that fails makes the server close the connection unanswered.
  res.set_content_provider(1024, "text/plain",
                           [](size_t, size_t, httplib::DataSink&) { return false; });
}

}  // namespace

// Turns on one fault and leaves the others as they are, so repeated calls combine. On an error
// nothing in f has changed.
Status ApplyMailFault(const std::string& name, MailFaults* f) {
  if (name.rfind("slow:", 0) == 0) {
    std::string ms = name.substr(5);
    // At most six digits, so the longest delay is 999999 ms and std::stoi can neither throw nor
    // overflow.
    if (ms.empty() || ms.size() > 6 || ms.find_first_not_of("0123456789") != std::string::npos) {
      return Error("slow:MS needs a number of milliseconds");
    }
    f->slowMs = std::stoi(ms);
  } else if (name.rfind("http:", 0) == 0) {
    std::string code = name.substr(5);
    if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos) {
      return Error("http:STATUS needs a three-digit status");
    }
    f->httpStatus = std::stoi(code);
  } else if (name == "oversize") {
    f->oversize = true;
  } else if (name == "drop") {
    f->drop = true;
  } else if (name == "html-download") {
    f->htmlDownload = true;
  } else if (name == "non-json") {
    f->nonJSON = true;
  } else if (name == "no-body") {
    f->noBody = true;
  } else if (name == "empty-token") {
    f->emptyToken = true;
  } else if (name == "no-auth-response") {
    f->noAuthResponse = true;
  } else if (name == "fault-code-only") {
    f->faultCodeOnly = true;
  } else if (name == "bare-names") {
    f->acceptBareNames = true;
  } else if (name == "refuse-cookie-mode") {
    f->refuseCookieMode = true;
  } else {
    return Errorf("unknown fault %q", name);
  }
  return Status::OK();
}

Result<std::unique_ptr<MailServer>> MailServer::Start(MailServerOptions opts) {
  std::unique_ptr<MailServer> s(new MailServer());
  // The mailbox is moved in before the listening thread exists, and its messages stay in place
  // from then on; handlers rely on that when they keep pointers to them.
  s->box_ = std::move(opts.mailbox);
  s->faults_ = opts.faults;
  s->tls_ = opts.tls;
  if (opts.tls) {
    auto ctx = hostsim::TlsContext::New(opts.certFile, opts.keyFile);
    if (!ctx.ok()) return ctx.status();
    // Both pointers are borrowed from the context, so the server has to be built from them while
    // ctx is alive.
    X509* cert = SSL_CTX_get0_certificate((*ctx)->ctx());
    EVP_PKEY* key = SSL_CTX_get0_privatekey((*ctx)->ctx());
    auto ssl = std::make_unique<httplib::SSLServer>(cert, key);
    if (!ssl->is_valid()) return Error("mailsim: TLS server setup failed");
    s->certPem_ = (*ctx)->certificatePem();
    s->http_ = std::move(ssl);
  } else {
    s->http_ = std::make_unique<httplib::Server>();
  }
  s->http_->set_read_timeout(5, 0);
  s->http_->set_write_timeout(5, 0);
  s->http_->set_payload_max_length(kMaxRequestBody);
  // The handlers capture this, so the object must not move; it lives on the heap, and returning s
  // moves only the pointer.
  s->routes();
  // Port 0 asks for any free port. The library reports failure there as a negative number, which
  // the check below turns into an error.
  if (opts.port == 0) {
    s->port_ = s->http_->bind_to_any_port("127.0.0.1");
  } else if (s->http_->bind_to_port("127.0.0.1", opts.port)) {
    s->port_ = opts.port;
  }
  if (s->port_ <= 0) return Errorf("mailsim: cannot listen on 127.0.0.1:%d", opts.port);
  // The thread gets the plain server pointer because s itself is handed to the caller.
  httplib::Server* raw = s->http_.get();
  s->thread_ = std::thread([raw] { raw->listen_after_bind(); });
  return s;
}

MailServer::~MailServer() { Stop(); }

// May run more than once, since the destructor calls it too: http_ is null if Start failed early,
// and a joined thread is no longer joinable. The join keeps the members alive until the listening
// loop has ended.
void MailServer::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string MailServer::baseURL() const {
  return Format("%s://127.0.0.1:%d", tls_ ? "https" : "http", port_);
}

void MailServer::SetFaults(const MailFaults& f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = f;
}

MailFaults MailServer::faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

// Returns a copy, so the caller can look through it while requests add more.
std::vector<MailServer::Download> MailServer::Downloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloads_;
}

// what is a request name such as "SearchRequest", or "download". Names not seen yet give 0 and are
// not added.
int MailServer::Count(const std::string& what) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(what);
  return it == counts_.end() ? 0 : it->second;
}

void MailServer::count(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[what];
}

void MailServer::routes() {
  // This helper and the next are locals of routes(), while the handlers run long after it returns;
  // that is why handlers capture them by value.
  auto answer = [this](httplib::Response& res, int status, const Json& body) {
    MailFaults f = faults();
    res.status = status;
    res.set_header("Cache-Control", "no-store, no-cache");
    Json full = body;
    // Adds 9 MiB of filler beside the response inside "Body", so the reply stays valid JSON and is
    // merely too long. Fault replies pass through here as well.
    if (f.oversize && full.is_object()) full["padding"] = std::string(9u << 20, 'x');
    std::string text = DumpJson(envelope(std::move(full)));
    res.set_content(text, kSoapType);
  };
  // With faultCodeOnly the reason text is blank, and the client has only the code under Detail to
  // go by.
  auto fault = [this, answer](httplib::Response& res, const std::string& reason,
                              const std::string& code) {
    bool codeOnly = faults().faultCodeOnly;
    answer(
        res, 500,
        Json{{"Fault",
              {{"Code", {{"Value", "soap:Sender"}}},
               {"Reason", {{"Text", codeOnly ? "" : reason}}},
               {"Detail",
                {{"Error", {{"Code", code}, {"Trace", "qtp-1:1"}, {"_jsns", "urn:zimbra"}}}}}}}});
  };

  // The order of the checks decides what a test can count. Dropped, forbidden and non-JSON replies
  // come before count() and leave no trace there, while the no-body and http faults come after it
  // and are counted.
  http_->Post("/service/soap", [this, answer, fault](const httplib::Request& req,
                                                     httplib::Response& res) {
    MailFaults f = faults();
    if (f.slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.slowMs));
    if (f.drop) return dropConnection(res);
    std::string referer = req.get_header_value("Referer");
    // A request without a Referer passes; one that names another host or port is refused.
    if (!referer.empty() && hostOf(referer) != req.get_header_value("Host")) {
      res.status = 403;
      return res.set_content("forbidden", "text/plain");
    }
    if (f.nonJSON) {
      res.status = 502;
      return res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
    }
    auto env = ParseJson(req.body);
    // Points into env, which has to stay alive for the rest of the handler.
    const Json* body = nullptr;
    if (env && env->is_object() && env->contains("Body") && (*env)["Body"].is_object() &&
        !(*env)["Body"].empty()) {
      body = &(*env)["Body"];
    }
    if (body == nullptr) return fault(res, "invalid request: no Body", "service.PARSE_ERROR");
    // The first member of Body names the request, and any further members are ignored.
    std::string name = body->begin().key();
    const Json& request = body->begin().value();
    count(name);
    if (f.noBody) {
      res.status = 200;
      return res.set_content(R"({"Header":{},"_jsns":"urn:zimbraSoap"})", kSoapType);
    }
    // Applies to each kind of request, logins included, and sends an envelope with an empty Body.
    if (f.httpStatus != 0) return answer(res, f.httpStatus, Json::object());

    if (name == "AuthRequest") {
      std::string account = content(request, "account");
      std::string password = content(request, "password");
      bool ok = false;
      for (const Account& a : box_.accounts) {
        // The part before the '@'; a name without one stays whole.
        std::string bare = a.name.substr(0, a.name.find('@'));
        // An empty password never matches, even for an account configured with an empty one. The
        // bare name counts only while the bare-names fault is on.
        if ((a.name == account || (f.acceptBareNames && bare == account)) &&
            a.password == password && !password.empty()) {
          ok = true;
        }
      }
      if (!ok) {
        return fault(res, Format("authentication failed for [%s]", account), "account.AUTH_FAILED");
      }
      // The password was right, but this returns before a session is stored, so no token exists
      // afterwards.
      if (f.noAuthResponse) return answer(res, 200, Json{{"NoOpResponse", Json::object()}});
      bool csrf = request.value("csrfTokenSecured", 0) == 1;
      std::string token = "0_" + randomHex(24);
      // A CSRF token is made only if the client asked for one. An empty csrf means that later
      // requests are not checked for it.
      Session sess{account, csrf ? "0_" + randomHex(20) : ""};
      {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_[token] = sess;
      }
      // The empty-token fault blanks the token only in the body; the cookie below still carries
      // the real one, and the session exists.
      Json auth = {{"authToken", Json::array({Json{{"_content", f.emptyToken ? "" : token}}})},
                   {"lifetime", 36000000},
                   {"skin", Json::array({Json{{"_content", "harmony"}}})}};
      if (csrf) auth["csrfToken"] = Json{{"_content", sess.csrf}};
      auth["_jsns"] = "urn:zimbraAccount";
      std::string cookie = "ZM_AUTH_TOKEN=" + token + "; Path=/; HttpOnly";
      // Only over TLS, because a client would not send a Secure cookie back over plain HTTP.
      if (tls_) cookie += "; Secure";
      res.set_header("Set-Cookie", cookie);
      return answer(res, 200, Json{{"AuthResponse", auth}});
    }

    // Everything else needs a session: the context's token, or the cookie
    // together with the CSRF token the session was issued with.
    const Json* ctx = nullptr;
    if (env->contains("Header") && (*env)["Header"].is_object()) {
      auto it = (*env)["Header"].find("context");
      if (it != (*env)["Header"].end() && it->is_object()) ctx = &*it;
    }
    std::string token = ctx != nullptr ? content(*ctx, "authToken") : "";
    // A token in the context takes precedence, and the cookie is read only without one. Where the
    // token came from decides whether the CSRF check below applies.
    bool fromCookie = token.empty();
    if (fromCookie) token = cookieValue(req, "ZM_AUTH_TOKEN");
    Session sess;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(token);
      if (token.empty() || it == sessions_.end()) {
        return fault(res, "no valid authtoken present", "service.AUTH_REQUIRED");
      }
      sess = it->second;
    }
    if (fromCookie && !sess.csrf.empty()) {
      // The header is preferred, with the context's csrfToken as the fallback.
      std::string given = req.get_header_value("X-Zimbra-Csrf-Token");
      if (given.empty() && ctx != nullptr) given = content(*ctx, "csrfToken");
      if (given != sess.csrf) {
        return fault(res, "no valid authtoken present", "service.AUTH_REQUIRED");
      }
    }

    if (name == "SearchRequest") {
      int limit = request.value("limit", 10);
      // The default page is ten hits from the start; a negative offset counts as 0.
      int offset = std::max(request.value("offset", 0), 0);
      std::string query = request.is_object() ? content(request, "query") : "";
      std::vector<const MailMessage*> hits;
      for (const MailMessage& m : box_.messages) {
        if (matches(m, query)) hits.push_back(&m);
      }
      // Newest first. The stable sort keeps mailbox order for equal dates, so successive pages
      // neither repeat nor miss a message.
      std::stable_sort(hits.begin(), hits.end(), [](const MailMessage* a, const MailMessage* b) {
        return a->dateMs > b->dateMs;
      });
      // One page: limit hits from offset on, "more" when any follow.
      size_t from = std::min(hits.size(), static_cast<size_t>(offset));
      // With 25 hits and a limit of 10, offset 10 leaves 15, so "more" is true and the page is cut
      // to 10; offset 20 leaves 5 and "more" is false. An offset past the end gives an empty page.
      hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(from));
      bool more = static_cast<int>(hits.size()) > limit;
      // The max keeps a negative limit from turning into a huge unsigned size.
      if (more) hits.resize(static_cast<size_t>(std::max(limit, 0)));
      Json resp = {{"sortBy", "dateDesc"}, {"offset", offset}};
      // An empty page has no "m" member at all, so clients must not expect an empty list.
      if (!hits.empty()) {
        Json list = Json::array();
        for (const MailMessage* m : hits) {
          Json j = {
              {"s", totalSize(m->root)}, {"d", m->dateMs}, {"l", "2"},    {"cid", "-" + m->id},
              {"f", m->flags},           {"rev", 410},     {"id", m->id}, {"e", addressList(*m)}};
          if (!m->subject.empty()) j["su"] = m->subject;
          j["fr"] = m->text.substr(0, 80);
          list.push_back(std::move(j));
        }
        resp["m"] = std::move(list);
      }
      resp["more"] = more;
      resp["_jsns"] = "urn:zimbraMail";
      return answer(res, 200, Json{{"SearchResponse", resp}});
    }
    if (name == "GetMsgRequest") {
      std::string id;
      if (auto it = request.find("m"); it != request.end() && it->is_object()) {
        id = it->value("id", "");
      }
      for (const MailMessage& m : box_.messages) {
        if (m.id != id) continue;
        Json j = {{"id", m.id}, {"d", m.dateMs}, {"f", m.flags}, {"e", addressList(m)}};
        if (!m.subject.empty()) j["su"] = m.subject;
        // Gives the whole part tree, where a search hit has only the total size and the start of
        // the text.
        j["mp"] = Json::array({partToJson(m.root)});
        return answer(
            res, 200,
            Json{{"GetMsgResponse", {{"m", Json::array({j})}, {"_jsns", "urn:zimbraMail"}}}});
      }
      return fault(res, "no such message: " + id, "mail.NO_SUCH_MSG");
    }
    return fault(res, "unknown document: " + name, "service.UNKNOWN_DOCUMENT");
  });

  // Serves both download paths registered below. A dropped download is neither counted nor
  // recorded, while one refused for its token is both, because recording comes before that check.
  auto download = [this](const httplib::Request& req, httplib::Response& res) {
    MailFaults f = faults();
    if (f.slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.slowMs));
    if (f.drop) return dropConnection(res);
    count("download");
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Keeps the target with its query and the Cookie header, so a test can see which way the
      // token was sent.
      downloads_.push_back({req.target, req.get_header_value("Cookie")});
    }
    std::string mode = req.get_param_value("auth");
    if (f.refuseCookieMode && mode == "co") {
      res.status = 401;
      return res.set_content("must authenticate", "text/plain");
    }
    // Only "qp" takes the token from the query; any other mode, or none, uses the cookie.
    std::string token =
        mode == "qp" ? req.get_param_value("zauthtoken") : cookieValue(req, "ZM_AUTH_TOKEN");
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      known = !token.empty() && sessions_.count(token) > 0;
    }
    if (!known) {
      res.status = 401;
      // The challenge is sent only when no token came at all; an unknown token gets the 401
      // without it.
      if (token.empty()) res.set_header("WWW-Authenticate", "BASIC realm=\"Zimbra\"");
      return res.set_content(
          "<html><head><title>Error 401 must authenticate</title></head>"
          "<body><h2>HTTP ERROR 401</h2><p>must authenticate</p></body></html>",
          "text/html; charset=ISO-8859-1");
    }
    // Sends a sign-in page with status 200 after the token was accepted, so a client has to notice
    // from the content that this is not the attachment.
    if (f.htmlDownload) {
      res.status = 200;
      return res.set_content("<html><body><form>Zimbra Web Client Sign In</form></body></html>",
                             "text/html");
    }
    std::string id = req.get_param_value("id");
    std::string number = req.get_param_value("part");
    for (const MailMessage& m : box_.messages) {
      if (m.id != id) continue;
      const MailPart* p = FindPart(m.root, number);
      // A part with children is only a container and is refused like a missing one.
      if (p == nullptr || !p->children.empty()) {
        res.status = 400;
        return res.set_content("part not found", "text/plain");
      }
      std::string data = p->data;
      // Pads the copy with 33 MiB of zero bytes; the mailbox's own data stays unchanged.
      if (f.oversize) data.append(33u << 20, '\0');
      res.status = 200;
      return res.set_content(data, p->contentType);
    }
    res.status = 404;
    res.set_content("no such item", "text/plain");
  };
  http_->Get("/service/home/~/", download);
  http_->Get("/home/~/", download);
}

}  // namespace tarvo::mailsim
