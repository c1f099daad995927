// Win32 side of the file operations: every path is opened by its UTF-16 name.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/files.h"
#include "platform/win32_text.h"

namespace tarvo::platform {
namespace {

Mutex gReplaceMu;  // one ReplaceFileAtomic at a time: they share temporary names

// Reads the thread's last error code, which the next Win32 call may overwrite, so it has to run
// straight after the call that failed and before any cleanup.
std::string lastError() { return SystemErrorText(GetLastError()); }

// Sole owner of a handle: copying is disabled because two copies would close the same handle
// twice. The failure value tested is the one CreateFileW returns, so a handle from a call that
// reports failure as null does not belong here.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Writes from the handle's current position until all data is out. On an error part of the data
// may already be in the file, and undoing that is left to the caller. Empty data succeeds without
// a write.
Status writeAll(HANDLE h, const std::string& path, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit length, so one call gets at most 1 GiB: 2.5 GiB goes out as 1, 1
    // and 0.5 GiB if each write is complete.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + off, chunk, &written, nullptr)) {
      return Errorf("write %s: %s", path, lastError());
    }
    // A write that succeeds with no progress would otherwise repeat forever.
    if (written == 0) return Errorf("write %s: nothing written", path);
    off += written;
  }
  return Status::OK();
}

}  // namespace

Result<std::string> ReadFileBytes(const std::string& path) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return Errorf("open %s: %s", path, lastError());
  std::string out;
  LARGE_INTEGER size;
  // The size only saves reallocations. If it can't be had, or the file grows or shrinks meanwhile,
  // the loop below still reads up to the actual end.
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return Errorf("read %s: %s", path, lastError());
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Hands the file to the callback piece by piece from one reused buffer, so a view is valid only
// during its call. A callback that returns false stops the reading, and the result is still OK; an
// empty file never reaches the callback.
Status ReadFilePieces(const std::string& path, size_t maxPiece,
                      const std::function<bool(std::string_view)>& piece) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return Errorf("open %s: %s", path, lastError());
  // At least 1, since a zero-length read would look like the end of the file; at most 1 GiB, so
  // that the size fits a DWORD.
  std::string buf(std::clamp<size_t>(maxPiece, 1, 1u << 30), '\0');
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return Errorf("read %s: %s", path, lastError());
    }
    if (n == 0 || !piece(std::string_view(buf.data(), n))) return Status::OK();
  }
}

namespace {

// 100-nanosecond ticks since 1601.
int64_t fileTicks(const FILETIME& t) {
  // The high half is widened first, because shifting a 32-bit value by 32 is undefined.
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// 100 ns ticks since 1601 as milliseconds since 1970.
int64_t unixMillis(int64_t ticks) { return (ticks - 116444736000000000LL) / 10000; }

}  // namespace

// Any failure gives nullopt, not just a missing path. Name is left unset, unlike in ListFolder.
std::optional<FileInfo> StatPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
  FileInfo f;
  f.IsFolder = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.IsRegular = (d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  // The high half counts units of 4 GiB: high 1 and low 5 make 4294967301 bytes.
  f.Size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  f.Modified = fileTicks(d.ftLastWriteTime);
  f.ModifiedMs = unixMillis(f.Modified);
  return f;
}

// Lists the direct entries in the order the system returns them, unsorted. A failure midway drops
// the entries gathered so far and returns only the error.
Result<std::vector<FileInfo>> ListFolder(const std::string& path) {
  std::wstring pattern = Widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW d;
  // Kept out of Handle because a search handle must be closed with FindClose, not CloseHandle.
  HANDLE h =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open folder %s: %s", path, lastError());
  std::vector<FileInfo> out;
  Status st;
  do {
    std::wstring_view name = d.cFileName;
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances.
    if (name == L"." || name == L"..") continue;
    FileInfo f;
    f.Name = Narrow(name);
    f.IsFolder = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.IsRegular = (d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    f.Size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    f.Modified = fileTicks(d.ftLastWriteTime);
    f.ModifiedMs = unixMillis(f.Modified);
    out.push_back(std::move(f));
  } while (FindNextFileW(h, &d));
  // FindNextFileW returns false both at the end and on failure; only the error code tells them
  // apart, and it must be read before FindClose can change it.
  if (GetLastError() != ERROR_NO_MORE_FILES) st = Errorf("read folder %s: %s", path, lastError());
  FindClose(h);
  if (!st.ok()) return st;
  return out;
}

// True for folders as well; false whenever the attributes can't be read, whatever the reason.
bool FileExists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Compares volume serial number and file index instead of names, so different spellings and hard
// links of one file match. If either path can't be opened the answer is false, even when both
// strings are equal.
bool SameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path) -> std::optional<std::pair<DWORD, uint64_t>> {
    // Backup semantics open folders as well as files.
    Handle h(CreateFileW(Widen(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.ok() || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return std::pair<DWORD, uint64_t>(
        info.dwVolumeSerialNumber,
        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  };
  auto ia = identity(a), ib = identity(b);
  return ia && ib && *ia == *ib;
}

std::optional<char> LastByte(const std::string& path) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return std::nullopt;
  LARGE_INTEGER back;
  back.QuadPart = -1;
  char c;
  DWORD n = 0;
  // In a 3-byte file the seek lands on offset 2. In an empty file it would land before the start
  // and fails, so the result is nullopt.
  if (!SetFilePointerEx(h.get(), back, nullptr, FILE_END) ||
      !ReadFile(h.get(), &c, 1, &n, nullptr) || n != 1) {
    return std::nullopt;
  }
  return c;
}

// Creates the file if needed and returns OK only after the data is flushed to disk. On failure it
// tries to cut the file back to its former length.
Status AppendFileSynced(const std::string& path, std::string_view data, int /*mode*/) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return Errorf("open %s: %s", path, lastError());
  LARGE_INTEGER zero{}, before{};
  // Moving by zero from the end also reports the old length in before.
  if (!SetFilePointerEx(h.get(), zero, &before, FILE_END)) {
    return Errorf("seek %s: %s", path, lastError());
  }
  Status st = writeAll(h.get(), path, data);
  if (st.ok() && !FlushFileBuffers(h.get())) st = Errorf("sync %s: %s", path, lastError());
  // If a 100-byte file took 30 of 50 new bytes before the error, it is cut back to 100. The caller
  // gets the first error whether or not the cut succeeds.
  if (!st.ok() && SetFilePointerEx(h.get(), before, nullptr, FILE_BEGIN) && SetEndOfFile(h.get())) {
    FlushFileBuffers(h.get());
  }
  return st;
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data, int mode) {
  bool given = false;
  return ReplaceFileAtomicPieces(
      path,
      [&](std::string* piece) {
        // The first call delivers all the data, the second ends the sequence. Empty data still
        // counts as one piece and leaves an empty target.
        if (given) return false;
        piece->assign(data);
        given = true;
        return true;
      },
      mode);
}

// Writes the pieces to a temporary file beside the target, flushes it, closes it and then renames
// it over the target, so a failure before the rename leaves the old content in place. A false from
// next means the end of the content, not an error: what was written by then becomes the file. next
// runs with gReplaceMu held, so it must not start another replacement.
Status ReplaceFileAtomicPieces(const std::string& path,
                               const std::function<bool(std::string*)>& next, int /*mode*/) {
  MutexLock lock(gReplaceMu);
  std::wstring target = Widen(path);
  std::wstring tmp = target + L".tmp";
  // A temporary file left by an interrupted replacement is stale.
  if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
      GetLastError() != ERROR_PATH_NOT_FOUND) {
    return Errorf("remove %s.tmp: %s", path, lastError());
  }
  Status st;
  {
    // Opened without sharing, so the block has to close the handle before the rename or the delete
    // below can work.
    Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
    if (!h.ok()) return Errorf("create %s.tmp: %s", path, lastError());
    std::string piece;
    while (st.ok() && next(&piece)) st = writeAll(h.get(), path, piece);
    // Flushed before the rename, so that the target's name never points to content still waiting
    // to be written.
    if (st.ok() && !FlushFileBuffers(h.get())) {
      st = Errorf("sync %s: %s", path, lastError());
    }
  }
  if (st.ok() && !MoveFileExW(tmp.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    st = Errorf("rename %s: %s", path, lastError());
  }
  if (!st.ok()) DeleteFileW(tmp.c_str());
  return st;
}

// Returns true if the file was created, false if the name was taken, and an error otherwise.
// CREATE_NEW checks and creates in one step, so of several callers racing for a name only one gets
// true.
Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, int /*mode*/) {
  std::wstring name = Widen(path);
  Status st;
  {
    Handle h(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
      return Errorf("create %s: %s", path, SystemErrorText(e));
    }
    st = writeAll(h.get(), path, data);
    if (st.ok() && !FlushFileBuffers(h.get())) st = Errorf("sync %s: %s", path, lastError());
  }
  if (!st.ok()) {
    // Reached only for a file created above, never one that was there before. The handle is closed
    // by now; it did not share deletion, so an earlier delete would fail.
    DeleteFileW(name.c_str());
    return st;
  }
  return true;
}

// A file or folder path that is already missing counts as success, so removal can be repeated.
Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
      return Errorf("remove %s: %s", path, SystemErrorText(e));
    }
  }
  return Status::OK();
}

Status RenameFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes it fail.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) {
      return Errorf("rename %s: %s exists", from, to);
    }
    return Errorf("rename %s: %s", from, SystemErrorText(e));
  }
  return Status::OK();
}

Status CreateDirectories(const std::string& path, int /*mode*/) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Widen(path)), ec);
  if (ec) return Errorf("create folder %s: %s", path, ec.message());
  return Status::OK();
}

// Falls back to the path as given when it can't be resolved; the file need not exist.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(Widen(path)), ec);
  return ec ? path : Narrow(full.native());
}

Result<std::unique_ptr<RandomAccessFile>> RandomAccessFile::OpenForReading(
    const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open %s: %s", path, lastError());
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    // The message is built before CloseHandle, which could change the last error. No object owns
    // the handle yet, so it is closed by hand.
    Status failed = Errorf("stat %s: %s", path, lastError());
    CloseHandle(h);
    return failed;
  }
  return std::unique_ptr<RandomAccessFile>(new RandomAccessFile(
      reinterpret_cast<intptr_t>(h), path, static_cast<uint64_t>(size.QuadPart)));
}

Result<std::unique_ptr<RandomAccessFile>> RandomAccessFile::CreateTemporary() {
  wchar_t dir[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return Errorf("find the temporary folder: %s", lastError());
  wchar_t name[MAX_PATH + 1];
  // With 0 as the number, the system picks an unused name and creates the file, which is why the
  // open below uses OPEN_EXISTING.
  if (GetTempFileNameW(dir, L"trv", 0, name) == 0) {
    return Errorf("create a temporary file: %s", lastError());
  }
  // Removed by the system when the last handle closes, crash or not.
  HANDLE h =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Status failed = Errorf("open a temporary file: %s", lastError());
    // Without an open handle, delete-on-close never takes effect, so the file just created is
    // removed here.
    DeleteFileW(name);
    return failed;
  }
  return std::unique_ptr<RandomAccessFile>(
      new RandomAccessFile(reinterpret_cast<intptr_t>(h), Narrow(name), 0));
}

RandomAccessFile::~RandomAccessFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// Reads at an explicit offset, independent of the file pointer, until len bytes are in or the file
// ends. A result shorter than len, or 0 at or past the end, is not an error.
Result<size_t> RandomAccessFile::ReadAt(uint64_t offset, char* buf, size_t len) const {
  size_t got = 0;
  while (got < len) {
    OVERLAPPED at{};
    uint64_t pos = offset + got;
    // The offset is split into halves: position 0x100000005 becomes Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(len - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf + got, chunk, &n, &at)) {
      // A read with an explicit offset can report the end of the file as this error instead of as
      // zero bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return Errorf("read %s: %s", path_, lastError());
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Writes at size_, the tracked end of the file, and moves it on after each write. After an error
// size_ still counts the bytes that got through, so repeating the whole call would store those
// twice.
Status RandomAccessFile::Append(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size_ & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data() + off, chunk, &written, &at)) {
      return Errorf("write %s: %s", path_, lastError());
    }
    if (written == 0) return Errorf("write %s: nothing written", path_);
    off += written;
    size_ += written;
  }
  return Status::OK();
}

}  // namespace tarvo::platform
#endif  // _WIN32
