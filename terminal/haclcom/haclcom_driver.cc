// HACLCOMDriver: the worker process, its line protocol and deadlines.
#include "terminal/haclcom/haclcom_driver.h"

#include <filesystem>

#include "base/base64.h"
#include "base/format.h"
#include "platform/platform.h"

namespace tarvo {
namespace {

// Sizes the read deadline when WaitReady gets 0 or less. The request still carries the caller's
// number, so this must match the wait the worker picks for itself.
constexpr int kDefaultWorkerWaitMs = 5000;

Status typeError(const char* key, const char* want) {
  return Errorf("key %q is not %s", std::string(key), want);
}

// An absent or null key leaves *out at its default, so {"ok":true} alone decodes. The type is
// checked before get, which would convert some mismatches silently and throw on others. A T that
// is neither bool nor int must be std::string.
template <typename T>
Status take(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return typeError(key, "a boolean");
  } else if constexpr (std::is_same_v<T, int>) {
    if (!it->is_number_integer()) return typeError(key, "an integer");
  } else {
    if (!it->is_string()) return typeError(key, "a string");
  }
  *out = it->get<T>();
  return Status::OK();
}

// PowerShell's -EncodedCommand takes base64 of UTF-16LE text.
std::string encodedCommand(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  // Widening each byte with a zero high byte is correct for ASCII only: 'A' becomes 41 00, but a
  // multi-byte UTF-8 character would turn into several wrong ones.
  for (char c : script) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  return Base64Encode(utf16);
}

}  // namespace

Result<comResp> decodeComResp(std::string_view line) {
  Result<Json> j = DecodeJson(line);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return Error("reply is not a JSON object");
  comResp r;
  TARVO_RETURN_IF_ERROR(take(*j, "ok", &r.OK));
  TARVO_RETURN_IF_ERROR(take(*j, "err", &r.Err));
  TARVO_RETURN_IF_ERROR(take(*j, "raw", &r.Raw));
  TARVO_RETURN_IF_ERROR(take(*j, "row", &r.Row));
  TARVO_RETURN_IF_ERROR(take(*j, "col", &r.Col));
  TARVO_RETURN_IF_ERROR(take(*j, "ready", &r.Ready));
  auto it = j->find("fields");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return typeError("fields", "a list");
    // One malformed entry fails the whole reply, so a caller never gets a field list with silent
    // gaps.
    for (const Json& f : *it) {
      if (!f.is_object()) return Error("a field is not a JSON object");
      ScreenField sf;
      TARVO_RETURN_IF_ERROR(take(f, "row", &sf.Row));
      TARVO_RETURN_IF_ERROR(take(f, "col", &sf.Col));
      TARVO_RETURN_IF_ERROR(take(f, "len", &sf.Len));
      TARVO_RETURN_IF_ERROR(take(f, "text", &sf.Text));
      r.Fields.push_back(std::move(sf));
    }
  }
  return r;
}

std::string findPowerShell32() {
  std::string base = platform::GetEnv("SystemRoot").value_or("");
  if (base.empty()) base = "C:\\Windows";
  std::string wow = base + "\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::error_code ec;
  // The error_code overload keeps exists from throwing; a path that cannot be examined counts as
  // absent and the System32 path is returned.
  if (std::filesystem::exists(std::filesystem::path(wow), ec)) return wow;
  return base + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::vector<std::string> powerShellWorkerArgs() {
  return {"-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-STA",
          "-WindowStyle",
          "Hidden",
          "-EncodedCommand",
          encodedCommand(kCOMWorkerScript)};
}

HACLCOMDriver::HACLCOMDriver(HACLCOMOptions options) : options_(std::move(options)) {}

HACLCOMDriver::~HACLCOMDriver() { (void)Close(); }

Status HACLCOMDriver::Connect(const std::string& letter) {
  MutexLock lock(mu);
  std::string program = options_.program.empty() ? findPowerShell32() : options_.program;
  // options_.args counts only together with options_.program; without a program the built-in
  // arguments are used.
  std::vector<std::string> args = options_.program.empty() ? powerShellWorkerArgs() : options_.args;
  platform::ChildOptions co;
  co.hideWindow = true;
  co.initialBuffer = 128 * 1024;
  co.maxLine = 1024 * 1024;
  bool pipeFailed = false;
  auto child = platform::ChildProcess::Start(program, args, co, &pipeFailed);
  if (!child.ok()) {
    if (pipeFailed) return child.status();
    return Errorf("start 32-bit PowerShell COM worker: %w", child.status());
  }
  // rpcLocked talks through cmd, so the child must be stored before the first request.
  cmd = std::move(*child);
  Result<comResp> r =
      rpcLocked(Json{{"op", "connect"}, {"session", letter}}, options_.connectDeadline);
  // Any failed connect, even one the worker answered properly, stops the worker. Later calls then
  // report "COM worker not running" instead of reaching a worker without a session.
  if (!r.ok()) {
    closeLocked();
    return r.status();
  }
  session = letter;
  return Status::OK();
}

Result<comResp> HACLCOMDriver::rpcLocked(const Json& request, std::chrono::milliseconds wait) {
  if (!cmd) return Error("COM worker not running");
  TARVO_RETURN_IF_ERROR(cmd->Write(DumpJson(request) + "\n"));
  std::string line;
  Status readErr;
  // The clock starts after the write, so time spent sending the request is not counted.
  auto deadline = std::chrono::steady_clock::now() + wait;
  switch (cmd->ReadLine(
      &line, deadline, [this] { return closing_.load(); }, &readErr)) {
    case platform::LineStatus::kLine:
      break;
    case platform::LineStatus::kEnd:
      return Error("COM worker closed unexpectedly");
    case platform::LineStatus::kFailed:
      return readErr;
    case platform::LineStatus::kCancelled:
      return Error("COM worker stopped");
    // An answer arriving after the deadline would be read as the reply to the next request, so the
    // worker cannot be kept.
    case platform::LineStatus::kTimedOut:
      closeLocked();
      return Errorf("COM worker gave no answer to %q within %dms; worker stopped",
                    request.value("op", ""), static_cast<int64_t>(wait.count()));
    case platform::LineStatus::kTooLong:
      closeLocked();
      return Error("COM worker reply longer than 1048576 bytes; worker stopped");
  }
  // The reply line has been consumed by now, so a decoding error or a refusal leaves the worker
  // running for the next request.
  Result<comResp> r = decodeComResp(line);
  if (!r.ok()) return r.status().Wrap("invalid COM worker response");
  // OK defaults to false, so a reply without "ok" is a failure too.
  if (!r->OK) return Error(r->Err);
  return r;
}

void HACLCOMDriver::closeLocked() {
  if (!cmd) return;
  (void)cmd->Write("{\"op\":\"quit\"}\n");
  // Kill follows without waiting for an answer to quit, so closing cannot hang on a stuck worker.
  // Resetting cmd makes a second call do nothing.
  cmd->CloseInput();
  cmd->Kill();
  cmd.reset();
}

Status HACLCOMDriver::Close() {
  // Set before taking mu: a waiting rpcLocked holds mu and watches this flag. In the other order
  // Close would block until that request's deadline.
  closing_ = true;
  MutexLock lock(mu);
  closeLocked();
  return Status::OK();
}

Status HACLCOMDriver::ReadScreen(ScreenSnapshot* out) {
  *out = ScreenSnapshot{};
  MutexLock lock(mu);
  Result<comResp> r = rpcLocked(Json{{"op", "read"}}, options_.replyDeadline);
  if (!r.ok()) return r.status();
  out->Connected = true;
  out->DriverName = Name();
  out->Session = session;
  out->CursorRow = r->Row;
  out->CursorCol = r->Col;
  // Lines must be built before the next statement moves Raw away.
  out->Lines = NormalizeScreenBuffer(r->Raw);
  out->Raw = std::move(r->Raw);
  out->Fields = std::move(r->Fields);
  out->Timestamp = LocalClockTime(options_.clock->Now());
  return Status::OK();
}

Status HACLCOMDriver::SetCursor(int row, int col) {
  MutexLock lock(mu);
  return rpcLocked(Json{{"op", "setcursor"}, {"row", row}, {"col", col}}, options_.replyDeadline)
      .status();
}

Status HACLCOMDriver::SendKeys(const std::string& keys) {
  MutexLock lock(mu);
  return rpcLocked(Json{{"op", "sendkeys"}, {"keys", keys}}, options_.replyDeadline).status();
}

Status HACLCOMDriver::WaitReady(int timeoutMs) {
  MutexLock lock(mu);
  int workerWait = timeoutMs > 0 ? timeoutMs : kDefaultWorkerWaitMs;
  // The worker's own wait is added to the reply time. With a replyDeadline of 300 ms,
  // WaitReady(1000) allows 1300 ms; with the default 15000, WaitReady(0) allows 20000 ms.
  Result<comResp> r = rpcLocked(Json{{"op", "waitready"}, {"timeoutMs", timeoutMs}},
                                std::chrono::milliseconds(workerWait) + options_.replyDeadline);
  if (!r.ok()) return r.status();
  // Not becoming ready is a normal answer, so the worker stays up and the caller may wait again.
  if (r->Ready) return Status::OK();
  return Errorf("PCOMM WaitForInputReady timed out after %dms", timeoutMs);
}

}  // namespace tarvo
