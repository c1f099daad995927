// POSIX side of the file operations.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "platform/files.h"

namespace tarvo::platform {
namespace {

std::mutex gReplaceMu;  // one ReplaceFileAtomic at a time: they share temporary names

// Reads errno as it stands, so it has to run before another system call can change it. That is why
// the functions below build their error before they close the descriptor.
std::string errnoText() { return std::strerror(errno); }

// Writes all of data to fd; the error names path.
Status writeAll(int fd, const std::string& path, std::string_view data) {
  // write may take only part of the data, so the loop carries on from off. Empty data makes no
  // call at all and counts as success.
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errorf("write %s: %s", path, errnoText());
    // With bytes still to write, a result of zero would leave off where it is and the loop could
    // spin forever, so it is an error.
    if (w == 0) return Errorf("write %s: nothing written", path);
    off += static_cast<size_t>(w);
  }
  return Status::OK();
}

// Syncs the folder that holds path, so that a new or renamed name in it lasts.
Status syncFolderOf(const std::string& path) {
  // "/a/b" gives "/a"; a bare name such as "claim" has no parent part and means the working
  // folder, ".".
  std::string parent = std::filesystem::path(path).parent_path().string();
  const char* dir = parent.empty() ? "." : parent.c_str();
  int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Errorf("open folder %s: %s", dir, errnoText());
  Status st;
  // fsync answers EINVAL for a descriptor that does not support syncing; such a folder counts as
  // synced, since nothing more can be done for it.
  if (::fsync(dfd) != 0 && errno != EINVAL) st = Errorf("sync folder %s: %s", dir, errnoText());
  ::close(dfd);
  return st;
}

}  // namespace

Result<std::string> ReadFileBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, errnoText());
  std::string out;
  struct stat st;
  // The size is only a hint that saves reallocations. The loop reads on to the real end, so a file
  // that grows meanwhile, or that reports size 0 as those under /proc do, is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status failed = Errorf("read %s: %s", path, errnoText());
      ::close(fd);
      return failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status ReadFilePieces(const std::string& path, size_t maxPiece,
                      const std::function<bool(std::string_view)>& piece) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, errnoText());
  // At least one byte: a read into an empty buffer returns 0, which the loop would take for the
  // end of the file.
  std::string buf(std::max<size_t>(maxPiece, 1), '\0');
  Status st;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Errorf("read %s: %s", path, errnoText());
      break;
    }
    // At the end of the file piece is not called, so it never sees an empty view. A stop asked for
    // by piece leaves st OK, just as the end does.
    if (n == 0 || !piece(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  return st;
}

namespace {

// Leaves Name empty; ListFolder fills it in afterwards.
FileInfo infoOf(const struct stat& st) {
  FileInfo f;
  f.IsFolder = S_ISDIR(st.st_mode);
  f.IsRegular = S_ISREG(st.st_mode);
  f.Size = static_cast<uint64_t>(st.st_size);
  f.Modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The division drops what is below a millisecond: 1798761600 s and 250000000 ns give
  // 1798761600250.
  f.ModifiedMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return f;
}

}  // namespace

std::optional<FileInfo> StatPath(const std::string& path) {
  struct stat st;
  // stat follows links, so a link whose target is gone gives nullopt.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return infoOf(st);
}

Result<std::vector<FileInfo>> ListFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open folder %s: %s", path, errnoText());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    Status failed = Errorf("open folder %s: %s", path, errnoText());
    ::close(fd);
    return failed;
  }
  std::vector<FileInfo> out;
  Status st;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because a failed fstatat in the round before may have left it set.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) st = Errorf("read folder %s: %s", path, errnoText());
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat s;
    // Looked up relative to the open folder, so no path is joined and a folder renamed meanwhile
    // does no harm. Flag 0 follows links: a link to a folder is listed as a folder, and one
    // without a target is skipped.
    if (::fstatat(fd, e->d_name, &s, 0) != 0) continue;
    FileInfo f = infoOf(s);
    f.Name = std::string(name);
    out.push_back(std::move(f));
  }
  ::closedir(dir);  // closes fd too
  // A read error drops the entries gathered so far, so the caller never takes part of a listing
  // for the whole.
  if (!st.ok()) return st;
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<char> LastByte(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<char> out;
  struct stat st;
  char c;
  // The size check comes first: for an empty file the offset would be -1.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &c, 1, st.st_size - 1) == 1) out = c;
  ::close(fd);
  return out;
}

Status AppendFileSynced(const std::string& path, std::string_view data, int mode) {
  // Asked before open, because O_CREAT makes the file exist either way. Only a new name needs its
  // folder synced.
  bool existed = FileExists(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open %s: %s", path, errnoText());
  struct stat before;
  bool sized = ::fstat(fd, &before) == 0;
  Status st = writeAll(fd, path, data);
  if (st.ok() && ::fsync(fd) != 0) st = Errorf("sync %s: %s", path, errnoText());
  // For a file of 100 bytes whose append fails halfway, this cuts it back to 100. It is skipped
  // when fstat failed, since before then holds no length. The error reported stays the one that
  // stopped the append.
  if (!st.ok() && sized && ::ftruncate(fd, before.st_size) == 0) (void)::fsync(fd);
  if (::close(fd) != 0 && st.ok()) st = Errorf("close %s: %s", path, errnoText());
  if (st.ok() && !existed) st = syncFolderOf(path);
  return st;
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data, int mode) {
  bool given = false;
  return ReplaceFileAtomicPieces(
      path,
      [&](std::string* piece) {
        // The first call hands over all of data and the second ends the replacement. Empty data
        // still goes through as one empty piece and yields an empty file.
        if (given) return false;
        piece->assign(data);
        given = true;
        return true;
      },
      mode);
}

Status ReplaceFileAtomicPieces(const std::string& path,
                               const std::function<bool(std::string*)>& next, int mode) {
  // Held until return, also while next runs. The mutex is not recursive, so next must not itself
  // start a replacement.
  std::lock_guard<std::mutex> lock(gReplaceMu);
  // Beside the target, hence normally on the same file system, as rename requires.
  std::string tmp = path + ".tmp";
  struct stat old;
  bool keepMode = ::stat(path.c_str(), &old) == 0;
  // A temporary file left by an interrupted replacement is stale.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove %s: %s", tmp, errnoText());
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("create %s: %s", tmp, errnoText());
  Status st;
  // The mode passed to open is cut by the umask and meant for new files, so an existing file's
  // mode is set outright. 07777 keeps the permission bits and drops the file type.
  if (keepMode && ::fchmod(fd, old.st_mode & 07777) != 0) {
    st = Errorf("chmod %s: %s", tmp, errnoText());
  }
  std::string piece;
  while (st.ok() && next(&piece)) st = writeAll(fd, path, piece);
  // The bytes must be on disk before the rename; otherwise a crash could leave the final name on a
  // file whose data never arrived.
  if (st.ok() && ::fsync(fd) != 0) st = Errorf("sync %s: %s", path, errnoText());
  if (::close(fd) != 0 && st.ok()) st = Errorf("close %s: %s", path, errnoText());
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Errorf("rename %s: %s", path, errnoText());
  }
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  return syncFolderOf(path);
}

Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    // O_EXCL makes the check and the creation one step, so a taken name shows up here and not in a
    // separate test another caller could slip past.
    if (errno == EEXIST) return false;
    return Errorf("create %s: %s", path, errnoText());
  }
  Status st = writeAll(fd, path, data);
  if (st.ok() && ::fsync(fd) != 0) st = Errorf("sync %s: %s", path, errnoText());
  if (::close(fd) != 0 && st.ok()) st = Errorf("close %s: %s", path, errnoText());
  if (st.ok()) st = syncFolderOf(path);
  // The name was created by this call, so removing it frees it for a later attempt.
  if (!st.ok()) {
    ::unlink(path.c_str());
    return st;
  }
  return true;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove %s: %s", path, errnoText());
  }
  return Status::OK();
}

Status RenameFile(const std::string& from, const std::string& to) {
  // Checked first: rename() itself would replace a file of that name.
  if (FileExists(to)) return Errorf("rename %s: %s exists", from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Errorf("rename %s: %s", from, errnoText());
  }
  return syncFolderOf(to);
}

Status CreateDirectories(const std::string& path, int mode) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) == 0) {
    if (!path.empty() && !S_ISDIR(st.st_mode)) {
      // stat succeeded here, so errno says nothing useful and the cause is given by hand.
      return Errorf("create folder %s: %s", path, std::strerror(ENOTDIR));
    }
    return Status::OK();
  }
  // Trailing slashes do not count: for "a/b//" end is 2 and slash is 1, so the parent is "a". A
  // slash at 0 means the parent is the root, which needs no creating.
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    TARVO_RETURN_IF_ERROR(CreateDirectories(path.substr(0, slash), mode));
  }
  // Another process may create the folder between the stat above and this call. EEXIST is
  // therefore fine as long as the name is now a folder.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 &&
      !(errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return Errorf("create folder %s: %s", path, errnoText());
  }
  return Status::OK();
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

Result<std::unique_ptr<RandomAccessFile>> RandomAccessFile::OpenForReading(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, errnoText());
  struct stat st;
  // The size is taken once, here. Size() does not follow a file that grows later, while ReadAt
  // asks the system and does not look at size_.
  if (::fstat(fd, &st) != 0) {
    Status failed = Errorf("stat %s: %s", path, errnoText());
    ::close(fd);
    return failed;
  }
  return std::unique_ptr<RandomAccessFile>(
      new RandomAccessFile(fd, path, static_cast<uint64_t>(st.st_size)));
}

Result<std::unique_ptr<RandomAccessFile>> RandomAccessFile::CreateTemporary() {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tarvo-XXXXXX";
  // mkostemp writes the chosen name over the X's in tmpl, so the messages later show the real
  // name.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("create a temporary file in %s: %s", tmpl, errnoText());
  // Unlinked at once: the data goes with the last descriptor, crash or not.
  ::unlink(tmpl.c_str());
  return std::unique_ptr<RandomAccessFile>(new RandomAccessFile(fd, tmpl, 0));
}

RandomAccessFile::~RandomAccessFile() { ::close(static_cast<int>(handle_)); }

Result<size_t> RandomAccessFile::ReadAt(uint64_t offset, char* buf, size_t len) const {
  size_t got = 0;
  // Short reads are continued, so fewer than len bytes mean the end of the file. With 10 bytes,
  // offset 8 and len 5, the first pread gives 2, the next gives 0, and the result is 2.
  while (got < len) {
    ssize_t n =
        ::pread(static_cast<int>(handle_), buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %s", path_, errnoText());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Status RandomAccessFile::Append(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // size_ is the write position and moves with every partial write, so bytes written before a
    // failure stay counted. On a file from OpenForReading the call fails, as its descriptor is
    // read-only.
    ssize_t w = ::pwrite(static_cast<int>(handle_), data.data() + off, data.size() - off,
                         static_cast<off_t>(size_));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errorf("write %s: %s", path_, errnoText());
    if (w == 0) return Errorf("write %s: nothing written", path_);
    off += static_cast<size_t>(w);
    size_ += static_cast<uint64_t>(w);
  }
  return Status::OK();
}

}  // namespace tarvo::platform
#endif  // !_WIN32
