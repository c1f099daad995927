// Test helper: a copy of build/tarvo run as a real process in a folder of
// its own, and a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/files.h"

extern char** environ;

namespace tarvo::testing {

namespace fs = std::filesystem;

inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A copy of build/tarvo started in a folder of its own, with a user home and
// a PATH whose only browser is a script that records how it was called.
class TarvoProcess {
 public:
  explicit TarvoProcess(const std::string& name) {
    dir_ = (fs::temp_directory_path() / ("tarvo-proc-" + std::to_string(getpid()) + "-" + name))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/home");
    fs::copy_file(std::string(TARVO_BINARY_DIR) + "/tarvo", dir_ + "/tarvo");
    std::ofstream(dir_ + "/bin/chromium")
        << "#!/bin/sh\necho \"$@\" >> " << dir_ << "/browser.log\n";
    fs::permissions(dir_ + "/bin/chromium", fs::perms::owner_all);
  }
  ~TarvoProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Later starts run the program under its own host name (a UTS namespace
  // through unshare), so two processes can be two machines.
  void SetHostName(std::string name) { hostName_ = std::move(name); }

  // extraEnv: more "NAME=value" entries for the process's environment.
  void Start(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> argv = {dir_ + "/tarvo"};
    if (!hostName_.empty()) {
      argv = {"/usr/bin/unshare",
              geteuid() == 0 ? "-u" : "-ru",
              "/bin/sh",
              "-c",
              "hostname \"$0\" && exec \"$@\"",
              hostName_,
              dir_ + "/tarvo"};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + dir_ + "/home", "XDG_CONFIG_HOME=" + dir_ + "/home",
                                    "PATH=" + dir_ + "/bin:/usr/bin:/bin", "USER=tester"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    ASSERT_EQ(posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits for the banner's "Local UI" line and returns the port it shows.
  int WaitForPort() {
    std::regex re("Local UI   : http://127\\.0\\.0\\.1:(\\d+)");
    for (int i = 0; i < 200; ++i) {
      std::smatch m;
      std::string out = Stdout();
      if (std::regex_search(out, m, re)) return std::stoi(m[1]);
      if (Exited()) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
  }

  // Exit status after the process ends on its own, or -1 if it keeps running.
  int WaitExit(int maxMs = 5000) {
    for (int waited = 0; waited <= maxMs; waited += 10) {
      if (Exited()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return true;
    }
    return false;
  }

  void Signal(int sig) { kill(pid_, sig); }
  std::string Stdout() { return platform::ReadFileBytes(dir_ + "/stdout").value(); }
  std::string Stderr() { return platform::ReadFileBytes(dir_ + "/stderr").value(); }
  std::string BrowserLog() {
    auto r = platform::ReadFileBytes(dir_ + "/browser.log");
    return r.ok() ? *r : std::string();
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string hostName_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A support program from the build folder on a free loopback port: it
// prints "listening on 127.0.0.1:PORT" on standard output when ready.
class SimProcess {
 public:
  // With cwd, the program starts in that folder.
  SimProcess(const std::string& program, std::vector<std::string> options, int port = 0,
             const std::string& cwd = "") {
    out_ = (fs::temp_directory_path() /
            (program + "-" + std::to_string(getpid()) + "-" + std::to_string(counter()++)))
               .string();
    std::vector<std::string> argv = {std::string(TARVO_BINARY_DIR) + "/" + program, "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::regex re("listening on 127\\.0\\.0\\.1:(\\d+)");
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      std::smatch m;
      auto text = platform::ReadFileBytes(out_);
      std::string t = text.ok() ? *text : std::string();
      if (std::regex_search(t, m, re))
        port_ = std::stoi(m[1]);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SimProcess() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::remove(out_.c_str());
    std::remove((out_ + ".err").c_str());
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the program wrote so far.
  std::string Output() {
    auto a = platform::ReadFileBytes(out_);
    auto b = platform::ReadFileBytes(out_ + ".err");
    return (a.ok() ? *a : std::string()) + (b.ok() ? *b : std::string());
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// build/tarvo-hostsim on a free loopback port, with the given options.
class HostSim : public SimProcess {
 public:
  explicit HostSim(std::vector<std::string> options = {}, int port = 0)
      : SimProcess("tarvo-hostsim", std::move(options), port) {}
};

// build/tarvo-mailsim on a free loopback port, with the given options.
class MailSim : public SimProcess {
 public:
  explicit MailSim(std::vector<std::string> options = {}, int port = 0)
      : SimProcess("tarvo-mailsim", std::move(options), port) {}
};

}  // namespace tarvo::testing
