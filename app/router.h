// The HTTP router: exact-path routes, the console's static files, the reply
// writer and the guard against requests from other sites.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "base/json.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace tarvo {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Writes value as JSON with a trailing newline, with the API reply headers.
void writeJSON(httplib::Response& res, int status, const Json& value);
// The same for a JSON text already encoded.
void writeJSONText(httplib::Response& res, int status, std::string text);
void writeError(httplib::Response& res, int status, const std::string& message);
// base with extra's members added (replacing same-named ones), every member
// in alphabetical order as the state replies keep them.
Json withKeys(const Json& base, const Json& extra);
// Refuses methods other than POST with 405 "POST required"; true when refused.
bool requirePOST(const httplib::Request& req, httplib::Response& res);

// Why a request must be refused as not coming from the console itself: its
// Host is not 127.0.0.1 or localhost with the console's port, or, for "/api/"
// paths other than "/api/ping", its Origin or Sec-Fetch-Site marks it as sent
// by another site. nullopt when it may pass.
std::optional<std::string> crossSiteRefusal(const std::string& path, const std::string* host,
                                            const std::string* origin, const std::string* fetchSite,
                                            int port);

// The route table for one state; paths match exactly.
std::map<std::string, Handler> Routes(AppState& s);

// Answers 403 and returns true when the request must be refused.
bool refuseForeign(int port, const httplib::Request& req, httplib::Response& res);

// Serves one request: the guard, then the route or the static files.
void dispatch(const std::map<std::string, Handler>& routes, int port, const httplib::Request& req,
              httplib::Response& res);

// "/api/state": the snapshot with its fingerprint as ETag; 304 without a
// body when If-None-Match names the current one.
void handleState(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleSkippedNotes(AppState& s, const httplib::Request& req, httplib::Response& res);

// Serves the routes of s on server: the guard, the method check and the
// length limits come before any body is read; JSON bodies are read up to
// kMaxJsonBody as they arrive (413 past it), uploads are streamed.
void InstallRoutes(httplib::Server& server, AppState& s, int port);

void handleShutdown(AppState& s, const httplib::Request& req, httplib::Response& res);

}  // namespace tarvo
