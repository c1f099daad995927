// Small disks: a private mount namespace and a tmpfs in a forked child.
#include "testing/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarvo::testing {

namespace {

// Runs a callback in a forked child that mounts a size-limited tmpfs in a mount namespace of its
// own. The child answers over a pipe with one tagged string: R and the callback's result, or S and
// the reason the disk could not be set up. The parent reads to the end of the stream, reaps the
// child, removes the folder and turns the tag into a value or nullopt. FillDisk uses up the space
// when called from the callback.
bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel wants an id map in a single write, so a short write is a failure and is not
  // continued.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: a mount namespace of its own, as root or as a user mapped
// to root in a new user namespace. Empty on success, else why not.
std::string privateMounts() {
  // Read before unshare, since in a new user namespace without a map these calls no longer return
  // the outer ids the map needs.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("private mount namespace: ") + std::strerror(errno);
    }
    // An unprivileged process may write gid_map only once setgroups is denied.
    writeText("/proc/self/setgroups", "deny");
    // For uid 1000 the line is "0 1000 1": root inside is user 1000 outside, for one id.
    if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "private mount namespace: no id map";
    }
  }
  // A new namespace can still share mount events with the old one; private propagation keeps the
  // tmpfs from showing outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  return std::string();
}

}  // namespace

std::optional<std::string> RunOnSmallDisk(
    size_t bytes, const std::function<std::string(const std::string& dir)>& body,
    std::string* why) {
  std::string dir = (std::filesystem::temp_directory_path() / "tarvo-small-disk-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    *why = std::string("temporary folder: ") + std::strerror(errno);
    return std::nullopt;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    *why = "pipe failed";
    ::rmdir(dir.c_str());
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    std::string out = privateMounts();
    if (out.empty() &&
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0) {
      out = std::string("tmpfs mount: ") + std::strerror(errno);
    }
    out = out.empty() ? "R" + body(dir) : "S" + out;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t w = ::write(fds[1], out.data() + off, out.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  // Drained before waitpid: a child whose answer overfills the pipe would otherwise block in write
  // and never exit.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::rmdir(dir.c_str());
  // No tag means the child died before answering, for example when its alarm went off.
  if (got.empty() || (got[0] != 'R' && got[0] != 'S')) {
    *why = "small-disk child ended without an answer (status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  if (got[0] == 'S') {
    *why = got.substr(1);
    return std::nullopt;
  }
  return got.substr(1);
}

bool FillDisk(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char block[4096] = {};
  bool full = false;
  // Stops after 1,048,576 blocks of 4096 bytes, at most 4 GiB, and then returns false.
  for (int i = 0; i < (1 << 20); ++i) {
    // A short write does not end the loop; the next write meets the full disk and sets ENOSPC.
    if (::write(fd, block, sizeof block) < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

}  // namespace tarvo::testing
