// POSIX side of ChildProcess: posix_spawn with two pipes, poll for reads.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/child_process.h"

extern char** environ;

namespace tarvo::platform {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int in = -1;   // our end of the child's standard input
  int out = -1;  // our end of the child's standard output
  bool reaped = false;
};

namespace {

std::string errnoText(int e) { return std::strerror(e); }

void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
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
  // Writes to a child that has gone must fail with EPIPE, not end the process.
  static const bool ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    if (pipeFailed) *pipeFailed = true;
    return Errorf("pipe: %s", errnoText(errno));
  }
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    int e = errno;
    if (pipeFailed) *pipeFailed = true;
    close(inPipe[0]);
    close(inPipe[1]);
    return Errorf("pipe: %s", errnoText(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    return Error(errnoText(rc));
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->in = inPipe[1];
  impl->out = outPipe[0];
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl), options));
}

ChildProcess::~ChildProcess() { Kill(); }

Status ChildProcess::Write(std::string_view data) {
  if (impl_->in < 0) return Error("write to child: input closed");
  while (!data.empty()) {
    ssize_t n = write(impl_->in, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write to child: %s", errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

void ChildProcess::CloseInput() { closeFd(&impl_->in); }

LineStatus ChildProcess::ReadLine(std::string* line, std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& cancelled, Status* error) {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    if (tooLong_) return LineStatus::kTooLong;
    if (takeLine(line)) return LineStatus::kLine;
    if (tooLong_ || buf_.size() > options_.maxLine) {
      tooLong_ = true;
      return LineStatus::kTooLong;
    }
    if (impl_->out < 0) return LineStatus::kEnd;
    if (cancelled && cancelled()) return LineStatus::kCancelled;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return LineStatus::kTimedOut;
    auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice);
    pollfd p{impl_->out, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    int r = poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (error) *error = Errorf("read from child: %s", errnoText(errno));
      return LineStatus::kFailed;
    }
    if (r == 0) continue;
    char chunk[16384];
    ssize_t n = read(impl_->out, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (error) *error = Errorf("read from child: %s", errnoText(errno));
      return LineStatus::kFailed;
    }
    if (n == 0) {
      closeFd(&impl_->out);
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void ChildProcess::Kill() {
  closeFd(&impl_->in);
  if (impl_->pid > 0 && !impl_->reaped) {
    kill(impl_->pid, SIGKILL);
    while (waitpid(impl_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
  }
  closeFd(&impl_->out);
}

bool ChildProcess::WaitExit(std::chrono::steady_clock::time_point deadline) {
  if (impl_->pid <= 0 || impl_->reaped) return true;
  for (;;) {
    pid_t r = waitpid(impl_->pid, nullptr, WNOHANG);
    if (r == impl_->pid || (r < 0 && errno != EINTR)) {
      impl_->reaped = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarvo::platform
#endif  // !_WIN32
