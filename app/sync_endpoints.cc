// Cross-machine sync as the application sees it.
#include "app/sync_endpoints.h"

#include "app/endpoints.h"
#include "app/request_body.h"
#include "app/router.h"
#include "base/mutex.h"
#include "base/text.h"

namespace tarvo {

SyncSettings syncSettingsFrom(const RunConfig& c) {
  SyncSettings s;
  s.Mode = ParseSyncMode(c.SyncMode);
  s.URL = c.SyncURL;
  s.Workspace = c.SyncWorkspace;
  s.Key = c.SyncKey;
  s.Folder = c.SyncFolder;
  s.CAFile = c.CAFile;
  // The manager is given a message in place of a key that could not be read, so it can tell this
  // from a key that was not set.
  if (!c.UnreadableSyncKey.empty()) s.KeyUnreadable = kUnreadableSyncKeyMessage;
  return s;
}

// Compares the seven fields that syncSettingsFrom reads; a field added there belongs here too. The
// mode is compared as text, before parsing.
bool syncSettingsChanged(const RunConfig& a, const RunConfig& b) {
  return a.SyncMode != b.SyncMode || a.SyncURL != b.SyncURL || a.SyncWorkspace != b.SyncWorkspace ||
         a.SyncKey != b.SyncKey || a.SyncFolder != b.SyncFolder || a.CAFile != b.CAFile ||
         a.UnreadableSyncKey != b.UnreadableSyncKey;
}

void onSyncMerged(AppState& s, int merged) {
  MutexLock lock(s.mu);
  // The mail listing's updated counts are read from the trail as shown.
  if (s.queue.HasWorkbooks() && !s.runner->Running()) s.reparseLocked();
  s.addLog("info", "Cross-machine database synced (+%d audit update(s) merged from peers).",
           merged);
  PeerCheckCounts checks = s.audit->PeerChecks();
  // The store's counts are running totals, so only the growth since the last notice is logged: 3
  // logged before and 5 now warns of 2, and no growth logs nothing.
  if (int64_t n = checks.keyMismatches - s.loggedPeerChecks.keyMismatches; n > 0) {
    s.addLog("warn",
             "Sync: %d peer record(s) carried a meter key or row key of another meter than "
             "their service, meter and month; counted for the meter their fields name.",
             n);
  }
  if (int64_t n = checks.idConflicts - s.loggedPeerChecks.idConflicts; n > 0) {
    s.addLog("warn", "Sync: %d peer record(s) carried the ID of another record; both are kept.", n);
  }
  // Kept only after both comparisons, and under the lock, so that no growth is lost or logged
  // twice.
  s.loggedPeerChecks = checks;
}

// The manager gets plain pointers to the audit store and the state, so s.audit must be set before
// this call.
void startSyncManager(AppState& s, SyncOptions options) {
  SyncSettings settings = syncSettingsFrom(sanitizeConfigForDisk(s.settings.Get()));
  AppState* state = &s;
  s.sync = NewSyncManager(
      s.audit.get(), settings, [state](int merged) { onSyncMerged(*state, merged); }, options);
  s.sync->Start();
}

void handleSyncNow(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (!s.sync) return writeError(res, 404, "sync is not available");
  if (req.method == "POST") {
    const std::string& body = req.body;  // at most kMaxJsonBody bytes
    if (!TrimSpace(body).empty()) {
      auto j = decodeBody(body);
      // The exchange below uses them; no second one is asked for. A body
      // that does not decode changes nothing and the exchange still runs;
      // settings that cannot be saved are refused and no exchange runs.
      SettingsChangeOptions o;
      o.exchangeFollows = true;
      SettingsChange c = s.changeSettings(
          [&j](RunConfig* next) -> Status {
            if (!j.ok()) return j.status();
            if (!j->is_object()) return Error("json: request body must be an object");
            return DecodeRunConfigJson(*j, next);
          },
          o);
      // Other refusals are not reported: ok and error in the reply speak of the exchange alone.
      if (c.refused == SettingsRefusal::kNotSaved) return writeSettingsRefusal(res, c);
    }
  }
  // The lock is not taken here, as the merge notice takes s.mu itself.
  Status st = s.sync->SyncNow();
  if (!st.ok()) {
    s.addLog("warn", "Cross-machine sync notice: %v", st.message());
  } else {
    // Read after the exchange, so the totals include what it brought in.
    SyncStatus status = s.sync->Status();
    s.addLog("ok", "Cross-machine database synced (%d entry/entries across %d machine(s)).",
             status.TotalEntries, static_cast<int>(status.Machines.size()));
  }
  // A failed exchange is still answered with status 200 and the full state; callers must look at
  // ok.
  Json extra = Json::object();
  extra["ok"] = st.ok();
  if (!st.ok()) extra["error"] = st.message();
  writeJSONText(res, 200, s.snapshotText(extra, AppState::ExtraMembers::kAtEnd));
}

}  // namespace tarvo
