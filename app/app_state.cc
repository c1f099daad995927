// The central record, its operator log and the state snapshot.
#include "app/app_state.h"

#include "app/version.h"
#include "base/text.h"
#include "platform/platform.h"
#include "sync/sync_status.h"

namespace tarvo {

inline constexpr char kAuditFileName[] = "qr417k_audit_log.csv";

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

std::unique_ptr<AppState> NewAppState() {
  auto s = std::make_unique<AppState>();
  s->config = LoadSavedConfig();
  s->machineName = resolveMachineName();
  s->auditPath = platform::ResolveBesideExecutable(kAuditFileName);
  s->currentOperator = resolveDefaultOperator();
  s->zimbraQuery = nonEmpty(s->config.ZimbraQuery, "test has:attachment");
  s->addLog("info",
            "Tarvo v%s ready on %s. Connect to AS/400 (Direct 5250 or PCOMM), pull workbooks "
            "from Zimbra, or drop .xlsx files.",
            kAppVersion, s->machineName);
  return s;
}

Json AppState::snapshotResponse() {
  std::lock_guard<std::mutex> lock(mu);
  Json cfg = RunConfigToJson(config);
  cfg["syncKey"] = "";  // the shared key never leaves the process

  Json logList = Json::array();
  for (const auto& l : logs) logList.push_back(LogLineToJson(l));

  Json zimbra = Json::object();
  zimbra["connected"] = false;
  zimbra["messages"] = nullptr;
  zimbra["query"] = zimbraQuery;
  zimbra["url"] = nonEmpty(config.ZimbraURL, Deployment().ZimbraURL);
  zimbra["username"] = "";

  SyncStatus sync;

  // Keys in ascending alphabetical order.
  Json j = Json::object();
  j["activeRowId"] = activeRowID;
  j["appName"] = kAppName;
  j["auditCount"] = 0;
  j["auditPath"] = auditPath;
  j["config"] = std::move(cfg);
  j["driverName"] = driver ? driver->Name() : std::string();
  j["fileCount"] = 0;
  j["logs"] = std::move(logList);
  j["machineName"] = machineName;
  j["operator"] = currentOperator;
  j["overrides"] = Json::object();
  j["parsedScreen"] = QR417KScreenToJson(parsed);
  j["paused"] = paused;
  j["profiles"] = nullptr;
  j["progressDone"] = progressDone;
  j["progressTot"] = progressTot;
  j["rows"] = nullptr;
  j["runMode"] = runMode;
  j["running"] = running;
  j["runs"] = Json::array();
  j["screen"] = ScreenSnapshotToJson(screen);
  j["sheets"] = nullptr;
  j["skipped"] = nullptr;
  j["sync"] = SyncStatusToJson(sync);
  j["version"] = kAppVersion;
  j["zimbra"] = std::move(zimbra);
  return j;
}

}  // namespace tarvo
