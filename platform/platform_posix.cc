// POSIX side of the platform layer.
#ifndef _WIN32
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"

// POSIX leaves it to the program to declare this variable; StartDetached hands it on so the new
// program inherits the environment.
extern char** environ;

namespace tarvo::platform {

// Reads the link the kernel keeps to the running program, so /opt/app/bin gives /opt/app. Without
// a mounted /proc the read fails and the result is nullopt.
std::optional<std::string> executableDirNative() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.parent_path().string();
}

std::optional<std::string> WorkingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

// A start from another folder reads and writes the files of the folder it
// was started in, as it always has here.
std::optional<std::string> PerUserDataDir() { return WorkingDir(); }

Status DisableCrashDumps() {
  // Soft and hard limit both go to 0, so an unprivileged process cannot raise the limit again
  // later.
  struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    return Errorf("core file limit: %s", std::strerror(errno));
  }
#ifdef __linux__
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Errorf("not dumpable: %s", std::strerror(errno));
  }
#endif
  return Status::OK();
}

std::optional<std::string> HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // A name cut to fit the buffer may come without its terminator, so one is forced before the
  // string is built.
  buf[sizeof buf - 1] = 0;
  return std::string(buf);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // Also covers an argc of 0, where argv + 1 would lie past argv + argc.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // The pointers lead into program and args, which must stay unchanged until the spawn; the list
  // ends with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Double fork: the grandchild runs the program and is nobody's child to wait for.
  pid_t child = fork();
  if (child < 0) return Errorf("start %s: %s", program, std::strerror(errno));
  if (child == 0) {
    // A session of its own detaches the program from the terminal, so an interrupt typed there
    // does not reach it.
    setsid();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask passes on to a started program. InstallTerminationHandlers blocks SIGINT and
    // SIGTERM here, so without the empty mask the program would start deaf to both.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    // The exit code is the only news the parent gets of the spawn. _exit skips the exit handlers
    // and buffered output copied from the parent, which would otherwise run or appear twice.
    _exit(rc == 0 ? 0 : 127);
  }
  int status = 0;
  // The child ends as soon as it has spawned, so this wait is short and leaves no zombie. A signal
  // that interrupts the wait just repeats it.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("start %s: failed", program);
  return Status::OK();
}

std::optional<std::string> FindOnPath(std::string_view name) {
  auto path = GetEnv("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : Split(*path, ':')) {
    // A shell reads an empty PATH entry as the working folder; here it is skipped, so nothing is
    // picked up from there by accident.
    if (dir.empty()) continue;
    std::string candidate = JoinPath(dir, name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> BrowserCandidates() {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge"}) {
    if (auto p = FindOnPath(name)) out.push_back(*p);
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> DefaultUrlOpener(const std::string& url) {
  return {FindOnPath("xdg-open").value_or("xdg-open"), {url}};
}

void SetListenSocketOptions(std::uintptr_t socket) {
  int yes = 1;
  // Lets the bind succeed while connections of an earlier run still linger in TIME_WAIT.
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

namespace {
// One source for the set, because the signals blocked at start must be the same ones sigwait later
// takes.
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void InstallTerminationHandlers() {
  sigset_t set = terminationSet();
  // Threads inherit the mask of their creator. One started earlier would have these signals
  // unblocked, and their default action there would end the process before
  // WaitForTerminationSignal saw them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
}

bool WaitForTerminationSignal(std::chrono::steady_clock::time_point deadline) {
  sigset_t set = terminationSet();
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(secs.count());
    wait.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    if (sigtimedwait(&set, nullptr, &wait) > 0) return true;
    // EAGAIN at the time-out and EINTR both go round to the deadline check.
  }
}

namespace {

constexpr char kMagic[] = "TVP1";  // format tag of protected blobs
// A blob is the tag kMagic, the nonce, the ciphertext and the GCM tag, in that order. GCM does not
// pad, so 17 bytes of plaintext give 4 + 12 + 17 + 16 = 49 bytes.
constexpr size_t kMagicLen = 4, kNonceLen = 12, kTagLen = 16, kKeyLen = 32;

// An empty variable counts as unset; with neither set, the key goes under the working folder.
std::string configBase() {
  if (auto x = GetEnv("XDG_CONFIG_HOME"); x && !x->empty()) return *x;
  if (auto h = GetEnv("HOME"); h && !h->empty()) return JoinPath(*h, ".config");
  return std::string(1, '.');
}

std::string keyFilePath() { return JoinPath(JoinPath(configBase(), "tarvo"), "protection.key"); }

// Loads this user's key, creating it on first use.
Result<std::string> userKey(bool create) {
  std::string path = keyFilePath();
  auto existing = platform::ReadFileBytes(path);
  if (existing.ok()) {
    // The cipher reads exactly 32 bytes through a bare pointer, so a shorter key would be read
    // past its end.
    if (existing->size() != kKeyLen) return Errorf("data protection key %s: wrong size", path);
    struct stat st;
    // Bits 077 are the rights of group and others: 0600 leaves 0 and passes, 0640 leaves 040 and
    // is refused.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      return Errorf("data protection key %s: readable by others", path);
    }
    return existing;
  }
  // UnprotectData passes false, since a newly made key could not open a blob sealed under an older
  // one.
  if (!create) return Errorf("data protection key %s: missing", path);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // The error code is not looked at here; a folder that could not be made shows up when the
  // temporary file is opened.
  std::filesystem::create_directories(dir, ec);
  chmod(dir.c_str(), 0700);
  unsigned char key[kKeyLen];
  if (RAND_bytes(key, sizeof key) != 1) return Error("data protection key: no random bytes");
  // Written whole under a name of this process's own, then linked into place:
  // the key file is never seen half written, and the first process to link
  // wins.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  ::unlink(tmp.c_str());
  // O_EXCL insists on a new file and does not follow a link left under that name. Mode 0600
  // applies from creation, so the key is at no moment open to others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("data protection key %s: %s", path, std::strerror(errno));
  bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
  // The sync must come before the link, or a power loss could leave the final name on a file
  // without its contents.
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Errorf("data protection key %s: write failed", path);
  }
  // link fails when the name exists, where rename would replace it. Replacing a key would make all
  // blobs sealed under it unreadable.
  int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink below may change errno.
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // Returns the winner's key, so both processes seal with the same one. With create false the
    // second call cannot get here again, which ends the recursion.
    if (linkErr == EEXIST) return userKey(false);  // another process made it first
    return Errorf("data protection key %s: %s", path, std::strerror(linkErr));
  }
  // Syncing the folder makes the new name itself survive a power loss. It is best effort: the key
  // is already usable if it fails.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::string(reinterpret_cast<char*>(key), sizeof key);
}

// Owns the OpenSSL context, so each early return below frees it.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

Result<std::string> ProtectData(std::string_view plain) {
  auto key = userKey(true);
  if (!key.ok()) return key.status();
  unsigned char nonce[kNonceLen];
  // Each call needs a fresh nonce, since GCM loses its protection when one repeats under the same
  // key. It is not secret and travels in the blob.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error("protect: no random bytes");
  CipherCtx ctx;
  std::string out(kMagic, kMagicLen);
  out.append(reinterpret_cast<char*>(nonce), kNonceLen);
  std::string body(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  if (EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(body.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(body.data()) + len, &fin) != 1) {
    return Error("protect: encryption failed");
  }
  // len counts what the update wrote and fin what the final step added; the spare room is cut off,
  // so 17 bytes in leave 17 here.
  body.resize(static_cast<size_t>(len) + static_cast<size_t>(fin));
  unsigned char tag[kTagLen];
  // The tag covers the whole message, so it can be fetched only after the final step.
  if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1) {
    return Error("protect: encryption failed");
  }
  out += body;
  out.append(reinterpret_cast<char*>(tag), kTagLen);
  return out;
}

Result<std::string> UnprotectData(std::string_view blob) {
  // The shortest blob, from empty plaintext, is 4 + 12 + 16 = 32 bytes. This check must come
  // first, or the size subtraction for the body below would wrap around.
  if (blob.size() < kMagicLen + kNonceLen + kTagLen || blob.substr(0, kMagicLen) != kMagic) {
    return Error("unprotect: not protected data");
  }
  auto key = userKey(false);
  if (!key.ok()) return key.status().Wrap("unprotect");
  auto nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMagicLen);
  // A 49-byte blob gives 17 bytes starting at offset 16.
  std::string_view body =
      blob.substr(kMagicLen + kNonceLen, blob.size() - kMagicLen - kNonceLen - kTagLen);
  std::string tag(blob.substr(blob.size() - kTagLen));
  CipherCtx ctx;
  std::string out(body.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  // The update step already writes plaintext into out before anything is verified. Only the final
  // step compares the tag, which must be set before it, so out is returned only once that
  // succeeds.
  if (EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    return Error("unprotect: data does not verify");
  }
  out.resize(static_cast<size_t>(len) + static_cast<size_t>(fin));
  return out;
}

bool LooksProtected(std::string_view blob) {
  return blob.size() >= kMagicLen + kNonceLen + kTagLen && blob.substr(0, kMagicLen) == kMagic;
}

void ShowFatalError(const std::string&) {}

bool EscKeyDown() { return false; }

void ReturnLargeBlocksToSystem() {
#ifdef __GLIBC__
  // A fixed threshold: glibc would otherwise raise it to the largest block
  // freed so far and keep such blocks in each thread's arena.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace tarvo::platform
#endif  // !_WIN32
