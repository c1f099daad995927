// Mail intake endpoints. Network work and workbook reading run with the state
// lock released; the lock is taken only to read and to install state.
#include "app/mail_endpoints.h"

#include <map>
#include <set>

#include "app/endpoints.h"
#include "app/request_body.h"
#include "app/router.h"
#include "base/text.h"
#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"

namespace tarvo {
namespace {

constexpr char kRunActive[] = "Stop active run before pulling workbooks";
constexpr char kSignInFirst[] = "Sign in to Zimbra first";
const std::vector<ZimbraMessage> kNoMessages;

struct pullTarget {
  std::string msgID, part, fileName;  // fileName: the name it is loaded under
  int64_t size = 0;                   // as the listing gives it; 0 when unknown
};

// Counts attachments, not distinct names: the same file name in two messages counts as 2.
int attachmentCount(const std::vector<ZimbraMessage>& msgs) {
  int n = 0;
  for (const auto& m : msgs) n += static_cast<int>(m.Attachments.size());
  return n;
}

// A missing, non-string or blank query gives the fallback. For example "  " trims to nothing, so a
// search with it repeats the previous query.
std::string queryOr(const Json& body, const std::string& fallback) {
  auto it = body.find("query");
  std::string q = it != body.end() && it->is_string() ? TrimSpaceCopy(it->get<std::string>()) : "";
  return q.empty() ? fallback : q;
}

// Every attachment not loaded, not yet worked and not failed before, each
// load name once (the newest message's).
std::vector<pullTarget> newTargets(const std::vector<ZimbraMessage>& msgs) {
  std::vector<pullTarget> out;
  std::set<std::string> seen;
  for (const auto& m : msgs) {
    for (const auto& a : m.Attachments) {
      if (a.Loaded || a.UpdatedCount != 0 || !a.Error.empty() || !seen.insert(a.LoadName).second) {
        continue;
      }
      out.push_back({a.MsgID, a.Part, a.LoadName, a.Size});
    }
  }
  return out;
}

// The items asked for by name; one that the listing shows is loaded under
// its load name.
std::vector<pullTarget> itemTargets(const Json& body, const std::vector<ZimbraMessage>& msgs) {
  std::vector<pullTarget> out;
  auto it = body.find("items");
  if (it == body.end() || !it->is_array()) return out;
  auto text = [](const Json& item, const char* key) {
    auto m = item.find(key);
    return m != item.end() && m->is_string() ? m->get<std::string>() : std::string();
  };
  for (const Json& item : *it) {
    if (!item.is_object()) continue;
    pullTarget t{text(item, "msgId"), text(item, "part"), text(item, "fileName")};
    if (t.msgID.empty() || t.part.empty() || t.fileName.empty()) continue;
    for (const auto& m : msgs) {
      for (const auto& a : m.Attachments) {
        if (a.MsgID == t.msgID && a.Part == t.part) {
          t.fileName = a.LoadName;
          t.size = a.Size;
        }
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

namespace {

// The snapshot, with the warning of a save that failed on the way.
std::string withWarning(AppState& s, const SettingsChange& c) {
  if (c.warning.empty()) return s.snapshotText();
  return s.snapshotText(Json{{"warnings", Json::array({c.warning})}});
}

}  // namespace

void handleZimbraLogin(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  std::string url = typedMember<std::string>(*j, "url", &bad).value_or("");
  std::string user = typedMember<std::string>(*j, "username", &bad).value_or("");
  std::string password = typedMember<std::string>(*j, "password", &bad).value_or("");
  // Certificates are verified unless the operator asks otherwise.
  bool insecure = typedMember<bool>(*j, "insecureTLS", &bad).value_or(false);
  if (!bad.ok()) return writeError(res, 400, bad.message());
  std::string query = queryOr(*j, kZimbraDefaultQuery);

  const RunConfig config = s.settings.Get();
  std::string configured = nonEmpty(config.ZimbraURL, Deployment().ZimbraURL);
  std::string caFile = config.CAFile;
  std::shared_ptr<ZimbraClient> client = NewZimbraClient(url, insecure, configured);
  client->CAFile = caFile;
  if (Status st = client->Login(user, password); !st.ok()) {
    s.addLog("err", "Zimbra login failed: %v", st);
    return writeError(res, 401, st.message());
  }
  auto found = client->SearchWorkbooks(query, kZimbraSearchLimit);
  std::vector<ZimbraMessage> msgs;
  if (found.ok()) {
    msgs = std::move(*found);
  } else {
    s.addLog("warn", "Zimbra signed in as %s, search warning: %v", client->Username,
             found.status());
  }
  // The server and the query are kept for the next sign-in; that save is not
  // what the operator asked for, so a failure only warns.
  SettingsChangeOptions o;
  o.asked = false;
  SettingsChange c = s.changeSettings(
      [&](RunConfig* next) {
        next->ZimbraURL = client->BaseURL;
        next->ZimbraQuery = query;
        return Status::OK();
      },
      o,
      [&](const SettingsChange&) {
        s.mu.AssertHeld();
        int count = static_cast<int>(msgs.size());
        int atts = attachmentCount(msgs);
        s.mail.SignedIn(client, query, std::move(msgs));
        std::string typed = TrimSpaceCopy(user);
        // The mailbox names the operator only while no AS/400 user is signed on.
        if (!typed.empty() && s.as400User.empty()) s.currentOperator = typed;
        s.addLog("ok",
                 "Connected to Zimbra (%s) as %s -> found %d email(s) with %d .xlsx workbook(s)",
                 client->BaseURL, client->Username, count, atts);
      });
  writeJSONText(res, 200, withWarning(s, c));
}

void handleZimbraSearch(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;  // it saves the query in the settings
  auto j = decodeObjectBody(req.body);
  Json body = j.ok() ? *j : Json::object();
  std::shared_ptr<ZimbraClient> client = s.mail.SignedInClient();
  std::string query = queryOr(body, s.mail.Query());
  if (!client) return writeError(res, 400, kSignInFirst);
  auto found = client->SearchWorkbooks(query, kZimbraSearchLimit);
  if (!found.ok()) {
    s.addLog("err", "Zimbra search failed: %v", found.status());
    return writeError(res, 400, found.message());
  }
  SettingsChangeOptions o;
  o.asked = false;
  SettingsChange c = s.changeSettings(
      [&query](RunConfig* next) {
        next->ZimbraQuery = query;
        return Status::OK();
      },
      o,
      [&](const SettingsChange&) {
        int count = static_cast<int>(found->size());
        int atts = attachmentCount(*found);
        s.mail.Listed(query, std::move(*found));
        s.addLog("info", "Zimbra refresh (%q) -> %d email(s), %d .xlsx workbook(s)", query, count,
                 atts);
      });
  writeJSONText(res, 200, withWarning(s, c));
}

void handleZimbraPull(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  auto all = j->find("allNew");
  bool allNew = all != j->end() && all->is_boolean() && all->get<bool>();
  if (s.runner->Running()) return writeError(res, 409, kRunActive);
  std::shared_ptr<ZimbraClient> client = s.mail.SignedInClient();
  if (!client) return writeError(res, 400, kSignInFirst);
  std::optional<std::vector<ZimbraMessage>> listed = s.mail.Messages(s.mailMarks());
  const std::vector<ZimbraMessage>& msgs = listed ? *listed : kNoMessages;
  std::vector<pullTarget> targets = allNew ? newTargets(msgs) : itemTargets(*j, msgs);
  if (targets.empty()) return writeError(res, 400, "No new .xlsx attachments to pull");

  std::vector<XlsxWorkbook> pulled;
  std::vector<std::string> warnings;
  std::vector<std::string> readPast;  // the pulled workbooks' own warnings
  std::map<AttachmentKey, std::string> failed;
  std::set<AttachmentKey> succeeded;
  for (const pullTarget& t : targets) {
    auto fail = [&](const std::string& why) {
      warnings.push_back(t.fileName + ": " + why);
      failed[{t.msgID, t.part}] = why;
    };
    if (t.size > static_cast<int64_t>(kZimbraDownloadLimit)) {
      fail(TooLargeAttachmentText(t.size));
      continue;
    }
    auto bytes = client->DownloadAttachment(t.msgID, t.part);
    if (!bytes.ok()) {
      fail(bytes.message());
      continue;
    }
    auto wb = ParseXlsxBytes(*bytes, t.fileName);
    if (!wb.ok()) {
      fail(wb.message());
      continue;
    }
    for (const std::string& w : wb->Warnings) {
      warnings.push_back(t.fileName + ": " + w);
      readPast.push_back(warnings.back());
    }
    succeeded.insert({t.msgID, t.part});
    pulled.push_back(std::move(*wb));
  }
  // A failed attachment stays failed until it is pulled by name.
  s.mail.Pulled(failed, succeeded);
  if (pulled.empty()) {
    std::string joined;
    for (const auto& w : warnings) joined += (joined.empty() ? "" : "; ") + w;
    return writeError(res, 400, joined);
  }
  // As with an upload: the month the pulled workbooks name becomes the
  // settings month unless the queue holds another, and a failure to save it
  // only warns.
  const int count = static_cast<int>(pulled.size());
  std::string twoMonths;
  SettingsChangeOptions o;
  o.refuseWhileRunning = kRunActive;
  o.asked = false;
  SettingsChange c = s.changeSettings(
      [&](RunConfig* next) {
        std::string month = s.queue.MonthForLoad(pulled, next->Month, &twoMonths);
        if (!month.empty()) next->Month = month;
        return Status::OK();
      },
      o,
      [&](const SettingsChange&) {
        s.mu.AssertHeld();
        if (!twoMonths.empty()) {
          s.addLog("warn", "%s", twoMonths);
          warnings.push_back(twoMonths);
        }
        for (std::string& w : s.installWorkbooksLocked(std::move(pulled))) {
          warnings.push_back(std::move(w));
        }
        s.addLog("ok", "Pulled %d workbook(s) from Zimbra -> %d actionable rows, %d skipped notes",
                 count, s.queue.RowCount(), s.queue.SkippedCount());
        for (const std::string& w : readPast) s.addLog("warn", "%s", w);
      });
  if (!c.ok()) return writeSettingsRefusal(res, c);
  if (!c.warning.empty()) warnings.push_back(c.warning);
  writeJSONText(res, 200,
                warnings.empty() ? s.snapshotText() : s.snapshotText(Json{{"warnings", warnings}}));
}

void handleZimbraLogout(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  s.mail.SignOut();
  s.addLog("info", "Signed out of Zimbra session.");
  writeJSONText(res, 200, s.snapshotText());
}

}  // namespace tarvo
