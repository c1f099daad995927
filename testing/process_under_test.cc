// Child processes through posix_spawn, reaped with waitpid.
#include "testing/process_under_test.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/files.h"

// Starts a child with its output sent to files, then tracks it by pid_ until it is reaped. Exited
// and Kill both reap, store the exit status and reset pid_ to -1, so a later Signal or Kill cannot
// hit a reused process number. WaitForNumberIn polls an output file, for instance for a port that
// the child prints.
extern char** environ;

namespace tarvo::testing {

namespace {

// The result points into strings, which must outlive it unchanged; posix_spawn needs the closing
// null pointer.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessUnderTest::~ProcessUnderTest() { Kill(); }

Status ProcessUnderTest::Start(const ProcessLaunch& launch) {
  if (launch.argv.empty()) return Error("start: no program");
  std::vector<std::string> argv = launch.argv;
  std::vector<char*> cargv = pointers(argv);
  std::vector<std::string> env = launch.env.value_or(std::vector<std::string>{});
  std::vector<char*> cenv = pointers(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const char* out = launch.stdoutPath.empty() ? "/dev/null" : launch.stdoutPath.c_str();
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Duplicating descriptor 1 gives both streams one file offset; opening the path twice would let
  // them overwrite each other. It must follow the open of descriptor 1.
  if (!launch.stderrPath.empty() && launch.stderrPath == launch.stdoutPath) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    const char* err = launch.stderrPath.empty() ? "/dev/null" : launch.stderrPath.c_str();
    posix_spawn_file_actions_addopen(&fa, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.cwd.c_str());
  int rc =
      posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), launch.env ? cenv.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, and pid_ is unspecified after a failure.
  if (rc != 0) {
    pid_ = -1;
    return Error("start " + launch.argv[0] + ": " + std::strerror(rc));
  }
  status_ = -1;
  return Status::OK();
}

bool ProcessUnderTest::Exited() {
  if (pid_ <= 0) return true;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    // A child ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return true;
  }
  return false;
}

int ProcessUnderTest::WaitExit(int maxMs) {
  // Counts sleeps, not clock time: maxMs 25 checks at 0, 10 and 20, and maxMs 0 checks once. A
  // child reaped earlier still yields its stored status.
  for (int waited = 0; waited <= maxMs; waited += 10) {
    if (Exited()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ProcessUnderTest::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void ProcessUnderTest::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    pid_ = -1;
  }
}

int WaitForNumberIn(const std::string& path, const std::regex& re, int maxMs,
                    ProcessUnderTest* process) {
  for (int waited = 0;; waited += 10) {
    // Asked before the file is read, so that text written just before the child ended is still
    // found.
    bool ended = process != nullptr && process->Exited();
    std::string text = ReadTextOrEmpty(path);
    std::smatch m;
    if (std::regex_search(text, m, re)) return std::stoi(m[1]);
    if (ended || waited >= maxMs) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadTextOrEmpty(const std::string& path) {
  auto r = platform::ReadFileBytes(path);
  return r.ok() ? *r : std::string();
}

}  // namespace tarvo::testing
