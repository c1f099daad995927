// The central record, its operator log and the state snapshot.
#include "app/app_state.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "app/hold_endpoints.h"
#include "app/router.h"
#include "app/run_endpoints.h"
#include "app/sync_endpoints.h"
#include "app/version.h"
#include "base/text.h"
#include "ingest/work_rows.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "records/modes.h"
#include "sync/meter_claims.h"
#include "sync/sync_manager.h"
#include "sync/sync_status.h"

namespace tarvo {

// Ties the settings, work queue, audit trail, in-flight log, terminal session, batch runner and
// sync manager into one state, and renders that state as JSON. NewAppState opens the stores,
// builds the runner on them and starts the sync manager last. The factories give the components
// callbacks into the state, which look up the settings and the sync manager when they run, not
// when they are made. Settings changes are saved, then put in force, then passed to the session
// and the sync manager. Snapshots start from one skeleton built under mu; the queue's lists are
// added as a tree, text, fingerprint or delta.
DriverSelection SelectionFromConfig(const RunConfig& c) {
  DriverSelection sel;
  sel.DriverMode = c.DriverMode;
  sel.Session = c.Session;
  sel.TN5250Host = c.TN5250Host;
  sel.TN5250Port = c.TN5250Port;
  sel.TN5250TLS = c.TN5250TLS;
  sel.TN5250InsecureTLS = c.TN5250InsecureTLS;
  sel.TN5250DeviceName = c.TN5250DeviceName;
  sel.CAFile = c.CAFile;
  return sel;
}

// The callbacks capture this, so the state must outlive the session. Selection and wait timeout
// are read from the settings at each call, so a changed setting counts without building the
// session again.
std::unique_ptr<TerminalSession> AppState::newTerminalSession(TerminalSession::Connector connect) {
  TerminalSession::Options o;
  o.clock = clock;
  o.connect = std::move(connect);
  o.selection = [this] { return SelectionFromConfig(settings.Get()); };
  o.waitTimeoutMs = [this] { return settings.Get().WaitTimeoutMs; };
  o.log = [this](const std::string& level, const std::string& message) { log.Add(level, message); };
  o.onView = [this](const SessionView& v) {
    if (auto ev = confirmWatch.OnScreen(v.parsed, v.screen.KeyboardLocked)) {
      closeWatchedHold(*this, *ev);
    }
  };
  o.onKeys = [this](const std::string& keys) { confirmWatch.OnKeys(keys); };
  // A row's own reads matter only while a filled row is watched: an Enter
  // pressed in the emulator's window shows first to the next row's read.
  o.onDriverRead = [this](const ScreenSnapshot& screen) {
    // Tested before the screen is parsed, so that a run's many reads cost no parsing while no row
    // is watched.
    if (!confirmWatch.Watched()) return;
    if (auto ev = confirmWatch.OnScreen(ParseQR417KScreen(screen), screen.KeyboardLocked)) {
      closeWatchedHold(*this, *ev);
    }
  };
  return std::make_unique<TerminalSession>(std::move(o));
}

namespace {

// The runner's claims through the state's sync manager, made as this
// machine.
class SyncClaimGate : public MeterClaimGate {
 public:
  // Keeps the state rather than its sync manager: the gate is made by a member initialiser, before
  // any manager exists, so each call has to look sync up afresh.
  explicit SyncClaimGate(AppState& s) : s_(s) {}

  MeterClaimCheck Claim(const std::string& meterKey, const std::string& operatorName,
                        const std::string& runId, int64_t ttlMs) override {
    MeterClaimCheck c;
    // With no manager or no audit trail there is nobody to ask, and the claim counts as granted;
    // refusing here would stop every keyed row of a state without sync.
    if (!s_.sync || !s_.audit) {
      c.kind = MeterClaimCheck::Kind::kGranted;
      return c;
    }
    auto answer = s_.sync->ClaimMeter(
        ClaimRequest{meterKey, s_.audit->MachineName(), operatorName, runId, ttlMs});
    // No answer is reported apart from a refusal: the runner gets kUnreachable with the reason,
    // and the holder fields stay at their defaults.
    if (!answer.ok()) {
      c.kind = MeterClaimCheck::Kind::kUnreachable;
      c.reason = answer.message();
      return c;
    }
    // The order decides: granted wins whatever expired says. Granted false with expired true gives
    // kStale; both false gives kHeldElsewhere.
    c.kind = answer->granted   ? MeterClaimCheck::Kind::kGranted
             : answer->expired ? MeterClaimCheck::Kind::kStale
                               : MeterClaimCheck::Kind::kHeldElsewhere;
    c.machine = answer->holder.machine;
    c.operatorName = answer->holder.operatorName;
    c.sinceMs = answer->holder.sinceMs;
    c.withPeers = answer->withPeers;
    return c;
  }

  // For a shared meter the exchange comes first, and when it fails the claim is kept and the error
  // returned. Releasing before the exchange would let another station claim the meter while its
  // record is still unknown there.
  Status Release(const std::string& meterKey, bool shared) override {
    if (!s_.sync || !s_.audit) return Status::OK();
    if (shared) {
      if (Status st = s_.sync->SyncNow(); !st.ok()) {
        return Errorf("its record is not shared yet: %v", st);
      }
    }
    return s_.sync->ReleaseMeter(meterKey, s_.audit->MachineName());
  }

 private:
  AppState& s_;
};

}  // namespace

std::unique_ptr<MeterClaimGate> AppState::newClaimGate() {
  return std::make_unique<SyncClaimGate>(*this);
}

// The runner gets raw pointers to the session, audit trail, in-flight log and claim gate as they
// are at this moment. A runner made before one of them is replaced would go on using the old
// object, or null, so it must be built again after such a change.
std::unique_ptr<BatchRunner> AppState::newBatchRunner() {
  BatchRunner::Options o;
  o.clock = clock;
  o.session = session.get();
  o.audit = audit.get();
  o.inflight = inflight.get();
  o.confirm = &confirmWatch;
  o.claims = claimGate.get();
  // Without a sync manager the exchange counts as done, so a purely local run is not held up by
  // it.
  o.exchangeBeforeRun = [this] { return sync ? sync->SyncNow() : Status::OK(); };
  // The mode is read when the exchange happens, so the error names the channel in use then, even
  // if the settings changed after the runner was built.
  o.exchangeAfterClaim = [this] {
    if (!sync) return Status::OK();
    const bool folder = ParseSyncMode(settings.Get().SyncMode) == SyncMode::kFolder;
    return sync->SyncNow().Wrap(folder ? "shared folder" : "sync service");
  };
  // Tests press Escape for a run by creating this file: the key itself is
  // only read on Windows.
  if (auto f = platform::GetEnv("TARVO_TEST_ESC_FILE"); f && !TrimSpace(*f).empty()) {
    o.escDown = [path = TrimSpaceCopy(*f)] { return platform::FileExists(path); };
  }
  o.log = [this](const std::string& level, const std::string& message) { log.Add(level, message); };
  o.rowAt = [this](size_t pos) { return queue.RowAt(pos); };
  o.recordRow = [this](size_t pos, const RowResult& result) { queue.Record(pos, result); };
  o.queueEntry = [this](const AuditEntry& e) {
    if (sync) sync->QueueEntry(e);
  };
  // Takes mu, which comes before the runner's own lock in the lock order, so the runner must call
  // this with its lock released. The text set here turns the snapshot's "auditWritable" false.
  o.auditFailed = [this](const Status& why) {
    MutexLock lock(mu);
    trailWriteError = Format("audit trail not writable: %v", why);
  };
  o.queueRun = [this](const BatchRun& r) {
    if (sync) sync->QueueRun(r);
  };
  return std::make_unique<BatchRunner>(std::move(o));
}

namespace {

bool driverSettingsChanged(const RunConfig& a, const RunConfig& b) {
  return a.DriverMode != b.DriverMode || a.Session != b.Session || a.TN5250Host != b.TN5250Host ||
         a.TN5250Port != b.TN5250Port || a.TN5250TLS != b.TN5250TLS;
}

// Takes the change by value and hands it back marked, so a refusal still carries what was gathered
// so far: before in each case, but after only for kNotSaved, since the other two refusals come
// before it is filled.
SettingsChange refused(SettingsChange c, SettingsRefusal why, std::string error) {
  c.refused = why;
  c.error = std::move(error);
  return c;
}

}  // namespace

// Works in two stages. Under settingsChangeMu the edit is tried on a copy, normalised, saved and
// put in force; with that lock released, the session and the sync manager are told by comparing
// before and after. A refusal returns from the first stage, so neither of them hears of it.
SettingsChange AppState::changeSettings(
    const std::function<Status(RunConfig*)>& edit, const SettingsChangeOptions& options,
    const std::function<void(const SettingsChange&)>& appliedLocked) {
  SettingsChange c;
  {
    MutexLock change(settingsChangeMu);
    c.before = settings.Get();
    // Asked with settingsChangeMu held, which a run's start also takes, so the answer stays true
    // until the change is in force.
    if (!options.refuseWhileRunning.empty() && runner->Running()) {
      return refused(std::move(c), SettingsRefusal::kRunActive, options.refuseWhileRunning);
    }
    RunConfig next = c.before;
    if (edit) {
      // The edit sees only the copy, so one that fails halfway leaves the settings in force
      // untouched.
      if (Status st = edit(&next); !st.ok()) {
        return refused(std::move(c), SettingsRefusal::kInvalid, st.message());
      }
    }
    // Normalised before the comparison, so an edit whose result normalises back to the present
    // settings counts as no change and writes nothing.
    c.after = sanitizeConfigForDisk(std::move(next));
    if (c.after != c.before) {
      auto bytes = Settings::Encode(c.after);
      // Settings that cannot be encoded take the same path as a failed write, and nothing is
      // written for them.
      Status saved = bytes.ok() ? settings.Write(*bytes) : bytes.status();
      if (!saved.ok()) {
        std::string why = "Settings not saved: " + saved.message();
        // If the change was asked for, a full disk, say, refuses it and the old settings stay in
        // force. Otherwise the new ones go in force for this process only, with a warning in the
        // log and in the result.
        if (options.asked) {
          addLog("err", "%s", why);
          return refused(std::move(c), SettingsRefusal::kNotSaved, why);
        }
        addLog("warn", "%s", why);
        c.warning = std::move(why);
      }
      settings.Set(c.after);
    }
    // Runs even when nothing changed, as long as the change was not refused. settingsChangeMu is
    // still held here, so the callback must not call changeSettings again.
    if (appliedLocked) {
      MutexLock lock(mu);
      appliedLocked(c);
    }
  }
  // Done after both locks are released: the session may have to be waited for, and its lease comes
  // before mu in the lock order. The last view is blanked as well, or the snapshot would go on
  // showing the former host's screen beside a closed connection.
  if (driverSettingsChanged(c.after, c.before) && !session->DriverName().empty()) {
    session->Disconnect();
    session->SetLastView(SessionView{});
  }
  if (sync && syncSettingsChanged(c.after, c.before)) {
    if (options.exchangeFollows) {
      sync->SetConfig(syncSettingsFrom(c.after));
    } else {
      sync->UpdateConfig(syncSettingsFrom(c.after));
    }
  }
  return c;
}

std::string nonEmpty(std::string_view value, std::string_view fallback) {
  return NonEmpty(value, fallback);
}

// USERNAME is tried before USER, and a variable holding only blanks counts as unset, so the result
// is never empty.
std::string resolveDefaultOperator() {
  for (const char* name : {"USERNAME", "USER"}) {
    auto v = platform::GetEnv(name);
    if (v && !TrimSpace(*v).empty()) return TrimSpaceCopy(*v);
  }
  return "operator";
}

// The audit store is created under this name and the claim gate takes it back from the store, so
// records and meter claims name the same machine.
std::string resolveMachineName() {
  // Tests start several stations on one computer, each under its own name.
  if (auto v = platform::GetEnv("TARVO_TEST_MACHINE_NAME"); v && !TrimSpace(*v).empty()) {
    return TrimSpaceCopy(*v);
  }
  auto h = platform::HostName();
  std::string name = h ? TrimSpaceCopy(*h) : std::string();
  return name.empty() ? "WORKSTATION" : name;
}

namespace {

// Why the folder open is the one it is, when anything but the program's own
// folder would be the plain guess.
void logDataFolderAtStart(AppState& s, const DataFolderPlan& plan) {
  auto exe = platform::ExecutableDir();
  // Logged only if all three hold: the program's folder is known, it is not the one in use, and it
  // refuses files. A different folder alone is not reported here.
  if (exe && !platform::SameFile(*exe, plan.dir) && !platform::FolderTakesFiles(*exe)) {
    s.addLog("info",
             "Tarvo's folder %s takes no files: settings and the audit trail are kept in %s.", *exe,
             plan.dir);
  }
  // An open conflict hides an earlier choice: only one of the two lines is logged.
  if (plan.conflict) {
    s.addLog("err", "%s", DataFolderConflictNote(plan));
  } else if (plan.choice) {
    std::string aside;
    for (const std::string& d : plan.choice->setAside) aside += (aside.empty() ? "" : "; ") + d;
    s.addLog("info", "Audit trail kept in %s as chosen by %s on %s; set aside: %s.",
             plan.choice->folder, NonEmpty(plan.choice->operatorName, "operator"), plan.choice->at,
             aside);
  }
}

}  // namespace

// The order of steps matters. The data folder is set before the settings are loaded and the stores
// opened; the in-flight log needs the audit store's folder; the runner needs both stores; the sync
// manager starts last, when the state its tasks call back into is complete.
std::unique_ptr<AppState> NewAppState() {
  auto s = std::make_unique<AppState>();
  DataFolderPlan folders =
      PlanDataFolder(platform::DataDirCandidates(), platform::DefaultDataDir());
  const std::string dataDir = platform::AbsolutePath(folders.dir);
  platform::SetDataDir(dataDir);
  std::string settingsProblem;
  RunConfig config = LoadSavedConfig(&settingsProblem);
  s->audit = NewAuditStore(dataDir, resolveMachineName());
  std::vector<AS400Profile> profiles = DiscoverPCOMMProfiles();
  s->settings.Set(config);
  {
    MutexLock lock(s->mu);
    // When no profile is found the member stays unset, and the snapshot then says null rather than
    // an empty list.
    if (!profiles.empty()) s->profiles = std::move(profiles);
    s->currentOperator = resolveDefaultOperator();
  }
  s->mail.SetQuery(nonEmpty(config.ZimbraQuery, kZimbraDefaultQuery));
  s->addLog("info",
            "Tarvo v%s ready on %s. Connect to AS/400 (Direct 5250 or PCOMM), pull workbooks "
            "from Zimbra, or drop .xlsx files.",
            kAppVersion, s->audit->MachineName());
  s->addLog("info", "Settings file: %s; audit trail in %s.",
            platform::AbsolutePath(configFilePath()), s->audit->Dir());
  // Has to come before folders is moved into the notice further down.
  logDataFolderAtStart(*s, folders);
  if (!settingsProblem.empty()) s->addLog("err", "%s", settingsProblem);
  if (!config.UnreadableSyncKey.empty()) s->addLog("err", "%s", kUnreadableSyncKeyMessage);
  std::vector<TrailFileDamage> damage = s->audit->LoadDamage();
  for (const TrailFileDamage& d : damage) s->addLog("warn", "%s", DamagedRecordsNote(d));
  if (Status load = s->audit->LoadError(); !load.ok()) {
    s->addLog("err", kAuditUnreadLogFormat, load);
  }
  s->inflight = InFlightLog::Open(s->audit->Dir(), *s->clock);
  // Damaged in-flight lines may have held meters: confirmed like the trail's.
  if (TrailFileDamage d = s->inflight->Damage(); d.damaged > 0) damage.push_back(std::move(d));
  {
    MutexLock lock(s->mu);
    s->trailNotice = TrailLoadNotice(std::move(damage), s->audit->LoadError());
    s->dataFolder = DataFolderNotice(std::move(folders), platform::AbsolutePath(configFilePath()));
  }
  // The runner made by the member initialiser holds null for the audit trail and the in-flight
  // log, as neither existed then; this one replaces it before anything can start a run.
  s->runner = s->newBatchRunner();
  holdMetersOfUnreadStatuses(*s);
  reportHoldsAtStart(*s);
  if (Status st = checkTrailWritable(*s); !st.ok()) s->addLog("err", "%v", st);
  startSyncManager(*s);
  return s;
}

// Members are destroyed in reverse order of declaration, and sync is declared before the queue,
// log and mail, so left alone it would outlast them. The runner goes first because its callbacks
// use sync.
AppState::~AppState() {
  runner.reset();
  sync.reset();
}

RebuildNotes AppState::reparseLocked() {
  const std::string month = settings.Get().Month;
  const bool folder = ParseSyncMode(settings.Get().SyncMode) == SyncMode::kFolder;
  QueueRebuild rebuilt = queue.Rebuild(month, *clock, audit.get(), inflight.get(),
                                       folder ? "shared folder" : "sync service");
  // Without a month of its own the program takes the workbooks' for as long
  // as it runs; it is saved by the next settings change.
  if (month.empty() && !rebuilt.month.empty()) {
    // The month is tested again inside the edit: changeSettings puts settings in force without mu,
    // so one may have been set since it was read above, and that one must win.
    settings.EditInMemory([&](RunConfig& c) {
      if (c.Month.empty()) c.Month = rebuilt.month;
    });
  }
  for (const MonthFallback& f : rebuilt.fallbacks) log.Add("warn", MonthFallbackNote(f));
  return rebuilt.notes;
}

std::vector<std::string> AppState::installWorkbooksLocked(std::vector<XlsxWorkbook> incoming) {
  queue.Merge(std::move(incoming));
  std::vector<std::string> out = reparseLocked().Warnings();
  for (const std::string& w : out) log.Add("warn", w);
  return out;
}

// The names are passed in so that the snapshot can use those it read together with its file count.
// The counting callback captures this, so the marks must not outlive the state.
AttachmentMarks AppState::mailMarksOf(std::set<std::string> loaded) {
  AttachmentMarks marks;
  marks.loaded = std::move(loaded);
  marks.updatedCount = [this](const std::string& fileName) {
    return audit ? audit->FileUpdatedCount(fileName) : 0;
  };
  return marks;
}

AttachmentMarks AppState::mailMarks() { return mailMarksOf(queue.FileNames()); }

Json RunResultToJson(const RunStatus& r) {
  Json j = Json::object();
  j["ended"] = r.ended;
  j["errors"] = r.errors;
  j["rowId"] = r.haltRowID;
  j["skipped"] = r.skipped;
  j["text"] = r.endText;
  j["updated"] = r.updated;
  return j;
}

namespace {
template <typename T, typename F>
Json listOrNull(const std::optional<std::vector<T>>& list, F toJson) {
  // Null says the list was never set; an empty list gives [] instead.
  if (!list) return Json(nullptr);
  Json out = Json::array();
  for (const auto& item : *list) out.push_back(toJson(item));
  return out;
}
}  // namespace

// The snapshot with "rows", "skipped" and "sheets" left null: those are
// filled by the caller, as a tree or as text.
Json AppState::snapshotSkeletonLocked() {
  const RunConfig config = settings.Get();
  Json cfg = RunConfigToJson(config);
  cfg["syncKey"] = "";  // the shared key never leaves the process

  Json logList = Json::array();
  for (const auto& l : log.Lines()) logList.push_back(LogLineToJson(l));

  // The workbooks and overrides change only under mu: these stay as read
  // while the snapshot is written.
  struct QueueTop {
    size_t files = 0;
    Json overrides = Json::object();
    std::set<std::string> loaded;
  };
  // Copies what is needed and lets go of the queue's lock before the mail session is asked, since
  // that lock may not be held while the mail session's is taken.
  QueueTop qt = queue.Read([](const QueueContents& q, const QueueStamps&) {
    QueueTop t;
    t.files = q.workbooks.size();
    for (const auto& [key, ov] : q.overrides) t.overrides[key] = SheetOverrideToJson(ov);
    for (const auto& wb : q.workbooks) t.loaded.insert(wb.FileName);
    return t;
  });
  Json zimbraJson = mail.ToJson(mailMarksOf(std::move(qt.loaded)),
                                nonEmpty(config.ZimbraURL, Deployment().ZimbraURL));

  SyncStatus syncStatus = sync ? sync->Status() : SyncStatus{};
  SessionView view = session ? session->LastView() : SessionView{};
  // Copied once, so that activeRowId, the progress and runResult all describe the same moment of
  // the run.
  RunStatus run = runner ? runner->CurrentStatus() : RunStatus{};

  // Keys in ascending alphabetical order.
  Json j = Json::object();
  j["activeRowId"] = run.activeRowID;
  j["appName"] = kAppName;
  j["auditCount"] = audit ? audit->EntryCount() : 0;
  j["auditLoad"] = trailNotice.ToJson();
  j["auditPath"] = audit ? audit->Path() : std::string();
  j["auditWritable"] = trailWriteError.empty();
  j["auditWriteError"] = trailWriteError;
  j["config"] = std::move(cfg);
  j["dataFolder"] = dataFolder.ToJson();
  j["driverName"] = session ? session->DriverName() : std::string();
  j["fileCount"] = qt.files;
  j["holdCount"] = inflight ? inflight->OpenCount() : 0;
  j["logs"] = std::move(logList);
  j["machineName"] = audit ? audit->MachineName() : std::string();
  j["operator"] = currentOperator;
  j["overrides"] = std::move(qt.overrides);
  j["parsedScreen"] = QR417KScreenToJson(view.parsed);
  j["paused"] = run.paused;
  j["profiles"] = listOrNull(profiles, AS400ProfileToJson);
  j["progressDone"] = run.progressDone;
  j["progressTot"] = run.progressTot;
  j["rows"] = nullptr;
  j["runMode"] = run.mode ? std::string(RunModeText(*run.mode)) : std::string();
  j["runResult"] = RunResultToJson(run);
  j["running"] = run.running;
  Json runList = Json::array();
  if (audit) {
    for (const auto& r : audit->Runs()) runList.push_back(BatchRunToJson(r));
  }
  j["runs"] = std::move(runList);
  j["screen"] = ScreenSnapshotToJson(view.screen);
  j["sheets"] = nullptr;
  j["skipped"] = nullptr;
  j["sync"] = SyncStatusToJson(syncStatus);
  j["version"] = kAppVersion;
  j["zimbra"] = std::move(zimbraJson);
  return j;
}

// mu is held over both steps, so the file count and overrides of the skeleton belong to the same
// workbooks as the lists. Rows can still change in between, as they do not need mu.
Json AppState::snapshotResponse() {
  MutexLock lock(mu);
  Json j = snapshotSkeletonLocked();
  queue.Read([&j](const QueueContents& q, const QueueStamps&) {
    j["rows"] = listOrNull(q.rows, WorkRowToJson);
    j["sheets"] = listOrNull(q.sheets, SheetProfileToJson);
    j["skipped"] = listOrNull(q.skipped, SkippedNoteToJson);
  });
  return j;
}

namespace {

// Writes a list as JSON text one item at a time and counts its items into
// the fingerprint.
template <typename T>
void writeList(const std::optional<std::vector<T>>& list, void (*append)(JsonText*, const T&),
               void (*visit)(const T&, SnapshotFingerprint&), JsonText* text,
               SnapshotFingerprint* fp, size_t limit = SIZE_MAX) {
  // The size goes in before the items, with -1 for an unset list, so null and empty give different
  // input. It is the full size even when limit cuts the items short.
  if (fp) fp->AddNumber(list ? static_cast<int64_t>(list->size()) : -1);
  if (!list) {
    if (text) text->Raw("null");
    return;
  }
  if (text) text->Char('[');
  bool first = true;
  size_t n = 0;
  for (const T& item : *list) {
    // With limit 2 and three items, two are written and the third ends the loop, leaving no
    // trailing comma.
    if (n++ == limit) break;
    if (text) {
      if (!first) text->Char(',');
      append(text, item);
    }
    if (fp) visit(item, *fp);
    first = false;
  }
  if (text) text->Char(']');
}

void visitRow(const WorkRow& r, SnapshotFingerprint& fp) { VisitWorkRowMembers(r, fp); }
void visitSheet(const SheetProfile& p, SnapshotFingerprint& fp) { VisitSheetProfileMembers(p, fp); }
void visitSkipped(const SkippedNote& n, SnapshotFingerprint& fp) { VisitSkippedNoteMembers(n, fp); }

}  // namespace

// The queue's lists are still null in the result unless extra brings its own value for one of
// them.
Json AppState::snapshotTopLocked(const Json* extra, ExtraMembers where) {
  Json j = snapshotSkeletonLocked();
  if (!extra) return j;
  if (where == ExtraMembers::kSorted) return withKeys(j, *extra);
  for (const auto& [key, value] : extra->items()) j[key] = value;
  return j;
}

void AppState::writeSnapshot(const QueueContents& q, const Json& top, JsonText* text,
                             SnapshotFingerprint* fp, size_t skippedLimit) {
  if (text) text->Char('{');
  bool first = true;
  for (const auto& [key, value] : top.items()) {
    if (text) {
      if (!first) text->Char(',');
      text->String(key);
      text->Char(':');
    }
    if (fp) fp->AddText(key);
    first = false;
    // Only a null is filled from the queue. A reply whose extra members include a "rows" with a
    // value of its own gets that value written as it stands.
    if (key == "rows" && value.is_null()) {
      writeList(q.rows, AppendWorkRowJson, visitRow, text, fp);
    } else if (key == "sheets" && value.is_null()) {
      writeList(q.sheets, AppendSheetProfileJson, visitSheet, text, fp);
    } else if (key == "skipped" && value.is_null()) {
      writeList(q.skipped, AppendSkippedNoteJson, visitSkipped, text, fp, skippedLimit);
    } else {
      std::string member = DumpJson(value);
      if (text) text->Raw(member);
      if (fp) fp->AddText(member);
    }
  }
  if (text) text->Char('}');
}

std::string AppState::snapshotText() {
  return snapshotTextOf(nullptr, ExtraMembers::kSorted, nullptr);
}

std::string AppState::snapshotText(const Json& extra, ExtraMembers where) {
  return snapshotTextOf(&extra, where, nullptr);
}

std::string AppState::snapshotTextAndFingerprint(uint64_t* fingerprint) {
  return snapshotTextOf(nullptr, ExtraMembers::kSorted, fingerprint);
}

std::string AppState::snapshotTextOf(const Json* extra, ExtraMembers where, uint64_t* fingerprint) {
  // Room for about the last reply, so that the text is not copied as it
  // grows. It is made before the lock is taken: on a large queue, touching
  // fresh memory the first time costs about as much as writing the text.
  size_t last = lastSnapshotBytes.load();
  // For a last reply of 800000 bytes this reserves 800000 + 100000 + 16384 = 916384, an eighth of
  // growth and a fixed margin.
  JsonText text(last + last / 8 + 16384);
  MutexLock lock(mu);
  const Json top = snapshotTopLocked(extra, where);
  SnapshotFingerprint fp;
  queue.Read([&](const QueueContents& q, const QueueStamps&) {
    // The first reply has no earlier size to go by, so room is guessed at 384 bytes a row: 1000
    // rows reserve 384000.
    if (last == 0 && q.rows) text.Reserve(q.rows->size() * 384);
    writeSnapshot(q, top, &text, fingerprint ? &fp : nullptr);
  });
  if (fingerprint) *fingerprint = fp.Done();
  lastSnapshotBytes.store(text.size());
  return text.Take();
}

// Makes the same pass through writeSnapshot as the text does, with no text to write, so the same
// state gives the same value as snapshotTextAndFingerprint.
uint64_t AppState::snapshotFingerprint() {
  MutexLock lock(mu);
  const Json top = snapshotTopLocked(nullptr, ExtraMembers::kSorted);
  SnapshotFingerprint fp;
  queue.Read(
      [&](const QueueContents& q, const QueueStamps&) { writeSnapshot(q, top, nullptr, &fp); });
  return fp.Done();
}

std::string AppState::skippedPageText(size_t offset, size_t limit) {
  return queue.Read([&](const QueueContents& q, const QueueStamps& st) {
    JsonText text(limit * 256 + 128);
    const size_t count = q.skipped ? q.skipped->size() : 0;
    text.Raw(Format(R"({"count":%d,"notes":[)", count));
    // With offset 500, limit 200 and 650 notes, this writes notes 500 to 649. An offset at or past
    // the count gives an empty list. The queueGen in the reply lets the caller notice a rebuild
    // between two pages.
    for (size_t i = offset; i < count && i - offset < limit; ++i) {
      if (i > offset) text.Char(',');
      AppendSkippedNoteJson(&text, (*q.skipped)[i]);
    }
    text.Raw(Format(R"(],"offset":%d,"queueGen":%d})", offset, st.queueGen));
    return text.Take();
  });
}

AppState::StateDelta AppState::snapshotSince(uint64_t since) {
  size_t last = lastSnapshotBytes.load();
  MutexLock lock(mu);
  Json top = snapshotSkeletonLocked();
  std::vector<MemberText> members;
  std::vector<std::pair<std::string, uint64_t>> hashes;
  for (const auto& [key, value] : top.items()) {
    // The lists are not hashed: changed rows are found by their stamps, and sheets and skipped
    // notes are sent again only when queueGen shows a rebuild.
    if (key == "rows" || key == "sheets" || key == "skipped") continue;
    std::string text = DumpJson(value);
    uint64_t h = TextHash(text);
    hashes.emplace_back(key, h);
    members.push_back(MemberText{key, std::move(text), h});
  }
  // A queue set up by hand with other rows than stamped is taken as rebuilt.
  return queue.ReadStamped([&](const QueueContents& q, const QueueStamps& st) {
    // Tells the thread annotations, which do not see into the lambda, that mu is held as
    // deltaLocked requires.
    mu.AssertHeld();
    return deltaLocked(since, top, members, std::move(hashes), q, st, last);
  });
}

AppState::StateDelta AppState::deltaLocked(uint64_t since, const Json& top,
                                           const std::vector<MemberText>& members,
                                           std::vector<std::pair<std::string, uint64_t>> hashes,
                                           const QueueContents& q, const QueueStamps& st,
                                           size_t last) {
  const std::vector<uint64_t>& rowStamps = st.rowStamps;
  StateDelta out;
  const SnapshotVersion* base = versions.Find(since);
  // A delta needs a version still kept and the same queue generation: after a rebuild, row
  // positions no longer mean the same rows, so the whole snapshot is sent instead.
  if (base && base->queueGen == st.queueGen) {
    std::vector<size_t> changedRows;
    for (size_t i = 0; i < rowStamps.size(); ++i) {
      // With a base changeSeq of 40 and row stamps 12, 41 and 40, only the second row is sent.
      if (rowStamps[i] > base->changeSeq) changedRows.push_back(i);
    }
    std::vector<const MemberText*> changed;
    for (size_t i = 0; i < members.size(); ++i) {
      auto it = std::find_if(base->members.begin(), base->members.end(),
                             [&](const auto& m) { return m.first == members[i].key; });
      // A member the base version does not have counts as changed.
      if (it == base->members.end() || it->second != members[i].hash)
        changed.push_back(&members[i]);
    }
    // The caller keeps its version number, and no new version is registered for an idle poll.
    if (changedRows.empty() && changed.empty()) {
      out.unchanged = true;
      out.version = since;
      out.text = Format(R"({"delta":true,"rowCount":%d,"rowsChanged":[],"stateVersion":%d})",
                        rowStamps.size(), since);
      return out;
    }
    // All members' hashes are registered, not just the changed ones, so the next poll can be
    // compared in full. base points into versions and is not read after this call.
    out.version = versions.Register(st.queueGen, st.changeSeq, std::move(hashes));
    JsonText rowText(changedRows.size() * 384 + 16);
    rowText.Char('[');
    for (size_t i = 0; i < changedRows.size(); ++i) {
      if (i) rowText.Char(',');
      AppendWorkRowJson(&rowText, (*q.rows)[changedRows[i]]);
    }
    rowText.Char(']');
    // Members in name order, as in the whole snapshot.
    std::vector<std::pair<std::string_view, std::string>> parts;
    parts.emplace_back("delta", "true");
    parts.emplace_back("rowCount", std::to_string(rowStamps.size()));
    parts.emplace_back("rowsChanged", rowText.Take());
    parts.emplace_back("stateVersion", std::to_string(out.version));
    // The values are already JSON text and are written raw below. The keys are views of literals
    // or of members' strings, both of which outlive parts.
    for (const MemberText* m : changed) parts.emplace_back(m->key, m->text);
    std::sort(parts.begin(), parts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonText text(changedRows.size() * 384 + 4096);
    text.Char('{');
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) text.Char(',');
      text.String(parts[i].first);
      text.Char(':');
      text.Raw(parts[i].second);
    }
    text.Char('}');
    out.text = text.Take();
    return out;
  }
  out.version = versions.Register(st.queueGen, st.changeSeq, std::move(hashes));
  Json extra = Json::object();
  extra["delta"] = false;
  extra["queueGen"] = st.queueGen;
  extra["skippedCount"] = q.skipped ? q.skipped->size() : 0;
  // What the notes not sent were: per workbook, how many of each kind (a
  // note's text before its quoted cell).
  Json byFile = Json::object();
  if (q.skipped) {
    std::map<std::string, std::map<std::string, int>> counts;
    for (const SkippedNote& n : *q.skipped) {
      // A note "Bad value (X1)" is counted under "Bad value". Without " (" find gives npos and the
      // whole note is its own kind.
      ++counts[n.FileName][n.Note.substr(0, n.Note.find(" ("))];
    }
    for (const auto& [file, kinds] : counts) {
      Json k = Json::object();
      for (const auto& [kind, count] : kinds) k[kind] = count;
      byFile[file] = std::move(k);
    }
  }
  extra["skippedByFile"] = std::move(byFile);
  extra["stateVersion"] = out.version;
  JsonText text(last + last / 8 + 16384);
  // The notes stop at kSkippedFirstPage while skippedCount carries the full number, so the page
  // can tell how many are left to fetch through skippedPageText.
  writeSnapshot(q, withKeys(top, extra), &text, nullptr, kSkippedFirstPage);
  out.text = text.Take();
  return out;
}

}  // namespace tarvo
