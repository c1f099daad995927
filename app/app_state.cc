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
  explicit SyncClaimGate(AppState& s) : s_(s) {}

  MeterClaimCheck Claim(const std::string& meterKey, const std::string& operatorName,
                        const std::string& runId, int64_t ttlMs) override {
    MeterClaimCheck c;
    if (!s_.sync || !s_.audit) {
      c.kind = MeterClaimCheck::Kind::kGranted;
      return c;
    }
    auto answer = s_.sync->ClaimMeter(
        ClaimRequest{meterKey, s_.audit->MachineName(), operatorName, runId, ttlMs});
    if (!answer.ok()) {
      c.kind = MeterClaimCheck::Kind::kUnreachable;
      c.reason = answer.message();
      return c;
    }
    c.kind = answer->granted   ? MeterClaimCheck::Kind::kGranted
             : answer->expired ? MeterClaimCheck::Kind::kStale
                               : MeterClaimCheck::Kind::kHeldElsewhere;
    c.machine = answer->holder.machine;
    c.operatorName = answer->holder.operatorName;
    c.sinceMs = answer->holder.sinceMs;
    c.withPeers = answer->withPeers;
    return c;
  }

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

std::unique_ptr<BatchRunner> AppState::newBatchRunner() {
  BatchRunner::Options o;
  o.clock = clock;
  o.session = session.get();
  o.audit = audit.get();
  o.inflight = inflight.get();
  o.confirm = &confirmWatch;
  o.claims = claimGate.get();
  o.exchangeBeforeRun = [this] { return sync ? sync->SyncNow() : Status::OK(); };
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
  o.rowAt = [this](size_t pos) -> std::optional<WorkRow> {
    MutexLock lock(mu);
    if (!rows || pos >= rows->size()) return std::nullopt;
    return (*rows)[pos];
  };
  o.recordRow = [this](size_t pos, const RowResult& result) {
    MutexLock lock(mu);
    if (!rows || pos >= rows->size()) return;
    WorkRow& r = (*rows)[pos];
    r.Status = result.Status;
    r.Message = result.Message;
    if (result.unselect) r.Selected = false;
    rowChangedLocked(pos);
  };
  o.queueEntry = [this](const AuditEntry& e) {
    if (sync) sync->QueueEntry(e);
  };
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

SettingsChange refused(SettingsChange c, SettingsRefusal why, std::string error) {
  c.refused = why;
  c.error = std::move(error);
  return c;
}

}  // namespace

SettingsChange AppState::changeSettings(
    const std::function<Status(RunConfig*)>& edit, const SettingsChangeOptions& options,
    const std::function<void(const SettingsChange&)>& appliedLocked) {
  SettingsChange c;
  {
    MutexLock change(settingsChangeMu);
    c.before = settings.Get();
    if (!options.refuseWhileRunning.empty() && runner->Running()) {
      return refused(std::move(c), SettingsRefusal::kRunActive, options.refuseWhileRunning);
    }
    RunConfig next = c.before;
    if (edit) {
      if (Status st = edit(&next); !st.ok()) {
        return refused(std::move(c), SettingsRefusal::kInvalid, st.message());
      }
    }
    c.after = sanitizeConfigForDisk(std::move(next));
    if (c.after != c.before) {
      auto bytes = Settings::Encode(c.after);
      Status saved = bytes.ok() ? settings.Write(*bytes) : bytes.status();
      if (!saved.ok()) {
        std::string why = "Settings not saved: " + saved.message();
        if (options.asked) {
          addLog("err", "%s", why);
          return refused(std::move(c), SettingsRefusal::kNotSaved, why);
        }
        addLog("warn", "%s", why);
        c.warning = std::move(why);
      }
      settings.Set(c.after);
    }
    if (appliedLocked) {
      MutexLock lock(mu);
      appliedLocked(c);
    }
  }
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

std::string resolveDefaultOperator() {
  for (const char* name : {"USERNAME", "USER"}) {
    auto v = platform::GetEnv(name);
    if (v && !TrimSpace(*v).empty()) return TrimSpaceCopy(*v);
  }
  return "operator";
}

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

// The folder of the audit files, as a full path.
std::string auditDir() {
  std::string full = platform::AbsolutePath(platform::ResolveBesideExecutable(kAuditLogFileName));
  size_t slash = full.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? full.substr(0, 1) : full.substr(0, slash);
}

}  // namespace

std::unique_ptr<AppState> NewAppState() {
  auto s = std::make_unique<AppState>();
  std::string settingsProblem;
  RunConfig config = LoadSavedConfig(&settingsProblem);
  s->audit = NewAuditStore(auditDir(), resolveMachineName());
  std::vector<AS400Profile> profiles = DiscoverPCOMMProfiles();
  s->settings.Set(config);
  {
    MutexLock lock(s->mu);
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
  }
  s->runner = s->newBatchRunner();
  holdMetersOfUnreadStatuses(*s);
  reportHoldsAtStart(*s);
  if (Status st = checkTrailWritable(*s); !st.ok()) s->addLog("err", "%v", st);
  startSyncManager(*s);
  return s;
}

AppState::~AppState() {
  runner.reset();
  sync.reset();
}

RebuildNotes AppState::reparseLocked() {
  rowWork.BeforeRebuild(rows ? &*rows : nullptr);
  // The old queue goes first: a large workbook's rows are never held twice.
  rows.reset();
  skipped.reset();
  sheets.reset();
  const std::string month = settings.Get().Month;
  ParsedWorkbooks parsed = ParseWorkbooks(workbooks, overrides, month, *clock);
  // Without a month of its own the program takes the workbooks' for as long
  // as it runs; it is saved by the next settings change.
  if (month.empty() && !parsed.Month.empty()) {
    settings.EditInMemory([&](RunConfig& c) {
      if (c.Month.empty()) c.Month = parsed.Month;
    });
  }
  for (const MonthFallback& f : parsed.Fallbacks) log.Add("warn", MonthFallbackNote(f));
  RebuildNotes notes = rowWork.AfterRebuild(parsed.Rows);
  for (WorkRow& row : parsed.Rows) {
    auto done = audit->IsDone(row.Key, makeMeterKey(row.Service, row.Meter, row.Month));
    if (!done) continue;
    row.Status = RowStatus::kAlreadyDone;
    row.Selected = false;
    std::string message;
    if (audit->FromServiceAsOwn(*done)) {
      const bool folder = ParseSyncMode(settings.Get().SyncMode) == SyncMode::kFolder;
      message = Format("Updated on %s (from the %s) by %s (%s)", done->MachineName,
                       folder ? "shared folder" : "sync service",
                       nonEmpty(done->Operator, "operator"), done->Timestamp);
    } else if (!done->MachineName.empty() && done->MachineName != audit->MachineName()) {
      message = Format("Updated on %s by %s (%s)", done->MachineName,
                       nonEmpty(done->Operator, "operator"), done->Timestamp);
    } else {
      message = Format("Previously updated on %s", done->Timestamp);
    }
    if (done->Status == RowStatus::kUpdated && done->NewReading != row.NewReading) {
      message +=
          Format("; keyed with reading %s; this workbook has %s", done->NewReading, row.NewReading);
    }
    if (!row.Message.empty()) message += "; " + row.Message;
    row.Message = std::move(message);
  }
  rows = std::move(parsed.Rows);
  flagSharedMetersLocked(notes.unticked);
  markInDoubtRowsLocked(*this);
  skipped = std::move(parsed.Skipped);
  sheets = std::move(parsed.Profiles);
  queueRebuiltLocked();
  return notes;
}

std::string AppState::monthForLoadLocked(const std::vector<XlsxWorkbook>& incoming,
                                         std::string* twoMonths) {
  if (incoming.empty()) return "";
  std::string month = detectWorkbookMonth(incoming.front());
  if (month.empty() || !rows) return month;
  for (const WorkRow& r : *rows) {
    if (r.Month == month) continue;
    bool replaced = std::any_of(incoming.begin(), incoming.end(),
                                [&](const XlsxWorkbook& w) { return w.FileName == r.FileName; });
    if (replaced) continue;
    *twoMonths = Format(
        "The queue now holds two months: %s and %s (%s); the settings month stays %s, and each "
        "row is keyed under its own workbook's month",
        r.Month, month, incoming.front().FileName, settings.Get().Month);
    return "";
  }
  return month;
}

std::vector<std::string> AppState::installWorkbooksLocked(std::vector<XlsxWorkbook> incoming) {
  mergeWorkbooksLocked(std::move(incoming));
  std::vector<std::string> out = reparseLocked().Warnings();
  for (const std::string& w : out) log.Add("warn", w);
  return out;
}

namespace {

void addWarning(WorkRow& r, const std::string& text) {
  r.Warning = r.Warning.empty() ? text : r.Warning + "; " + text;
}

}  // namespace

void AppState::flagSharedMetersLocked(const std::vector<size_t>& unticked) {
  std::set<const WorkRow*> operatorUnticked;
  for (size_t pos : unticked) operatorUnticked.insert(&(*rows)[pos]);
  std::map<std::string, std::vector<WorkRow*>> byMeter;
  for (WorkRow& r : *rows) {
    if (r.Status == RowStatus::kAlreadyDone) continue;
    byMeter[makeMeterKey(r.Service, r.Meter, r.Month)].push_back(&r);
  }
  for (auto& [key, group] : byMeter) {
    if (group.size() < 2) continue;
    bool differ = false;
    std::string readings;
    for (WorkRow* r : group) {
      differ = differ || r->NewReading != group[0]->NewReading;
      readings += Format("%s%s: %s", readings.empty() ? "" : ", ", r->ID, r->NewReading);
    }
    if (differ) {
      size_t left = 0;
      for (WorkRow* r : group) left += operatorUnticked.count(r) ? 0 : 1;
      for (WorkRow* r : group) {
        if (left != 1) r->Selected = false;
        addWarning(*r, Format("Meter %s is named by %d rows with different readings (%s): "
                              "none is keyed until only one of them is selected",
                              r->Meter, group.size(), readings));
      }
      continue;
    }
    const WorkRow& first = *group[0];
    for (size_t i = 1; i < group.size(); ++i) {
      addWarning(*group[i], Format("Same meter and reading as %s (%s, sheet %s, row %d): skipped "
                                   "once that row is updated",
                                   first.ID, first.FileName, first.SheetName, first.ExcelRow));
    }
  }
}

void AppState::mergeWorkbooksLocked(std::vector<XlsxWorkbook> incoming) {
  for (XlsxWorkbook& wb : incoming) {
    auto same = std::find_if(workbooks.begin(), workbooks.end(),
                             [&](const XlsxWorkbook& w) { return w.FileName == wb.FileName; });
    if (same != workbooks.end()) {
      *same = std::move(wb);
    } else {
      workbooks.push_back(std::move(wb));
    }
  }
}

AttachmentMarks AppState::mailMarksLocked() {
  AttachmentMarks marks;
  for (const auto& wb : workbooks) marks.loaded.insert(wb.FileName);
  marks.updatedCount = [this](const std::string& fileName) {
    return audit ? audit->FileUpdatedCount(fileName) : 0;
  };
  return marks;
}

AttachmentMarks AppState::mailMarks() {
  MutexLock lock(mu);
  return mailMarksLocked();
}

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

  Json zimbraJson =
      mail.ToJson(mailMarksLocked(), nonEmpty(config.ZimbraURL, Deployment().ZimbraURL));

  SyncStatus syncStatus = sync ? sync->Status() : SyncStatus{};
  SessionView view = session ? session->LastView() : SessionView{};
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
  j["driverName"] = session ? session->DriverName() : std::string();
  j["fileCount"] = workbooks.size();
  j["holdCount"] = inflight ? inflight->OpenCount() : 0;
  j["logs"] = std::move(logList);
  j["machineName"] = audit ? audit->MachineName() : std::string();
  j["operator"] = currentOperator;
  Json ovs = Json::object();
  for (const auto& [key, ov] : overrides) ovs[key] = SheetOverrideToJson(ov);
  j["overrides"] = std::move(ovs);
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

Json AppState::snapshotResponse() {
  MutexLock lock(mu);
  Json j = snapshotSkeletonLocked();
  j["rows"] = listOrNull(rows, WorkRowToJson);
  j["sheets"] = listOrNull(sheets, SheetProfileToJson);
  j["skipped"] = listOrNull(skipped, SkippedNoteToJson);
  return j;
}

namespace {

// Writes a list as JSON text one item at a time and counts its items into
// the fingerprint.
template <typename T>
void writeList(const std::optional<std::vector<T>>& list, void (*append)(JsonText*, const T&),
               void (*visit)(const T&, SnapshotFingerprint&), JsonText* text,
               SnapshotFingerprint* fp, size_t limit = SIZE_MAX) {
  if (fp) fp->AddNumber(list ? static_cast<int64_t>(list->size()) : -1);
  if (!list) {
    if (text) text->Raw("null");
    return;
  }
  if (text) text->Char('[');
  bool first = true;
  size_t n = 0;
  for (const T& item : *list) {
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

Json AppState::snapshotTopLocked(const Json* extra, ExtraMembers where) {
  Json j = snapshotSkeletonLocked();
  if (!extra) return j;
  if (where == ExtraMembers::kSorted) return withKeys(j, *extra);
  for (const auto& [key, value] : extra->items()) j[key] = value;
  return j;
}

void AppState::writeSnapshotLocked(const Json& top, JsonText* text, SnapshotFingerprint* fp,
                                   size_t skippedLimit) {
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
    if (key == "rows" && value.is_null()) {
      writeList(rows, AppendWorkRowJson, visitRow, text, fp);
    } else if (key == "sheets" && value.is_null()) {
      writeList(sheets, AppendSheetProfileJson, visitSheet, text, fp);
    } else if (key == "skipped" && value.is_null()) {
      writeList(skipped, AppendSkippedNoteJson, visitSkipped, text, fp, skippedLimit);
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
  JsonText text(last + last / 8 + 16384);
  MutexLock lock(mu);
  if (last == 0 && rows) text.Reserve(rows->size() * 384);
  SnapshotFingerprint fp;
  writeSnapshotLocked(snapshotTopLocked(extra, where), &text, fingerprint ? &fp : nullptr);
  if (fingerprint) *fingerprint = fp.Done();
  lastSnapshotBytes.store(text.size());
  return text.Take();
}

uint64_t AppState::snapshotFingerprint() {
  MutexLock lock(mu);
  SnapshotFingerprint fp;
  writeSnapshotLocked(snapshotTopLocked(nullptr, ExtraMembers::kSorted), nullptr, &fp);
  return fp.Done();
}

std::string AppState::skippedPageText(size_t offset, size_t limit) {
  MutexLock lock(mu);
  JsonText text(limit * 256 + 128);
  const size_t count = skipped ? skipped->size() : 0;
  text.Raw(Format(R"({"count":%d,"notes":[)", count));
  for (size_t i = offset; i < count && i - offset < limit; ++i) {
    if (i > offset) text.Char(',');
    AppendSkippedNoteJson(&text, (*skipped)[i]);
  }
  text.Raw(Format(R"(],"offset":%d,"queueGen":%d})", offset, queueGen));
  return text.Take();
}

void AppState::rowChangedLocked(size_t pos) {
  ++changeSeq;
  if (pos < rowStamps.size()) rowStamps[pos] = changeSeq;
}

void AppState::allRowsChangedLocked() {
  ++changeSeq;
  std::fill(rowStamps.begin(), rowStamps.end(), changeSeq);
}

void AppState::queueRebuiltLocked() {
  ++queueGen;
  ++changeSeq;
  rowStamps.assign(rows ? rows->size() : 0, changeSeq);
}

AppState::StateDelta AppState::snapshotSince(uint64_t since) {
  size_t last = lastSnapshotBytes.load();
  MutexLock lock(mu);
  // A queue replaced without a word is taken as rebuilt.
  if (rowStamps.size() != (rows ? rows->size() : 0)) queueRebuiltLocked();
  Json top = snapshotSkeletonLocked();
  struct Member {
    std::string key, text;
    uint64_t hash;
  };
  std::vector<Member> members;
  std::vector<std::pair<std::string, uint64_t>> hashes;
  for (const auto& [key, value] : top.items()) {
    if (key == "rows" || key == "sheets" || key == "skipped") continue;
    std::string text = DumpJson(value);
    uint64_t h = TextHash(text);
    hashes.emplace_back(key, h);
    members.push_back(Member{key, std::move(text), h});
  }
  StateDelta out;
  const SnapshotVersion* base = versions.Find(since);
  if (base && base->queueGen == queueGen) {
    std::vector<size_t> changedRows;
    for (size_t i = 0; i < rowStamps.size(); ++i) {
      if (rowStamps[i] > base->changeSeq) changedRows.push_back(i);
    }
    std::vector<const Member*> changed;
    for (size_t i = 0; i < members.size(); ++i) {
      auto it = std::find_if(base->members.begin(), base->members.end(),
                             [&](const auto& m) { return m.first == members[i].key; });
      if (it == base->members.end() || it->second != members[i].hash)
        changed.push_back(&members[i]);
    }
    if (changedRows.empty() && changed.empty()) {
      out.unchanged = true;
      out.version = since;
      out.text = Format(R"({"delta":true,"rowCount":%d,"rowsChanged":[],"stateVersion":%d})",
                        rowStamps.size(), since);
      return out;
    }
    out.version = versions.Register(queueGen, changeSeq, std::move(hashes));
    JsonText rowText(changedRows.size() * 384 + 16);
    rowText.Char('[');
    for (size_t i = 0; i < changedRows.size(); ++i) {
      if (i) rowText.Char(',');
      AppendWorkRowJson(&rowText, (*rows)[changedRows[i]]);
    }
    rowText.Char(']');
    // Members in name order, as in the whole snapshot.
    std::vector<std::pair<std::string_view, std::string>> parts;
    parts.emplace_back("delta", "true");
    parts.emplace_back("rowCount", std::to_string(rowStamps.size()));
    parts.emplace_back("rowsChanged", rowText.Take());
    parts.emplace_back("stateVersion", std::to_string(out.version));
    for (const Member* m : changed) parts.emplace_back(m->key, m->text);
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
  out.version = versions.Register(queueGen, changeSeq, std::move(hashes));
  Json extra = Json::object();
  extra["delta"] = false;
  extra["queueGen"] = queueGen;
  extra["skippedCount"] = skipped ? skipped->size() : 0;
  // What the notes not sent were: per workbook, how many of each kind (a
  // note's text before its quoted cell).
  Json byFile = Json::object();
  if (skipped) {
    std::map<std::string, std::map<std::string, int>> counts;
    for (const SkippedNote& n : *skipped) {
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
  writeSnapshotLocked(withKeys(top, extra), &text, nullptr, kSkippedFirstPage);
  out.text = text.Take();
  return out;
}

}  // namespace tarvo
