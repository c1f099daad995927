// Win32 side of the platform layer. user32 and kernel32 entry points that the
// drivers use are bound by name on first use.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/platform.h"
#include "platform/win32_text.h"

namespace tarvo::platform {

namespace {

Mutex gSignalMu;
CondVar gSignalCv;
bool gSignalled GUARDED_BY(gSignalMu) = false;

BOOL WINAPI consoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      MutexLock lock(gSignalMu);
      gSignalled = true;
      gSignalCv.NotifyAll();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

using GetAsyncKeyStateFn = SHORT(WINAPI*)(int);

}  // namespace

std::optional<std::string> executableDirNative() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // 0 means failure. A path that does not fit is cut and the full buffer size returned, so n equal
  // to the size is refused too.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  size_t slash = buf.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::nullopt;
  return Narrow(buf.substr(0, slash));
}

std::optional<std::string> WorkingDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return Narrow(buf);
}

std::optional<std::string> PerUserDataDir() {
  auto local = GetEnv("LOCALAPPDATA");
  if (!local || local->empty()) return std::nullopt;
  return JoinPath(*local, "Tarvo");
}

namespace {

// Ends the process at an unhandled fault before error reporting runs.
LONG WINAPI endWithoutDump(EXCEPTION_POINTERS*) {
  // Fixed text in static storage: after a fault the heap may be damaged, so nothing here
  // allocates.
  static const char kMessage[] = "Tarvo stopped after a fault.\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &written, nullptr);
  // Ends the process without running exit handlers or DLL detach code, which could fault again or
  // hang.
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);
constexpr DWORD kWerNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP

}  // namespace

Status DisableCrashDumps() {
  // SetErrorMode returns the old mode only while setting a new one. The first call fetches it and
  // the second puts it back with two flags added, so flags already set are kept.
  UINT mode = SetErrorMode(0);
  SetErrorMode(mode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(endWithoutDump);
  // Should a report still be made, it leaves the heap out.
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
    // Looked up by name, so a system without this entry point just skips the step and the result
    // is still OK.
    auto fn = reinterpret_cast<WerSetFlagsFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "WerSetFlags")));
    if (fn && FAILED(fn(kWerNoHeap))) return Error("error reporting: flags not set");
  }
  return Status::OK();
}

std::optional<std::string> HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  // Goes in as the buffer's capacity with the terminator and comes back as the name's length
  // without it.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return std::nullopt;
  return Narrow(std::wstring_view(buf, n));
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // Falls back to argv, whose text stays in the local code page.
  if (wide == nullptr) {
    return argc <= 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  // Entry 0 is the program's own name, so copying starts at 1. The array and its strings are one
  // block, freed only after the last copy.
  for (int i = 1; i < n; ++i) out.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> GetEnv(const char* name) {
  std::wstring wname = Widen(name);
  // Asked with no buffer, the call returns the size including the terminator; the second call
  // returns the length without it. For "abc" that is 4, then 3. A variable set to nothing gives 1
  // here, which tells it from an unset one.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Windows passes a single command line, which the new program splits itself. Quoting each part
  // keeps an argument with spaces whole, and the program's name comes first as its argument 0.
  std::wstring cmd = QuoteArgument(Widen(program));
  for (const auto& a : args) cmd += L" " + QuoteArgument(Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring exe = Widen(program);
  // CreateProcessW does not search PATH for a name given as its first argument. A bare name such
  // as the "rundll32" of DefaultUrlOpener is therefore left to the command line, where the search
  // applies.
  bool hasPath = program.find_first_of("\\/") != std::string::npos;
  // The command line must be writable, since CreateProcessW may change it in place; hence data()
  // of a local string. FALSE keeps this process's handles, such as sockets, out of the new
  // program.
  if (!CreateProcessW(hasPath ? exe.c_str() : nullptr, cmd.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return Errorf("start %s: error %d", program, static_cast<int>(GetLastError()));
  }
  // Closing the handles does not stop the program; keeping them would leak two for each start.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status::OK();
}

std::optional<std::string> FindOnPath(std::string_view name) {
  wchar_t buf[MAX_PATH];
  std::wstring w = Widen(name);
  // The extension is added only to a name that has none.
  DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", MAX_PATH, buf, nullptr);
  // When the buffer is too small, the result is the size needed, so a value of MAX_PATH or more
  // means buf holds no usable path.
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return Narrow(std::wstring_view(buf, n));
}

std::vector<std::string> BrowserCandidates() {
  std::vector<std::string> paths = {
      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
  };
  // Installations for a single user live under this folder; they come after the machine-wide ones
  // in the order of preference.
  if (auto local = GetEnv("LOCALAPPDATA"); local && !local->empty()) {
    paths.push_back(JoinPath(*local, "Microsoft\\Edge\\Application\\msedge.exe"));
    paths.push_back(JoinPath(*local, "Google\\Chrome\\Application\\chrome.exe"));
  }
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (GetFileAttributesW(Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES) out.push_back(p);
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> DefaultUrlOpener(const std::string& url) {
  return {"rundll32", {"url.dll,FileProtocolHandler", url}};
}

void SetListenSocketOptions(std::uintptr_t socket) {
  int yes = 1;
  // On Windows SO_REUSEADDR would let another process bind the same port while this one listens;
  // exclusive use rules that out.
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
}

void InstallTerminationHandlers() { SetConsoleCtrlHandler(consoleHandler, TRUE); }

// The Windows heap hands large blocks to and from the system itself.
void ReturnLargeBlocksToSystem() {}

bool WaitForTerminationSignal(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(gSignalMu);
  while (!gSignalled) {
    if (!gSignalCv.WaitUntil(gSignalMu, deadline)) return gSignalled;
  }
  return true;
}

Result<std::string> ProtectData(std::string_view plain) {
  // DATA_BLOB has no const form, hence the cast; the input is only read.
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  // With prompts forbidden the call fails where it would otherwise show a dialog. No machine-wide
  // flag is given, so the data is bound to the current user.
  if (!CryptProtectData(&in, L"Tarvo", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return Errorf("protect: error %d", static_cast<int>(GetLastError()));
  }
  // Copied by length, as the output is binary and may hold zero bytes. The system allocated the
  // block, so it goes back through LocalFree, after the copy.
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

Result<std::string> UnprotectData(std::string_view blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  // Data that was altered or sealed for another user fails here and comes back as an error, not as
  // garbage.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return Errorf("unprotect: error %d", static_cast<int>(GetLastError()));
  }
  std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return plain;
}

bool LooksProtected(std::string_view blob) {
  // A DPAPI blob starts with its version, 1, and the provider's GUID; the
  // GUID is not compared, since Wine writes one of its own. No sync key is
  // base64 of 60 bytes or more starting with a 32-bit 1.
  static constexpr char kVersion[] = {1, 0, 0, 0};
  return blob.size() >= 60 && blob.substr(0, 4) == std::string_view(kVersion, 4);
}

void ShowFatalError(const std::string& message) {
  if (GetEnv("TARVO_NO_DIALOGS")) return;
  using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) return;
  auto fn = reinterpret_cast<MessageBoxWFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  if (fn != nullptr) {
    fn(nullptr, Widen(message).c_str(), L"Tarvo",
       MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
  }
}

bool EscKeyDown() {
  // The lookup runs once, on the first call, and later calls reuse its result, even a null one.
  static GetAsyncKeyStateFn fn = [] {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return user32 ? reinterpret_cast<GetAsyncKeyStateFn>(
                        reinterpret_cast<void*>(GetProcAddress(user32, "GetAsyncKeyState")))
                  : nullptr;
  }();
  if (!fn) return false;
  // The top bit says the key is down now; the other bits are masked off. So 0x8001 counts as held,
  // while 0x0001 does not.
  return (static_cast<unsigned short>(fn(0x1B)) & 0x8000) != 0;
}

}  // namespace tarvo::platform
#endif  // _WIN32
