// The central record, its operator log and the state snapshot.
#include "app/app_state.h"

#include <cstring>

#include "app/router.h"
#include "app/run_endpoints.h"
#include "app/sync_endpoints.h"
#include "app/version.h"
#include "base/text.h"
#include "ingest/work_rows.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "sync/sync_manager.h"
#include "sync/sync_status.h"

namespace tarvo {

Json LogLineToJson(const LogLine& l) {
  Json j = Json::object();
  j["time"] = l.Time;
  j["level"] = l.Level;
  j["message"] = l.Message;
  return j;
}

void AppState::appendLogLocked(const std::string& level, std::string message) {
  logs.push_back(LogLine{LocalClockTime(clock->Now()), level, std::move(message)});
  if (logs.size() > kMaxLogLines) logs.erase(logs.begin(), logs.end() - kMaxLogLines);
}

DriverSelection SelectionFromConfig(const RunConfig& c) {
  DriverSelection sel;
  sel.DriverMode = c.DriverMode;
  sel.Session = c.Session;
  sel.TN5250Host = c.TN5250Host;
  sel.TN5250Port = c.TN5250Port;
  sel.TN5250TLS = c.TN5250TLS;
  sel.TN5250InsecureTLS = c.TN5250InsecureTLS;
  sel.TN5250DeviceName = c.TN5250DeviceName;
  return sel;
}

std::unique_ptr<TerminalSession> AppState::newTerminalSession(TerminalSession::Connector connect) {
  TerminalSession::Options o;
  o.clock = clock;
  o.connect = std::move(connect);
  o.selection = [this] {
    MutexLock lock(mu);
    return SelectionFromConfig(config);
  };
  o.log = [this](const std::string& level, const std::string& message) {
    MutexLock lock(mu);
    appendLogLocked(level, message);
  };
  return std::make_unique<TerminalSession>(std::move(o));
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
  {
    MutexLock lock(s->mu);
    s->config = config;
    if (!profiles.empty()) s->profiles = std::move(profiles);
    s->currentOperator = resolveDefaultOperator();
    s->zimbraQuery = nonEmpty(s->config.ZimbraQuery, "test has:attachment");
  }
  s->addLog("info",
            "Tarvo v%s ready on %s. Connect to AS/400 (Direct 5250 or PCOMM), pull workbooks "
            "from Zimbra, or drop .xlsx files.",
            kAppVersion, s->audit->MachineName());
  if (!settingsProblem.empty()) s->addLog("err", "%s", settingsProblem);
  if (int damaged = s->audit->DamagedRecords(); damaged > 0) {
    s->addLog("warn", kDamagedRecordsLogFormat, s->audit->Path(), damaged);
  }
  if (Status load = s->audit->LoadError(); !load.ok()) {
    s->addLog("err", kAuditUnreadLogFormat, load);
  }
  s->inflight = InFlightLog::Open(s->audit->Dir(), *s->clock);
  reportInFlightAtStart(*s);
  startSyncManager(*s);
  return s;
}

AppState::~AppState() { sync.reset(); }

void AppState::reparseLocked() {
  ParsedWorkbooks parsed = ParseWorkbooks(workbooks, overrides, config.Month, *clock);
  if (config.Month.empty() && !parsed.Month.empty()) config.Month = parsed.Month;
  for (const MonthFallback& f : parsed.Fallbacks) appendLogLocked("warn", MonthFallbackNote(f));
  for (WorkRow& row : parsed.Rows) {
    auto done = audit->IsDone(row.Key, makeMeterKey(row.Service, row.Meter, row.Month));
    if (!done) continue;
    row.Status = "ALREADY_DONE";
    row.Selected = false;
    if (!done->MachineName.empty() && done->MachineName != audit->MachineName()) {
      row.Message = Format("Updated on %s by %s (%s)", done->MachineName,
                           nonEmpty(done->Operator, "operator"), done->Timestamp);
    } else {
      row.Message = Format("Previously updated on %s", done->Timestamp);
    }
  }
  rows = std::move(parsed.Rows);
  markInDoubtRowsLocked(*this);
  skipped = std::move(parsed.Skipped);
  sheets = std::move(parsed.Profiles);
  annotateZimbraAttachmentsLocked();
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
  Json cfg = RunConfigToJson(config);
  cfg["syncKey"] = "";  // the shared key never leaves the process

  Json logList = Json::array();
  for (const auto& l : logs) logList.push_back(LogLineToJson(l));

  annotateZimbraAttachmentsLocked();
  Json zimbraJson = Json::object();
  zimbraJson["connected"] = zimbra != nullptr && !zimbra->AuthToken.empty();
  zimbraJson["messages"] = listOrNull(zimbraMsgs, ZimbraMessageToJson);
  zimbraJson["query"] = zimbraQuery;
  zimbraJson["url"] = zimbra ? zimbra->BaseURL : nonEmpty(config.ZimbraURL, Deployment().ZimbraURL);
  zimbraJson["username"] = zimbra ? zimbra->Username : std::string();

  SyncStatus syncStatus = sync ? sync->Status() : SyncStatus{};
  SessionView view = session ? session->LastView() : SessionView{};

  // Keys in ascending alphabetical order.
  Json j = Json::object();
  j["activeRowId"] = activeRowID;
  j["appName"] = kAppName;
  j["auditCount"] = audit ? audit->EntryCount() : 0;
  j["auditPath"] = audit ? audit->Path() : std::string();
  j["config"] = std::move(cfg);
  j["driverName"] = session ? session->DriverName() : std::string();
  j["fileCount"] = workbooks.size();
  j["logs"] = std::move(logList);
  j["machineName"] = audit ? audit->MachineName() : std::string();
  j["operator"] = currentOperator;
  Json ovs = Json::object();
  for (const auto& [key, ov] : overrides) ovs[key] = SheetOverrideToJson(ov);
  j["overrides"] = std::move(ovs);
  j["parsedScreen"] = QR417KScreenToJson(view.parsed);
  j["paused"] = paused;
  j["profiles"] = listOrNull(profiles, AS400ProfileToJson);
  j["progressDone"] = progressDone;
  j["progressTot"] = progressTot;
  j["rows"] = nullptr;
  j["runMode"] = runMode;
  j["running"] = running;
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

// Pieces of about this size go to the hasher.
constexpr size_t kSnapshotPiece = 64 << 10;

// Appends a list as JSON text one item at a time; with flush, hands the text
// on whenever it has grown past a piece.
template <typename T, typename F>
void appendList(const std::optional<std::vector<T>>& list, F append, std::string* buf,
                const std::function<void(std::string_view)>* flush) {
  if (!list) {
    buf->append("null");
    return;
  }
  buf->push_back('[');
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) buf->push_back(',');
    append(buf, (*list)[i]);
    if (flush && buf->size() >= kSnapshotPiece) {
      (*flush)(*buf);
      buf->clear();
    }
  }
  buf->push_back(']');
}

}  // namespace

Json AppState::snapshotTopLocked(const Json* extra, ExtraMembers where) {
  Json j = snapshotSkeletonLocked();
  if (!extra) return j;
  if (where == ExtraMembers::kSorted) return withKeys(j, *extra);
  for (const auto& [key, value] : extra->items()) j[key] = value;
  return j;
}

void AppState::writeSnapshotLocked(const Json& top, std::string* buf,
                                   const std::function<void(std::string_view)>* flush) {
  buf->push_back('{');
  bool first = true;
  for (const auto& [key, value] : top.items()) {
    if (!first) buf->push_back(',');
    first = false;
    AppendJsonString(buf, key);
    buf->push_back(':');
    if (key == "rows" && value.is_null()) {
      appendList(rows, AppendWorkRowJson, buf, flush);
    } else if (key == "sheets" && value.is_null()) {
      appendList(sheets, AppendSheetProfileJson, buf, flush);
    } else if (key == "skipped" && value.is_null()) {
      appendList(skipped, AppendSkippedNoteJson, buf, flush);
    } else {
      buf->append(DumpJson(value));
    }
  }
  buf->push_back('}');
  if (flush) {
    (*flush)(*buf);
    buf->clear();
  }
}

std::string AppState::snapshotText() { return snapshotTextOf(nullptr, ExtraMembers::kSorted); }

std::string AppState::snapshotText(const Json& extra, ExtraMembers where) {
  return snapshotTextOf(&extra, where);
}

std::string AppState::snapshotTextOf(const Json* extra, ExtraMembers where) {
  MutexLock lock(mu);
  std::string out;
  // Room for about the last reply, so the text is not copied as it grows.
  out.reserve(lastSnapshotBytes + lastSnapshotBytes / 8 + 4096);
  writeSnapshotLocked(snapshotTopLocked(extra, where), &out, nullptr);
  lastSnapshotBytes = out.size();
  return out;
}

void SnapshotHasher::Add(std::string_view piece) {
  size_t i = 0;
  while (carryLen_ > 0 && carryLen_ < 8 && i < piece.size()) carry_[carryLen_++] = piece[i++];
  if (carryLen_ == 8) {
    mix(carry_);
    carryLen_ = 0;
  }
  for (; i + 8 <= piece.size(); i += 8) mix(piece.data() + i);
  while (i < piece.size()) carry_[carryLen_++] = piece[i++];
  length_ += piece.size();
}

void SnapshotHasher::mix(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull;
  h_ ^= h_ >> 29;
}

uint64_t SnapshotHasher::Done() const {
  uint64_t h = h_;
  for (size_t i = 0; i < carryLen_; ++i) {
    h = (h ^ static_cast<unsigned char>(carry_[i])) * 0x100000001B3ull;
  }
  h ^= length_;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

uint64_t SnapshotHash(std::string_view text) {
  SnapshotHasher h;
  h.Add(text);
  return h.Done();
}

uint64_t AppState::snapshotHash() {
  MutexLock lock(mu);
  SnapshotHasher h;
  std::string buf;
  buf.reserve(kSnapshotPiece + 4096);
  std::function<void(std::string_view)> flush = [&h](std::string_view piece) { h.Add(piece); };
  writeSnapshotLocked(snapshotTopLocked(nullptr, ExtraMembers::kSorted), &buf, &flush);
  return h.Done();
}

}  // namespace tarvo
