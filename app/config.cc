// The settings record, its normalisation and the settings file.
#include "app/config.h"

#include <chrono>
#include <limits>

#include "automation/terminal_session.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "records/modes.h"

namespace tarvo {
namespace {

// These two serve a new record and also replace a blank value in sanitizeConfigForDisk, so
// clearing either field brings its default back.
constexpr char kDefaultZimbraQuery[] = "test has:attachment";
constexpr char kDefaultWorkspace[] = "ryx";

Mutex gDeploymentMu;
// Empty means not read yet. Once read it holds a record even if the file was missing, so a failed
// read is not tried again.
std::optional<DeploymentSettings> gDeployment GUARDED_BY(gDeploymentMu);

// A missing file, bytes that are not JSON and JSON that is not an object all give an empty record
// without any report, because the deployment file is optional.
DeploymentSettings readDeploymentFile() {
  DeploymentSettings d;
  // Without a known program folder the current directory is searched.
  std::string dir = platform::ExecutableDir().value_or(".");
  auto bytes = platform::ReadFileBytes(JoinPath(dir, kDeploymentFileName));
  if (!bytes.ok()) return d;
  auto j = ParseJson(*bytes);
  if (!j || !j->is_object()) return d;
  // An absent key and a value that is not a string both read as empty, so one bad value does not
  // spoil the other two.
  auto text = [&](const char* key) {
    auto it = j->find(key);
    return (it != j->end() && it->is_string()) ? TrimSpaceCopy(it->get<std::string>())
                                               : std::string();
  };
  d.ZimbraURL = text("zimbraUrl");
  d.SyncURL = text("syncUrl");
  d.SyncKey = text("syncKey");
  return d;
}

// One settings field: its JSON key and how to read and write it.
struct FieldCodec {
  const char* key;
  // The kind tells which one of the three member pointers is set; the others stay null and must
  // not be used. kList sets none, because StartupMacro is the only list and is handled by name.
  enum Kind { kText, kInt, kBool, kList } kind;
  std::string RunConfig::*text = nullptr;
  int RunConfig::*integer = nullptr;
  bool RunConfig::*boolean = nullptr;
};

// The one table behind both writing and reading: its order is the order in which keys are written,
// and a RunConfig field without a row here is neither saved nor loaded. UnreadableSyncKey has no
// row because its text is stored under "syncKey".
const std::vector<FieldCodec>& codecs() {
  using F = FieldCodec;
  // The entries are positional, text then integer then boolean, hence the nullptr fillers before
  // an integer or boolean member.
  static const std::vector<FieldCodec> kFields = {
      {"driverMode", F::kText, &RunConfig::DriverMode},
      {"session", F::kText, &RunConfig::Session},
      {"month", F::kText, &RunConfig::Month},
      {"stepDelayMs", F::kInt, nullptr, &RunConfig::StepDelayMs},
      {"waitTimeoutMs", F::kInt, nullptr, &RunConfig::WaitTimeoutMs},
      {"fieldExitKey", F::kText, &RunConfig::FieldExitKey},
      {"clearBlankReason", F::kBool, nullptr, nullptr, &RunConfig::ClearBlankReason},
      {"stopOnError", F::kBool, nullptr, nullptr, &RunConfig::StopOnError},
      {"skipAlreadyDone", F::kBool, nullptr, nullptr, &RunConfig::SkipAlreadyDone},
      {"tn5250Host", F::kText, &RunConfig::TN5250Host},
      {"tn5250Port", F::kInt, nullptr, &RunConfig::TN5250Port},
      {"tn5250TLS", F::kBool, nullptr, nullptr, &RunConfig::TN5250TLS},
      {"tn5250InsecureTLS", F::kBool, nullptr, nullptr, &RunConfig::TN5250InsecureTLS},
      {"tn5250DeviceName", F::kText, &RunConfig::TN5250DeviceName},
      {"startupMacro", F::kList},
      {"zimbraUrl", F::kText, &RunConfig::ZimbraURL},
      {"zimbraQuery", F::kText, &RunConfig::ZimbraQuery},
      {"syncMode", F::kText, &RunConfig::SyncMode},
      {"syncUrl", F::kText, &RunConfig::SyncURL},
      {"syncWorkspace", F::kText, &RunConfig::SyncWorkspace},
      {"syncKey", F::kText, &RunConfig::SyncKey},
      {"syncFolder", F::kText, &RunConfig::SyncFolder},
      {"caFile", F::kText, &RunConfig::CAFile},
  };
  return kFields;
}

const char* jsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A text given for a number, {"stepDelayMs": "200"}, reads "json: cannot unmarshal string into
// field stepDelayMs of type int".
Status typeError(const Json& v, const char* key, const char* want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", jsonTypeName(v), key, want);
}

// Keys are matched exactly first, then without regard to case.
const FieldCodec* findCodec(const std::string& key) {
  for (const auto& f : codecs()) {
    if (key == f.key) return &f;
  }
  for (const auto& f : codecs()) {
    if (EqualsIgnoreCase(key, f.key)) return &f;
  }
  // DecodeRunConfigJson takes null as an unknown key and skips it.
  return nullptr;
}

// The sync key as stored: protected with the user's data protection, base64.
// Never the clear text, and never an empty key in place of one.
Result<std::string> protectKey(const std::string& key) {
  // No key is stored as an empty text, not as protected data that holds nothing.
  if (key.empty()) return key;
  auto blob = platform::ProtectData(key);
  // The error passes through encodeConfigFile to SaveConfigFile, which then leaves the existing
  // file untouched.
  if (!blob.ok()) return blob.status().Wrap("sync key cannot be protected");
  return Base64Encode(*blob);
}

// The key a stored value holds: protected data unprotected, anything else
// (a key written before protection) as it is. nullopt for protected data
// that does not unprotect for this user.
std::optional<std::string> unprotectKey(const std::string& stored) {
  auto raw = Base64Decode(stored);
  // Being valid Base64 proves nothing, since a clear key may happen to decode too; the decoded
  // bytes must also look like protected data before the text is treated as such.
  if (!raw || !platform::LooksProtected(*raw)) return stored;
  auto plain = platform::UnprotectData(*raw);
  if (!plain.ok()) return std::nullopt;
  return *plain;
}

}  // namespace

// Reads the file on the first call and answers from memory afterwards. The reference is used after
// the lock is released, which holds because the record does not change once read; a caller must
// not keep it across ReloadDeploymentForTesting.
const DeploymentSettings& Deployment() {
  MutexLock lock(gDeploymentMu);
  if (!gDeployment) gDeployment = readDeploymentFile();
  return *gDeployment;
}

void ReloadDeploymentForTesting() {
  MutexLock lock(gDeploymentMu);
  gDeployment.reset();
}

// LoadSavedConfig starts from this record and lays the file's values over it. The month is taken
// from the local clock at each call, so it moves on with the calendar, and the addresses and the
// sync key come from the deployment file.
RunConfig DefaultRunConfig() {
  const DeploymentSettings& d = Deployment();
  RunConfig c;
  c.DriverMode = "tn5250";
  c.Session = "A";
  c.Month = LocalMonth(std::chrono::system_clock::now());
  c.StepDelayMs = 180;
  c.WaitTimeoutMs = 6000;
  c.FieldExitKey = "[fldext]";
  c.ClearBlankReason = false;
  c.StopOnError = true;
  c.SkipAlreadyDone = true;
  c.TN5250Port = 23;
  c.StartupMacro = std::vector<std::string>{"[enter]", "CALL QR417K[enter]"};
  c.ZimbraURL = d.ZimbraURL;
  c.ZimbraQuery = kDefaultZimbraQuery;
  c.SyncMode = "cloud";
  c.SyncURL = d.SyncURL;
  c.SyncWorkspace = kDefaultWorkspace;
  c.SyncKey = d.SyncKey;
  return c;
}

// Parsing and writing back leaves only the spellings that DriverModeText itself produces, whatever
// was typed or stored.
std::string FormatDriverMode(std::string_view mode) {
  return std::string(DriverModeText(ParseDriverMode(mode)));
}

std::string formatSyncMode(std::string_view mode) {
  return std::string(SyncModeText(ParseSyncMode(mode)));
}

// Runs at the end of a load and again before each save, so a record from either path keeps the
// same limits. It works on a copy; the caller's record stays as it was.
RunConfig sanitizeConfigForDisk(RunConfig c) {
  const DeploymentSettings& d = Deployment();
  c.DriverMode = FormatDriverMode(c.DriverMode);
  if (c.Session.empty()) c.Session = "A";
  // A value below the limit gets the default, not the limit: 29 becomes 180, while 30 stays.
  if (c.StepDelayMs < 30) c.StepDelayMs = 180;
  if (c.WaitTimeoutMs < 1000) c.WaitTimeoutMs = 6000;
  // A wait that is too short falls back to the default, but one that is too long is cut to the
  // maximum, which stays closest to what was asked for.
  if (c.WaitTimeoutMs > kMaxWaitTimeoutMs) c.WaitTimeoutMs = kMaxWaitTimeoutMs;
  if (c.FieldExitKey.empty()) c.FieldExitKey = "[fldext]";
  if (c.TN5250Port < 1 || c.TN5250Port > 65535) c.TN5250Port = 23;
  c.TN5250Host = TrimSpaceCopy(c.TN5250Host);
  c.TN5250DeviceName = AsciiUpper(TrimSpace(c.TN5250DeviceName));
  // Only a blank value is replaced here. Any other text is kept with its spaces, unlike the host,
  // the sync folder and the CA file, which are trimmed.
  if (TrimSpace(c.ZimbraURL).empty()) c.ZimbraURL = d.ZimbraURL;
  if (TrimSpace(c.ZimbraQuery).empty()) c.ZimbraQuery = kDefaultZimbraQuery;
  c.SyncMode = formatSyncMode(c.SyncMode);
  if (TrimSpace(c.SyncURL).empty()) c.SyncURL = d.SyncURL;
  if (TrimSpace(c.SyncWorkspace).empty()) c.SyncWorkspace = kDefaultWorkspace;
  // This must come before the next line, which looks at UnreadableSyncKey. A newly entered key
  // drops the unreadable one; with no new key the unreadable one stays and keeps the deployment
  // key from silently taking its place.
  if (!TrimSpace(c.SyncKey).empty()) c.UnreadableSyncKey.clear();  // a key entered again
  if (TrimSpace(c.SyncKey).empty() && c.UnreadableSyncKey.empty()) c.SyncKey = d.SyncKey;
  c.SyncFolder = TrimSpaceCopy(c.SyncFolder);
  c.CAFile = TrimSpaceCopy(c.CAFile);
  return c;
}

// The data path need not be the program's folder, which is why LoadSavedConfig looks there
// separately.
std::string configFilePath() { return platform::DataFilePath(kConfigFileName); }

Json RunConfigToJson(const RunConfig& c) {
  Json j = Json::object();
  for (const auto& f : codecs()) {
    // An unset CA file leaves the file as versions without the key write it.
    if (f.text == &RunConfig::CAFile && c.CAFile.empty()) continue;
    switch (f.kind) {
      case FieldCodec::kText:
        j[f.key] = c.*(f.text);
        break;
      case FieldCodec::kInt:
        j[f.key] = c.*(f.integer);
        break;
      case FieldCodec::kBool:
        j[f.key] = c.*(f.boolean);
        break;
      case FieldCodec::kList:
        // An unset macro becomes null and a macro without steps becomes an empty array, so the
        // difference survives saving and loading.
        j[f.key] = c.StartupMacro ? Json(*c.StartupMacro) : Json(nullptr);
        break;
    }
  }
  return j;
}

// Fields are written to *c as they are met, so after an error some may already have changed. A
// caller that needs all or nothing decodes into a scratch record, as LoadSavedConfig does.
Status DecodeRunConfigJson(const Json& j, RunConfig* c) {
  if (j.is_null()) return Status::OK();
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into settings", jsonTypeName(j));
  for (const auto& [key, v] : j.items()) {
    const FieldCodec* f = findCodec(key);
    if (!f || v.is_null()) continue;  // null leaves a field as it is
    switch (f->kind) {
      case FieldCodec::kText:
        if (!v.is_string()) return typeError(v, f->key, "string");
        c->*(f->text) = v.get<std::string>();
        break;
      case FieldCodec::kInt: {
        // A number with a fraction part is refused even when it is whole: 6000 is accepted, 6000.0
        // is not.
        if (!v.is_number_integer()) return typeError(v, f->key, "int");
        // Unsigned values are compared as unsigned, because 18446744073709551615 read as int64_t
        // would be -1 and pass the range check. 3000000000 is refused too, being above 2147483647.
        bool fits =
            v.is_number_unsigned()
                ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                : (v.get<int64_t>() >= std::numeric_limits<int>::min() &&
                   v.get<int64_t>() <= std::numeric_limits<int>::max());
        if (!fits) return typeError(v, f->key, "int");
        c->*(f->integer) = static_cast<int>(v.get<int64_t>());
        break;
      }
      case FieldCodec::kBool:
        if (!v.is_boolean()) return typeError(v, f->key, "bool");
        c->*(f->boolean) = v.get<bool>();
        break;
      case FieldCodec::kList: {
        if (!v.is_array()) return typeError(v, f->key, "[]string");
        // The steps are gathered apart, so an element that is not a string fails without leaving
        // half a macro in the record.
        std::vector<std::string> steps;
        for (const auto& e : v) {
          if (!e.is_string()) return typeError(e, f->key, "string");
          steps.push_back(e.get<std::string>());
        }
        c->StartupMacro = std::move(steps);
        break;
      }
    }
  }
  return Status::OK();
}

namespace {

// A settings file that cannot be used is given a free name beside it, so
// that the next save does not overwrite what the operator may still need.
// The name it got, or the reason it could not be kept.
Result<std::string> setAside(const std::string& path, const Result<std::string>& bytes) {
  // The first free name wins: ".damaged", then ".damaged-2" up to ".damaged-1000". Files kept
  // earlier are not overwritten, and the limit ends the search.
  std::string aside = path + ".damaged";
  for (int n = 2; platform::FileExists(aside); ++n) {
    if (n > 1000) return Error("no free name");
    aside = Format("%s.damaged-%d", path, n);
  }
  Status moved = platform::RenameFile(path, aside);
  if (moved.ok()) return aside;
  // A folder that allows no rename may still take a copy.
  if (bytes.ok() && platform::ReplaceFileAtomic(aside, *bytes, 0600).ok()) return aside;
  // Reports why the rename failed, even if the copy was tried as well.
  return moved;
}

// Why the file's bytes give no settings; empty when they do.
std::string unusableBecause(const Result<std::string>& bytes, RunConfig* f) {
  if (!bytes.ok()) return bytes.message();
  auto j = DecodeJsonBounded(*bytes, 16);
  if (!j.ok()) return "not JSON: " + j.message();
  // Checked here because DecodeRunConfigJson accepts null as nothing to change; a file holding
  // just null would otherwise pass as usable settings.
  if (!j->is_object()) return Format("not a JSON object but %s", jsonTypeName(*j));
  Status decoded = DecodeRunConfigJson(*j, f);
  return decoded.ok() ? std::string() : decoded.message();
}

}  // namespace

// Reads the file into a separate record, moves the accepted values over the defaults and
// normalises the result. It always returns a usable record: an unusable file is set aside and
// reported through *problem, and a missing one is a normal first start without a message.
RunConfig LoadSavedConfig(std::string* problem) {
  RunConfig out = DefaultRunConfig();
  std::string path = configFilePath();
  if (!platform::FileExists(path)) {
    // Settings put beside a program whose folder takes no writes are read
    // from there until the first save.
    auto exe = platform::ExecutableDir();
    std::string beside = exe ? JoinPath(*exe, kConfigFileName) : std::string();
    if (beside.empty() || !platform::FileExists(beside)) return out;  // a first start
    path = beside;
  }
  auto bytes = platform::ReadFileBytes(path);
  // Starting empty shows which texts and numbers the file gave: what is still empty or zero
  // afterwards leaves the default in place.
  RunConfig f;  // the file's values over an empty record
  f.StartupMacro.reset();
  if (std::string why = unusableBecause(bytes, &f); !why.empty()) {
    auto aside = setAside(path, bytes);
    std::string msg =
        aside.ok()
            ? Format(
                  "Settings file %s cannot be used (%s); the defaults are in force. The file "
                  "was kept as %s.",
                  path, why, *aside)
            : Format(
                  "Settings file %s cannot be used (%s); the defaults are in force. It could "
                  "not be kept aside (%v): the next settings change replaces it.",
                  path, why, aside.status());
    if (problem != nullptr) *problem = std::move(msg);
    return out;
  }

  if (!f.DriverMode.empty()) out.DriverMode = FormatDriverMode(f.DriverMode);
  if (!f.Session.empty()) out.Session = f.Session;
  if (!f.Month.empty()) out.Month = f.Month;
  if (!f.FieldExitKey.empty()) out.FieldExitKey = f.FieldExitKey;
  if (!f.SyncMode.empty()) out.SyncMode = f.SyncMode;
  // The lower limits match those of sanitizeConfigForDisk, so a stored 10 leaves the default of
  // 180.
  if (f.StepDelayMs >= 30) out.StepDelayMs = f.StepDelayMs;
  if (f.WaitTimeoutMs >= 1000) out.WaitTimeoutMs = f.WaitTimeoutMs;
  if (f.TN5250Port > 0) out.TN5250Port = f.TN5250Port;
  out.ClearBlankReason = f.ClearBlankReason;
  out.StopOnError = f.StopOnError;
  out.SkipAlreadyDone = f.SkipAlreadyDone;
  out.TN5250TLS = f.TN5250TLS;
  out.TN5250InsecureTLS = f.TN5250InsecureTLS;
  out.TN5250Host = TrimSpaceCopy(f.TN5250Host);
  out.TN5250DeviceName = TrimSpaceCopy(f.TN5250DeviceName);
  out.SyncFolder = TrimSpaceCopy(f.SyncFolder);
  out.CAFile = TrimSpaceCopy(f.CAFile);
  // Null or an absent key keeps the default macro, while an empty array replaces it and means no
  // startup steps.
  if (f.StartupMacro) out.StartupMacro = f.StartupMacro;
  // A blank value must not wipe out a default, which for the addresses and the sync key may come
  // from the deployment file.
  auto takeText = [](std::string& dst, const std::string& src) {
    std::string t = TrimSpaceCopy(src);
    if (!t.empty()) dst = t;
  };
  takeText(out.ZimbraURL, f.ZimbraURL);
  takeText(out.ZimbraQuery, f.ZimbraQuery);
  takeText(out.SyncURL, f.SyncURL);
  takeText(out.SyncWorkspace, f.SyncWorkspace);
  std::string storedKey = TrimSpaceCopy(f.SyncKey);
  if (std::optional<std::string> key = unprotectKey(storedKey)) {
    takeText(out.SyncKey, *key);
  } else {
    // The defaults may have put the deployment key here. It is removed so that it is not used in
    // place of the operator's own key, and the stored text is kept for later saves.
    out.SyncKey.clear();
    out.UnreadableSyncKey = storedKey;
  }
  // Catches what the checks above let through: a port of 70000 passes as above 0 and becomes 23
  // here, and an overlong wait is cut.
  return sanitizeConfigForDisk(out);
}

// Normalises first, so that the key which gets protected is the final one, including a deployment
// key filled in for a blank. The work is done on a copy, and the caller's record keeps its clear
// key.
Result<std::string> encodeConfigFile(const RunConfig& config) {
  RunConfig c = sanitizeConfigForDisk(config);
  if (c.UnreadableSyncKey.empty()) {
    auto key = protectKey(c.SyncKey);
    if (!key.ok()) return key.status();
    c.SyncKey = std::move(*key);
  } else {
    // The text is already in stored form and goes back unchanged; protecting it again would wrap
    // protected data in protected data.
    c.SyncKey = c.UnreadableSyncKey;
  }
  return DumpJson(RunConfigToJson(c), 2);
}

// The bytes are complete before the file is touched, and the replacement is atomic, so a failure
// on the way leaves the previous settings in place.
Status SaveConfigFile(const RunConfig& config) {
  auto bytes = encodeConfigFile(config);
  if (!bytes.ok()) return bytes.status();
  return platform::ReplaceFileAtomic(configFilePath(), *bytes, 0644);
}

}  // namespace tarvo
