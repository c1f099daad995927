// EHLLAPIDriver: loading the emulator's library, the four-pointer calls and
// the screen, cursor, field and key functions built on them.
#include "terminal/ehllapi/ehllapi_driver.h"

#include <filesystem>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "records/key_tags.h"
#include "terminal/select.h"

namespace tarvo {
namespace {

// 24 rows of 80 columns give 1920. The library numbers screen positions from 1 to this value, row
// after row.
constexpr int kScreenSize = kScreenRows * kScreenCols;
// Bounds the number of library calls one screen read can make.
constexpr int kMaxFields = 64;
constexpr auto kWaitPoll = std::chrono::milliseconds(45);

// For a connect or a screen copy, 4 and 5 mean that it was done while the session was busy or its
// input inhibited, so the result is usable.
bool connectOrCopyOK(int32_t rc) { return rc == 0 || rc == 4 || rc == 5; }

const char* mnemonicFor(std::string_view tag) {
  static const struct {
    const char* tag;
    const char* mnemonic;
  } kTable[] = {
      {"[enter]", "@E"},    {"[clear]", "@C"},   {"[tab]", "@T"},      {"[backtab]", "@B"},
      {"[home]", "@0"},     {"[up]", "@U"},      {"[down]", "@V"},     {"[left]", "@L"},
      {"[right]", "@Z"},    {"[reset]", "@R"},   {"[delete]", "@D"},   {"[backspace]", "@<"},
      {"[eraseeof]", "@F"}, {"[erinp]", "@A@F"}, {"[fldext]", "@A@E"}, {"[field+]", "@A@+"},
      {"[pgup]", "@u"},     {"[rollup]", "@u"},  {"[pgdn]", "@v"},     {"[rolldown]", "@v"},
  };
  for (const auto& e : kTable) {
    if (tag == e.tag) return e.mnemonic;
  }
  return nullptr;
}

// The function keys F1..F24: "@1".."@9", then "@a".."@o"; empty for any
// other tag.
std::string functionKeyMnemonic(std::string_view tag) {
  std::optional<AttentionTag> key = ParseAttentionTag(tag);
  if (!key || key->Key != AttentionKey::kFunction) return std::string();
  int n = key->Function;
  std::string out = "@";
  out += n <= 9 ? static_cast<char>('0' + n) : static_cast<char>('a' + (n - 10));
  return out;
}

// Accepts both kinds of slash and returns a bare file name unchanged.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// "@" starts a key code in the library's syntax, so a typed one is doubled: "a@b[enter]" becomes
// "a@@b@E". A tag that neither lookup knows is passed on as it was written.
std::string TranslateToEHLLAPI(std::string_view keys) {
  std::string out;
  for (const KeyToken& t : TokenizeKeys(keys)) {
    if (!t.IsTag) {
      if (t.Ch == '@')
        out += "@@";
      else
        out += t.Ch;
      continue;
    }
    if (const char* m = mnemonicFor(t.Tag)) {
      out += m;
    } else if (std::string f = functionKeyMnemonic(t.Tag); !f.empty()) {
      out += f;
    } else {
      out += t.Tag;
    }
  }
  return out;
}

std::vector<std::string> findEHLLAPICandidates() {
  static const char* kDirs[] = {
      "C:\\Program Files (x86)\\IBM\\Client Access\\Emulator",
      "C:\\Program Files\\IBM\\Client Access\\Emulator",
      "C:\\Program Files (x86)\\IBM\\Personal Communications",
      "C:\\Program Files\\IBM\\Personal Communications",
      "C:\\Program Files (x86)\\IBM\\Client Access",
      "C:\\Program Files\\IBM\\Client Access",
  };
  // The bare names come first and are not checked for existence, since the system's loader looks
  // for them along its own search path. Full paths are added only where the file exists.
  std::vector<std::string> out = {"PCSHLL32.dll", "EHLAPI32.dll"};
  for (const char* dir : kDirs) {
    for (const char* name : {"PCSHLL32.dll", "EHLAPI32.dll"}) {
      std::string path = std::string(dir) + "\\" + name;
      std::error_code ec;
      // The form with an error code does not throw, so an unreadable folder only drops its
      // candidate.
      if (std::filesystem::exists(std::filesystem::path(path), ec)) out.push_back(path);
    }
  }
  return out;
}

EHLLAPIDriver::EHLLAPIDriver(EHLLAPIOptions options) : options_(std::move(options)) {}

EHLLAPIDriver::~EHLLAPIDriver() { (void)Close(); }

// On success the caller owns the module and has to free it; without a usable export it is freed
// here. The first export name found wins.
Result<EHLLAPIDriver::loaded> EHLLAPIDriver::loadDLL(const std::string& path) {
  Result<platform::DynLibHandle> lib = platform::LoadDynLib(path);
  if (!lib.ok()) return lib.status();
  for (const char* name : {"hllapi", "HLLAPI", "hllapi@16"}) {
    if (void* sym = platform::FindDynLibSymbol(*lib, name)) {
      return loaded{*lib, reinterpret_cast<HllapiFn>(sym)};
    }
  }
  platform::FreeDynLib(*lib);
  return Errorf("hllapi export not found in %s", path);
}

// The library takes all its arguments by pointer and writes results back through them. The last
// one carries the position in and the return code out, and the length may come back as a result
// such as a cursor position. The caller must have checked that hllProc is set.
std::pair<int32_t, int32_t> EHLLAPIDriver::callHLLLocked(int32_t function, std::string_view data,
                                                         int32_t length, int32_t position,
                                                         char* buffer) {
  // The library gets a writable copy, so it cannot change the caller's text. Functions that return
  // data need a buffer of their own, because this copy is lost on return.
  std::string copy(data);
  copy.push_back('\0');  // an empty argument is a pointer to one zero byte
  int32_t fn = function;
  int32_t len = length;
  int32_t rc = position;
  hllProc(&fn, buffer ? buffer : copy.data(), &len, &rc);
  return {len, rc};
}

Status EHLLAPIDriver::Connect(const std::string& letter) {
  MutexLock lock(mu);
  // A list given in the options replaces the search completely.
  std::vector<std::string> candidates =
      options_.candidates.empty() ? findEHLLAPICandidates() : options_.candidates;
  Status last = Error("PCSHLL32.dll / EHLAPI32.dll not found");
  for (const std::string& path : candidates) {
    Result<loaded> lib = loadDLL(path);
    if (!lib.ok()) {
      last = lib.status();
      continue;
    }
    // Set before the connect call, which goes through hllProc. If the session is refused they are
    // cleared again, so the other methods report that nothing is connected.
    handle = lib->module;
    hllProc = lib->entry;
    dllPath = path;
    auto [len, rc] = callHLLLocked(kHllConnect, letter, static_cast<int32_t>(letter.size()), 0);
    (void)len;
    if (connectOrCopyOK(rc)) {
      // The parameters set next matter to the rest of the class: NWAIT makes the wait function
      // return its state at once, so WaitReady does the waiting itself, and STRLEN makes the
      // passed lengths count.
      session = letter;
      (void)callHLLLocked(kHllSetSessionParams, "NWAIT,STRLEN", 12, 0);
      return Status::OK();
    }
    platform::FreeDynLib(handle);
    handle = nullptr;
    hllProc = nullptr;
    // The error returned is that of the last candidate tried, so earlier failures are not
    // reported.
    last = Errorf("%s connect session %s returned rc=%d", path, letter, rc);
  }
  return last;
}

Status EHLLAPIDriver::Close() {
  MutexLock lock(mu);
  // The disconnect has to come before the module is freed, as its code lives there. Clearing both
  // pointers afterwards makes a second call do nothing.
  if (hllProc) (void)callHLLLocked(kHllDisconnect, "", 0, 0);
  if (handle) platform::FreeDynLib(handle);
  handle = nullptr;
  hllProc = nullptr;
  return Status::OK();
}

// Separate from Name so that ReadScreen can use it under the lock it already holds. The path
// outlives Close, so the name stays the same after it.
std::string EHLLAPIDriver::nameLocked() { return Format("IBM EHLLAPI (%s)", baseName(dllPath)); }

std::string EHLLAPIDriver::Name() {
  MutexLock lock(mu);
  return nameLocked();
}

Status EHLLAPIDriver::ReadScreen(ScreenSnapshot* out) {
  *out = ScreenSnapshot{};
  // Held over the copy, the cursor query and the field search, so no other call on this driver can
  // come between them.
  MutexLock lock(mu);
  if (!hllProc) return Error("EHLLAPI not connected");
  std::string buf(kScreenSize, '\0');
  auto [copied, rc] = callHLLLocked(kHllCopyPS, "", kScreenSize, 1, buf.data());
  (void)copied;
  if (!connectOrCopyOK(rc)) return Errorf("EHLLAPI ReadScreen rc=%d", rc);
  // The cursor position comes back in the length argument. If the query fails, the cursor is
  // reported at row 1, column 1 and the read still succeeds.
  auto [pos, crc] = callHLLLocked(kHllQueryCursor, "", 0, 0);
  out->CursorRow = 1;
  out->CursorCol = 1;
  if (crc == 0 && pos >= 1 && pos <= kScreenSize) {
    // Positions start at 1, hence the subtraction: 80 is row 1, column 80, and 81 is row 2, column
    // 1.
    out->CursorRow = (pos - 1) / kScreenCols + 1;
    out->CursorCol = (pos - 1) % kScreenCols + 1;
  }
  out->Fields = queryUnprotectedFieldsLocked();
  out->Connected = true;
  out->DriverName = nameLocked();
  out->Session = session;
  // Has to read the buffer before the next line moves it away.
  out->Lines = NormalizeScreenBuffer(buf);
  out->Raw = std::move(buf);
  out->Timestamp = LocalClockTime(options_.clock->Now());
  return Status::OK();
}

// Steps from one unprotected field to the next, searching each time from the last one found. A
// position that does not move forward means the search has wrapped round, and ends the loop.
std::vector<ScreenField> EHLLAPIDriver::queryUnprotectedFieldsLocked() {
  std::vector<ScreenField> fields;
  std::set<int32_t> seen;
  int32_t s = 1;
  while (static_cast<int>(fields.size()) < kMaxFields) {
    auto [p, rc] = callHLLLocked(kHllFindFieldPos, "NU", 2, s);
    // The forward check is skipped for the first field, which may lie at position 1, where the
    // search starts.
    if (rc != 0 || p <= 0 || p > kScreenSize || seen.count(p) || (!fields.empty() && p <= s)) {
      break;
    }
    seen.insert(p);
    auto [len, lrc] = callHLLLocked(kHllFindFieldLen, "T ", 2, p);
    ScreenField f;
    f.Row = (p - 1) / kScreenCols + 1;
    f.Col = (p - 1) % kScreenCols + 1;
    // 0 stands for an unknown length: the query failed, or its answer does not fit within one row.
    f.Len = (lrc == 0 && len >= 1 && len <= kScreenCols) ? len : 0;
    fields.push_back(std::move(f));
    s = p;
  }
  return fields;
}

Status EHLLAPIDriver::SetCursor(int row, int col) {
  MutexLock lock(mu);
  if (!hllProc) return Error("EHLLAPI not connected");
  // The reverse of the sum in ReadScreen: row 2, column 1 gives 160 + 1 - 80 = 81. The range is
  // not checked here; a position the library refuses comes back as its return code.
  auto [len, rc] = callHLLLocked(kHllSetCursor, "", 0, row * kScreenCols + col - kScreenCols);
  (void)len;
  if (rc != 0) return Errorf("EHLLAPI SetCursor(%d,%d) rc=%d", row, col, rc);
  return Status::OK();
}

Status EHLLAPIDriver::SendKeys(const std::string& keys) {
  MutexLock lock(mu);
  if (!hllProc) return Error("EHLLAPI not connected");
  std::string m = TranslateToEHLLAPI(keys);
  // Nothing to send counts as success, without a call to the library.
  if (m.empty()) return Status::OK();
  auto [len, rc] = callHLLLocked(kHllSendKey, m, static_cast<int32_t>(m.size()), 0);
  (void)len;
  if (!connectOrCopyOK(rc)) return Errorf("EHLLAPI SendKeys(%q) rc=%d", m, rc);
  return Status::OK();
}

Status EHLLAPIDriver::WaitReady(int timeoutMs) {
  Clock& clock = *options_.clock;
  // Uses the steady clock, so a change of the system time neither shortens nor extends the wait.
  const auto deadline = clock.Steady() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Asked before each poll, so ESC ends the wait even when the host would be ready. A function
    // in the options replaces the real key check.
    bool esc = options_.escDown ? options_.escDown() : escKeyDown();
    if (esc) return Error("aborted by ESC key");
    int32_t rc = 0;
    {
      // Locked for a single call and released before the sleep, so other calls, Close among them,
      // can get in between. That is why the connection is checked again on each pass.
      MutexLock lock(mu);
      if (!hllProc) return Error("EHLLAPI not connected");
      rc = callHLLLocked(kHllWait, "", 0, 0).second;
    }
    // 5: input inhibited by an error the host posted; the host has answered
    // and the screen shows why.
    if (rc == 0 || rc == 5) return Status::OK();
    // Tested after the poll, so a timeout of 0 still asks the host once.
    if (clock.Steady() >= deadline) return Errorf("host input ready timeout (last rc=%d)", rc);
    clock.SleepFor(kWaitPoll);
  }
}

}  // namespace tarvo
