// Win32 side of ChildProcess: CreateProcessW with anonymous pipes; reads poll
// the pipe with PeekNamedPipe so that a deadline and a cancel hold.
#ifdef _WIN32
#include <algorithm>

#include "base/format.h"
#include "platform/child_process.h"
#include "platform/win32_text.h"

namespace tarvo::platform {

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE in = nullptr;   // our end of the child's standard input
  HANDLE out = nullptr;  // our end of the child's standard output
  bool outEnded = false;
};

namespace {

void closeHandle(HANDLE* h) {
  if (*h) CloseHandle(*h);
  *h = nullptr;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl, const ChildOptions& options)
    : impl_(std::move(impl)), options_(options) {
  buf_.reserve(options_.initialBuffer);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const ChildOptions& options,
                                                          bool* pipeFailed) {
  if (pipeFailed) *pipeFailed = false;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &sa, 0)) {
    if (pipeFailed) *pipeFailed = true;
    return Errorf("pipe: %s", SystemErrorText(GetLastError()));
  }
  if (!CreatePipe(&outRead, &outWrite, &sa, 0)) {
    if (pipeFailed) *pipeFailed = true;
    Status st = Errorf("pipe: %s", SystemErrorText(GetLastError()));
    CloseHandle(inRead);
    CloseHandle(inWrite);
    return st;
  }
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);

  std::wstring cmd = QuoteArgument(Widen(program));
  for (const auto& a : args) cmd += L" " + QuoteArgument(Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | (options.hideWindow ? STARTF_USESHOWWINDOW : 0);
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
  PROCESS_INFORMATION pi{};
  DWORD flags = options.hideWindow ? CREATE_NO_WINDOW : 0;
  std::wstring wprogram = Widen(program);
  BOOL ok = CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                           nullptr, &si, &pi);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    return Error(SystemErrorText(err));
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->in = inWrite;
  impl->out = outRead;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl), options));
}

ChildProcess::~ChildProcess() { Kill(); }

Status ChildProcess::Write(std::string_view data) {
  if (!impl_->in) return Error("write to child: input closed");
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(impl_->in, data.data(), chunk, &written, nullptr)) {
      return Errorf("write to child: %s", SystemErrorText(GetLastError()));
    }
    data.remove_prefix(written);
  }
  return Status::OK();
}

void ChildProcess::CloseInput() { closeHandle(&impl_->in); }

LineStatus ChildProcess::ReadLine(std::string* line, std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& cancelled, Status* error) {
  for (;;) {
    if (tooLong_) return LineStatus::kTooLong;
    if (takeLine(line)) return LineStatus::kLine;
    if (tooLong_ || buf_.size() > options_.maxLine) {
      tooLong_ = true;
      return LineStatus::kTooLong;
    }
    if (impl_->outEnded) return LineStatus::kEnd;
    if (cancelled && cancelled()) return LineStatus::kCancelled;
    DWORD avail = 0;
    if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &avail, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) {
        impl_->outEnded = true;
        continue;
      }
      if (error) *error = Errorf("read from child: %s", SystemErrorText(e));
      return LineStatus::kFailed;
    }
    if (avail == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return LineStatus::kTimedOut;
      Sleep(10);
      continue;
    }
    char chunk[16384];
    DWORD got = 0;
    DWORD want = std::min<DWORD>(avail, sizeof chunk);
    if (!ReadFile(impl_->out, chunk, want, &got, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) {
        impl_->outEnded = true;
        continue;
      }
      if (error) *error = Errorf("read from child: %s", SystemErrorText(e));
      return LineStatus::kFailed;
    }
    buf_.append(chunk, got);
  }
}

void ChildProcess::Kill() {
  closeHandle(&impl_->in);
  if (impl_->process) {
    TerminateProcess(impl_->process, 1);
    WaitForSingleObject(impl_->process, INFINITE);
    closeHandle(&impl_->process);
  }
  closeHandle(&impl_->out);
}

bool ChildProcess::WaitExit(std::chrono::steady_clock::time_point deadline) {
  if (!impl_->process) return true;
  auto left = deadline - std::chrono::steady_clock::now();
  DWORD ms =
      left.count() > 0
          ? static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())
          : 0;
  return WaitForSingleObject(impl_->process, ms) == WAIT_OBJECT_0;
}

}  // namespace tarvo::platform
#endif  // _WIN32
