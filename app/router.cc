// The HTTP router, static files and reply conventions.
#include "app/router.h"

#include <httplib.h>

#include <cstdio>

#include "app/endpoints.h"
#include "app/hold_endpoints.h"
#include "app/mail_endpoints.h"
#include "app/request_body.h"
#include "app/run_endpoints.h"
#include "app/sync_endpoints.h"
#include "app/terminal_endpoints.h"
#include "app/version.h"
#include "base/text.h"
#include "platform/memory.h"
#include "web/assets.h"

namespace tarvo {

// Fills in the status and body by hand instead of through set_content, so that the text can be
// moved. Callers pass it without the final newline.
void writeJSONText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  text += '\n';
  // Moved in, not copied: a state reply can be tens of megabytes.
  res.body = std::move(text);
  // The library keeps headers in a multimap and set_header adds to it, so an earlier Content-Type
  // left in place would be sent as a second one.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

void writeJSON(httplib::Response& res, int status, const Json& value) {
  writeJSONText(res, status, DumpJson(value));
}

void writeError(httplib::Response& res, int status, const std::string& message) {
  writeJSON(res, status, Json{{"error", message}});
}

// Assigning extra after base lets extra win, and walking the std::map gives the key order. Base
// {"b":1,"a":2} with extra {"b":3} gives {"a":2,"b":3}.
Json withKeys(const Json& base, const Json& extra) {
  std::map<std::string, Json> all;
  for (const auto& [k, v] : base.items()) all[k] = v;
  for (const auto& [k, v] : extra.items()) all[k] = v;
  Json out = Json::object();
  for (auto& [k, v] : all) out[k] = std::move(v);
  return out;
}

// On true the 405 reply is already written, so the caller must return without touching res.
bool requirePOST(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") return false;
  writeError(res, 405, "POST required");
  return true;
}

// A null pointer means that the header was absent, and an absent header passes its check. An empty
// one does not: an empty Host is refused.
std::optional<std::string> crossSiteRefusal(const std::string& path, const std::string* host,
                                            const std::string* origin, const std::string* fetchSite,
                                            int port) {
  const std::string p = std::to_string(port);
  if (host) {
    std::string h = AsciiLower(TrimSpace(*host));
    // The port has to be spelled out, so plain "localhost" is refused. Comparing the name stops a
    // page whose own domain resolves to this machine from reaching the console.
    if (h != "127.0.0.1:" + p && h != "localhost:" + p) {
      return Format("request refused: host %q is not this console", *host);
    }
  }
  // Static files and the ping probe have passed the Host check by now and may be requested from
  // any page.
  if (!StartsWith(path, "/api/") || path == "/api/ping") return std::nullopt;
  if (origin) {
    std::string o = AsciiLower(TrimSpace(*origin));
    // The comparison includes the scheme, so https on the same port is refused, and so is the
    // literal "null" that browsers send for an opaque origin.
    if (o != "http://127.0.0.1:" + p && o != "http://localhost:" + p) {
      return Format("request refused: origin %q is not this console", *origin);
    }
  }
  // Browsers send "none" when the user opens the address directly. "same-site" is refused because
  // another port on the same host still counts as the same site.
  if (fetchSite && *fetchSite != "same-origin" && *fetchSite != "none") {
    return Format("request refused: cross-site request (%s)", *fetchSite);
  }
  return std::nullopt;
}

namespace {

// Asset names are fixed here and the request path is only compared with them, so no path from a
// client is used for a lookup.
void serveStatic(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/index.html") {
    res.status = 301;
    res.set_header("Location", "/");
    return;
  }
  std::optional<std::string_view> asset;
  const char* type = nullptr;
  if (req.path == "/") {
    asset = WebAsset("index.html");
    type = "text/html; charset=utf-8";
  } else if (req.path == "/ryx-crest.png") {
    asset = WebAsset("ryx-crest.png");
    type = "image/png";
  }
  // Covers an unknown path, where type is still null, and a known path whose asset was not found.
  // Past this point type is set.
  if (!asset) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(std::string(*asset), type);
}

void handlePing(const httplib::Request&, httplib::Response& res) {
  // No lock: the single-instance probe must get an answer while handlers wait.
  Json j = Json::object();
  j["app"] = kAppName;
  j["ok"] = true;
  j["version"] = kAppVersion;
  writeJSON(res, 200, j);
}

// "/api/diag/memory[?reserve=1]": the process's committed memory, its peak
// and the free address space, as figures only; with reserve=1 also the
// largest block a reservation gets. No lock, so that it answers while a
// large reply is being written.
void handleMemory(const httplib::Request& req, httplib::Response& res) {
  Result<platform::MemoryFigures> m =
      platform::ReadMemoryFigures(req.get_param_value("reserve") == "1");
  if (!m.ok()) return writeError(res, 501, m.status().message());
  Json j = Json::object();
  j["addressSpaceBytes"] = m->addressSpaceBytes;
  j["commitBytes"] = m->commitBytes;
  j["freeBytes"] = m->freeBytes;
  j["largestFreeBytes"] = m->largestFreeBytes;
  j["largestReservableBytes"] = m->largestReservableBytes;
  j["peakCommitBytes"] = m->peakCommitBytes;
  writeJSON(res, 200, j);
}

// "/api/state?since=V": only what changed since the version V a reply
// handed out (0 for none), tagged with the version it brings the page to.
void handleStateSince(AppState& s, const httplib::Request& req, httplib::Response& res) {
  const std::string v = req.get_param_value("since");
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
    return writeError(res, 400, Format("since: %q is not a state version", v));
  }
  const uint64_t since = std::stoull(v);
  AppState::StateDelta d = s.snapshotSince(since);
  const std::string tag = "\"v" + std::to_string(d.version) + "\"";
  res.set_header("ETag", tag);
  if (d.unchanged && req.get_header_value("If-None-Match") == tag) {
    res.status = 304;
    res.set_header("Cache-Control", "no-store");
    return;
  }
  writeJSONText(res, 200, std::move(d.text));
}

// A number parameter of at most max; fallback when absent, nullopt when
// it is not a number or too large.
std::optional<size_t> countParam(const httplib::Request& req, const char* name, size_t fallback,
                                 size_t max) {
  if (!req.has_param(name)) return fallback;
  const std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  size_t n = std::stoul(v);
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

// "/api/skipped?offset=N&limit=M": a page of the skipped notes, the state
// reply's first page being only the first of them.
void handleSkippedNotes(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto offset = countParam(req, "offset", 0, 100000000);
  if (!offset) return writeError(res, 400, "offset: not a number of notes");
  auto limit = countParam(req, "limit", AppState::kSkippedFirstPage, 5000);
  if (!limit) return writeError(res, 400, "limit: not a number from 0 to 5000");
  writeJSONText(res, 200, s.skippedPageText(*offset, *limit));
}

void handleState(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (req.has_param("since")) return handleStateSince(s, req, res);
  auto etagOf = [](uint64_t h) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
    return std::string(buf);
  };
  // An unchanged state is answered from its fingerprint alone.
  if (req.has_header("If-None-Match")) {
    std::string tag = etagOf(s.snapshotFingerprint());
    if (req.get_header_value("If-None-Match") == tag) {
      res.status = 304;
      res.set_header("Cache-Control", "no-store");
      res.set_header("ETag", tag);
      return;
    }
  }
  uint64_t fingerprint = 0;
  std::string text = s.snapshotTextAndFingerprint(&fingerprint);
  res.set_header("ETag", etagOf(fingerprint));
  writeJSONText(res, 200, std::move(text));
}

void handleShutdown(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  s.addLog("info", "Shutting down Tarvo cleanly.");
  writeJSON(res, 200, Json{{"ok", true}});
  // The library sends the reply after this handler returns, so onShutdown must not wait for this
  // request to end.
  if (s.onShutdown) s.onShutdown();
}

std::map<std::string, Handler> Routes(AppState& s) {
  std::map<std::string, Handler> r;
  r["/api/ping"] = handlePing;
  r["/api/diag/memory"] = handleMemory;
  r["/api/state"] = [&s](const httplib::Request& req, httplib::Response& res) {
    handleState(s, req, res);
  };
  auto bind = [&s](void (*fn)(AppState&, const httplib::Request&, httplib::Response&)) {
    return [&s, fn](const httplib::Request& req, httplib::Response& res) { fn(s, req, res); };
  };
  r["/api/skipped"] = bind(handleSkippedNotes);

  // Routes that change anything take POST only, so that a link or an image
  // on some page cannot act on them.
  auto change = [&](void (*fn)(AppState&, const httplib::Request&, httplib::Response&)) {
    return [&s, fn](const httplib::Request& req, httplib::Response& res) {
      if (requirePOST(req, res)) return;
      fn(s, req, res);
    };
  };
  r["/api/shutdown"] = change(handleShutdown);
  r["/api/config"] = change(handleConfig);
  r["/api/upload"] = [&s](const httplib::Request& req, httplib::Response& res) {
    handleUpload(s, req, res, nullptr);  // a request without a body
  };
  r["/api/clear"] = change(handleClear);
  r["/api/row/update"] = change(handleRowUpdate);
  r["/api/rows/select"] = change(handleRowsSelect);
  r["/api/sheet/override"] = change(handleSheetOverride);
  r["/api/audit/entries"] = bind(handleAuditEntries);
  r["/api/audit/csv"] = bind(handleAuditCSV);
  r["/api/datafolder/choose"] = change(handleDataFolderChoose);
  r["/api/sync/now"] = change(handleSyncNow);
  r["/api/as400/profiles"] = bind(handleAS400Profiles);
  r["/api/as400/connect"] = change(handleAS400Connect);
  r["/api/as400/disconnect"] = change(handleAS400Disconnect);
  r["/api/as400/signon"] = change(handleAS400SignOn);
  r["/api/as400/macro"] = change(handleAS400Macro);
  r["/api/terminal/input"] = change(handleTerminalInput);
  r["/api/pcomm/test"] = change(handlePCOMMTest);
  r["/api/pcomm/screen"] = bind(handlePCOMMScreen);
  r["/api/pcomm/sendkey"] = change(handlePCOMMSendKey);
  r["/api/run/start"] = change(handleRunStart);
  r["/api/run/pause"] = change(handleRunPause);
  r["/api/run/stop"] = change(handleRunStop);
  r["/api/holds"] = bind(handleHolds);
  r["/api/holds/close"] = change(handleHoldClose);
  r["/api/zimbra/login"] = change(handleZimbraLogin);
  r["/api/zimbra/search"] = change(handleZimbraSearch);
  r["/api/zimbra/pull"] = change(handleZimbraPull);
  r["/api/zimbra/logout"] = change(handleZimbraLogout);
  return r;
}

namespace {

std::optional<std::string> foreignRefusal(int port, const httplib::Request& req) {
  auto header = [&](const char* name) -> std::optional<std::string> {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
  };
  // The optionals keep the header values alive while crossSiteRefusal works on pointers to them,
  // and they keep a missing header apart from an empty one.
  auto host = header("Host");
  auto origin = header("Origin");
  auto site = header("Sec-Fetch-Site");
  return crossSiteRefusal(req.path, host ? &*host : nullptr, origin ? &*origin : nullptr,
                          site ? &*site : nullptr, port);
}

}  // namespace

bool refuseForeign(int port, const httplib::Request& req, httplib::Response& res) {
  auto why = foreignRefusal(port, req);
  if (!why) return false;
  writeError(res, 403, *why);
  return true;
}

void dispatch(const std::map<std::string, Handler>& routes, int port, const httplib::Request& req,
              httplib::Response& res) {
  // InstallRoutes has already applied this guard before the body; repeating it covers callers that
  // use dispatch directly.
  if (refuseForeign(port, req, res)) return;
  auto it = routes.find(req.path);
  if (it != routes.end()) {
    it->second(req, res);
    return;
  }
  // An unknown "/api/" path ends here too and gets the plain-text 404, not a JSON error.
  serveStatic(req, res);
}

namespace {

// Either header announces a body in HTTP/1.1, even "Content-Length: 0", so an empty POST with that
// header still takes the reader route.
bool hasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

std::string tooLargeMessage(size_t limit) {
  return Format("request body too large (limit %d bytes)", limit);
}

// A refusal that needs no byte of the body: a foreign request, or a declared
// length over the route's limit.
std::optional<std::pair<int, std::string>> refusalBeforeBody(int port,
                                                             const httplib::Request& req) {
  // The guard comes before the length, so a foreign request that is also too large gets 403 and
  // not 413.
  if (auto why = foreignRefusal(port, req)) return std::make_pair(403, *why);
  if (req.method == "POST" && req.has_header("Content-Length")) {
    // Only a declared length can be judged here. A chunked body has none and is counted while the
    // JSON route reads it.
    size_t limit = req.path == "/api/upload" ? kMaxUploadBody : kMaxJsonBody;
    if (req.get_header_value<uint64_t>("Content-Length") > limit) {
      return std::make_pair(413, tooLargeMessage(limit));
    }
  }
  return std::nullopt;
}

}  // namespace

void InstallRoutes(httplib::Server& server, AppState& s, int port) {
  // The table is shared because the library keeps copies of the handler; it lives as long as the
  // last of them.
  auto routes = std::make_shared<std::map<std::string, Handler>>(Routes(s));
  auto handler = [routes, port](const httplib::Request& req, httplib::Response& res) {
    dispatch(*routes, port, req, res);
  };
  // A client that asks before sending a body learns of a refusal first.
  server.set_expect_100_continue_handler(
      [port](const httplib::Request& req, httplib::Response& res) {
        // Returning 100 makes the library invite the body. Another status makes the reply written
        // here the final one.
        auto why = refusalBeforeBody(port, req);
        if (!why) return 100;
        writeError(res, why->first, why->second);
        return why->first;
      });
  // Everything is decided here before a body is read; only POST bodies are
  // read at all (every route that takes one is POST only), the rest is left
  // unread and the connection closed after the reply.
  server.set_pre_routing_handler(
      [handler, port](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        // Repeated because a client that sends no Expect header does not pass through the handler
        // above.
        if (auto why = refusalBeforeBody(port, req)) {
          writeError(res, why->first, why->second);
          return R::Handled;
        }
        if (!hasBody(req) || req.method != "POST") {
          handler(req, res);
          return R::Handled;
        }
        // The library hands out multipart content through per-part callbacks, which the JSON route
        // below does not supply.
        if (req.path != "/api/upload" && req.is_multipart_form_data()) {
          writeError(res, 400, "request body must be JSON, not multipart form data");
          return R::Handled;
        }
        // Unhandled lets the library go on to match the two Post routes below, which read the
        // body.
        return R::Unhandled;
      });
  // Uploads stream their parts instead of arriving whole in memory.
  server.Post("/api/upload",
              [&s](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { handleUpload(s, req, res, &reader); });
  // JSON bodies: cut off as soon as they pass the limit, chunked or not.
  server.Post("(.*)", [handler](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    // This pattern matches any path and is registered after the upload route. The library takes
    // the first match, so uploads do not end up in this buffer.
    std::string body;
    bool tooLarge = false;
    bool ok = reader([&](const char* data, size_t len) {
      // body never grows past the limit, so the subtraction cannot wrap. With 1048000 bytes held,
      // 576 more still fit and 577 stop the read.
      if (len > kMaxJsonBody - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    // Tested before ok, because stopping the reader makes it return false as well; the other order
    // would answer 400.
    if (tooLarge) return writeError(res, 413, tooLargeMessage(kMaxJsonBody));
    if (!ok) return writeError(res, 400, "failed reading request body");
    // Handlers expect the text in req.body, but req is const and the reader has consumed the body,
    // so a copy carries it.
    httplib::Request withBody = req;
    withBody.body = std::move(body);
    handler(withBody, res);
  });
  // The library's own cap lies 1 MiB above the upload limit, which leaves room for the checks
  // above to answer first with their own message.
  server.set_payload_max_length(kMaxUploadBody + (1u << 20));
}

}  // namespace tarvo
