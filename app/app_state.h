// The one central record of the running program, its operator log and the
// state snapshot that nearly every endpoint returns.
//
// Lock order, everywhere: a terminal session lease before AppState::mu;
// AppState::mu, then the work queue's lock, the mail session's or the batch
// runner's, then the sync manager's, then the audit store's and the
// in-flight log's, then the terminal session's small view lock. The work
// queue's lock is never held while another component's is taken, except the
// audit store's and the in-flight log's. AppState::mu is never held while
// waiting for the session, a host or a pause.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/data_folder.h"
#include "app/mail_session.h"
#include "app/operator_log.h"
#include "app/row_work.h"
#include "app/settings.h"
#include "app/snapshot_fingerprint.h"
#include "app/state_versions.h"
#include "app/trail_notice.h"
#include "app/work_queue.h"
#include "audit/audit_store.h"
#include "automation/batch_runner.h"
#include "automation/confirm_watch.h"
#include "automation/inflight_log.h"
#include "automation/qr417k_screen.h"
#include "automation/terminal_session.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ingest/xlsx_workbook.h"
#include "mail/zimbra_client.h"
#include "records/work_row.h"
#include "terminal/driver.h"
#include "terminal/profiles/pcomm_profiles.h"
#include "terminal/screen.h"
#include "terminal/select.h"

namespace httplib {
class Server;
}

namespace tarvo {

class SyncManager;

// The snapshot's "runResult": how the current or last run went and ended.
Json RunResultToJson(const RunStatus& r);

struct AppState {
  AppState() = default;
  // Stops the batch runner and the sync manager first: their tasks call
  // back into the state.
  ~AppState();

  // One settings change at a time, held across its save; a run's start
  // holds it too, so that no change lands between its choice of rows and
  // its plan.
  Mutex settingsChangeMu ACQUIRED_BEFORE(mu);
  Mutex mu;
  std::unique_ptr<AuditStore> audit;      // created once, never replaced
  std::unique_ptr<InFlightLog> inflight;  // beside the audit trail; none in bare test states
  std::shared_ptr<SyncManager> sync;      // created once with the state, never replaced
  // The workstation profiles (null in the snapshot until first found) and
  // the operator name: protected by mu.
  std::optional<std::vector<AS400Profile>> profiles GUARDED_BY(mu);
  // The operator of record: the AS/400 user signed on through the console
  // (as400User), else the mailbox user, else the machine's user.
  std::string currentOperator GUARDED_BY(mu);
  std::string as400User GUARDED_BY(mu);
  // The versions of the state handed out to polls.
  SnapshotVersions versions GUARDED_BY(mu);
  // What the start's load of the audit trail skipped, until acknowledged.
  TrailLoadNotice trailNotice GUARDED_BY(mu);
  // The folder of the settings and the trail, and the trails of other
  // folders that wait for the operator's choice.
  DataFolderNotice dataFolder GUARDED_BY(mu);
  // The store's peer check counts as last written to the log.
  PeerCheckCounts loggedPeerChecks GUARDED_BY(mu);
  // Why the last write check of the audit trail failed; empty when it worked.
  std::string trailWriteError GUARDED_BY(mu);

  // Components with locks of their own, taken after mu.
  // The work queue. Its workbooks and overrides change only with mu held
  // (the snapshot reads them apart from the rows); its rows also change
  // without mu, by edits and the batch runner's results.
  WorkQueue queue;
  Settings settings;  // changed only through changeSettings
  OperatorLog log{&clock};
  MailSession mail;

  // Read and set without mu.
  std::atomic<size_t> lastSnapshotBytes{0};  // size of the last state reply's text
  // Written once before serving starts, read-only afterwards.
  std::function<void()> onShutdown;
  Clock* clock = &Clock::Real();
  // The watch over a row left filled for the operator's Enter, told of the
  // session's screens and keys; its lock is a leaf.
  ConfirmWatch confirmWatch;
  // The terminal session: the connected driver, the last screen and its
  // recognised state. Created with the state and never replaced while
  // requests are served.
  std::unique_ptr<TerminalSession> session = newTerminalSession();
  // Claims each keyed meter through the sync manager in its present mode
  // (none in "local" mode and before the manager exists).
  std::unique_ptr<MeterClaimGate> claimGate = newClaimGate();
  // The batch runner, on the session, audit trail and in-flight log above;
  // built again whenever one of them is replaced. Its lock comes after mu.
  std::unique_ptr<BatchRunner> runner = newBatchRunner();

  // A session on clock whose log lines go to this state's log and whose
  // connects read the settings in force; tests pass a stand-in connect.
  std::unique_ptr<TerminalSession> newTerminalSession(TerminalSession::Connector connect = {});
  // A runner on this state's clock, session, audit trail and in-flight log
  // as they are now, whose rows are this state's queue and whose log lines,
  // results and records go to this state and its sync manager.
  std::unique_ptr<BatchRunner> newBatchRunner();
  std::unique_ptr<MeterClaimGate> newClaimGate();

  // One operator-log line; any thread, with or without mu.
  template <typename... Args>
  void addLog(const std::string& level, std::string_view fmt, const Args&... args) {
    log.Add(level, Format(fmt, args...));
  }

  // The one way to change the settings: edit (which may refuse with an
  // error: kInvalid) works on a copy of those in force; the result is
  // normalised, encoded and saved outside mu, and only then put in force;
  // appliedLocked (may be empty) then runs under mu, and afterwards the sync
  // manager and the terminal session are told of what changed. A change
  // that leaves the settings as they were saves nothing. A failed save is
  // logged; it refuses the change (kNotSaved) when options.asked, else the
  // change goes on and its warning says so.
  SettingsChange changeSettings(
      const std::function<Status(RunConfig*)>& edit, const SettingsChangeOptions& options,
      const std::function<void(const SettingsChange&)>& appliedLocked = {})
      EXCLUDES(settingsChangeMu, mu);

  // Takes mu itself: callers must not hold it.
  Json snapshotResponse() EXCLUDES(mu);
  // The same snapshot as JSON text (DumpJson of snapshotResponse), written
  // without building the queue's lists as a tree. Takes mu.
  std::string snapshotText() EXCLUDES(mu);
  // Where a reply's extra members go: among the snapshot's in name order
  // (as withKeys puts them), or after them in their own order, a member of
  // the snapshot's name replaced where it stands.
  enum class ExtraMembers { kSorted, kAtEnd };
  // The snapshot text with the members of extra (an object) added, as
  // DumpJson of the snapshot so extended. Takes mu.
  std::string snapshotText(const Json& extra, ExtraMembers where = ExtraMembers::kSorted)
      EXCLUDES(mu);
  // The snapshot text and, from the same moment, its fingerprint. Takes mu.
  std::string snapshotTextAndFingerprint(uint64_t* fingerprint) EXCLUDES(mu);
  // The fingerprint of snapshotText(), found without writing the queue's
  // lists. Takes mu.
  uint64_t snapshotFingerprint() EXCLUDES(mu);

  // The state as changed since the version since that a reply handed out
  // (0 for none). When since is not kept any more or the queue was rebuilt
  // since: the whole snapshot with "delta" false, its skipped notes cut to
  // the first kSkippedFirstPage, with "skippedCount", "skippedByFile" (the
  // count of each kind of note per workbook) and "queueGen".
  // Otherwise "delta" true with only the members whose text changed and,
  // for the queue, "rowCount" and the changed rows in "rowsChanged". Either
  // carries "stateVersion", the version it brings the page to. unchanged
  // is set, and no text written, when nothing changed since since. Takes mu.
  struct StateDelta {
    bool unchanged = false;
    uint64_t version = 0;
    std::string text;
  };
  static constexpr size_t kSkippedFirstPage = 500;
  StateDelta snapshotSince(uint64_t since) EXCLUDES(mu);
  // The skipped notes from offset, at most limit of them: "notes", and
  // "count" (of all), "offset" and "queueGen".
  std::string skippedPageText(size_t offset, size_t limit) EXCLUDES(mu);
  // Rebuilds the work queue from the loaded workbooks under the settings
  // month, keeps the operator's work on the rows found again and marks rows
  // the audit trail knows as done; what was kept, new and gone. Without a
  // month of its own the program takes the workbooks' for as long as it
  // runs. REQUIRES: mu held.
  RebuildNotes reparseLocked() REQUIRES(mu);
  // Merges incoming into the loaded workbooks and rebuilds the queue; the
  // rebuild's warnings, also logged. REQUIRES: mu held.
  std::vector<std::string> installWorkbooksLocked(std::vector<XlsxWorkbook> incoming) REQUIRES(mu);

  // How the mail session marks its listed attachments: loaded under the
  // names of the workbooks in the queue, with the meters of their file that
  // the audit trail counts as updated.
  AttachmentMarks mailMarks();

 private:
  Json snapshotSkeletonLocked() REQUIRES(mu);
  AttachmentMarks mailMarksOf(std::set<std::string> loaded);
  // The skeleton with the extra members, if any.
  Json snapshotTopLocked(const Json* extra, ExtraMembers where) REQUIRES(mu);
  // Writes the text of top into text, the queue's lists where its "rows",
  // "sheets" and "skipped" are null, and counts the same values into fp;
  // either may be null.
  static void writeSnapshot(const QueueContents& q, const Json& top, JsonText* text,
                            SnapshotFingerprint* fp, size_t skippedLimit = SIZE_MAX);
  std::string snapshotTextOf(const Json* extra, ExtraMembers where, uint64_t* fingerprint)
      EXCLUDES(mu);
  // A snapshot member's text and its hash.
  struct MemberText {
    std::string key, text;
    uint64_t hash;
  };
  // snapshotSince's reply from the skeleton top, its members and the queue.
  StateDelta deltaLocked(uint64_t since, const Json& top, const std::vector<MemberText>& members,
                         std::vector<std::pair<std::string, uint64_t>> hashes,
                         const QueueContents& q, const QueueStamps& st, size_t last) REQUIRES(mu);
};

// Builds the state: settings, audit trail, profiles, first log line. The
// audit files live beside the executable (or in the working folder).
std::unique_ptr<AppState> NewAppState();

std::string resolveDefaultOperator();
std::string resolveMachineName();
std::string nonEmpty(std::string_view value, std::string_view fallback);
// The settings that decide which terminal driver is connected.
DriverSelection SelectionFromConfig(const RunConfig& c);

}  // namespace tarvo
