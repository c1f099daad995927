// Files through the operating system: whole reads, synced appends and
// whole-file replacement. Paths are UTF-8 text; on Windows they are opened
// by their UTF-16 names, so folders with non-ASCII names work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tarvo::platform {

// The whole file's bytes.
Result<std::string> ReadFileBytes(const std::string& path);
// Reads the file from the start and hands its bytes to piece, at most
// maxPiece at a time, until the end or until piece returns false. Errors
// read "open PATH: cause" or "read PATH: cause"; what piece saw before a
// read error stays seen.
Status ReadFilePieces(const std::string& path, size_t maxPiece,
                      const std::function<bool(std::string_view)>& piece);

// What the system tells of a file or folder.
struct FileInfo {
  std::string Name;  // in a listing: the name within the folder; else empty
  bool IsFolder = false;
  bool IsRegular = false;  // a plain file: not a folder, device, pipe or socket
  uint64_t Size = 0;
  int64_t Modified = 0;    // last write, in the system's own units; only for comparing
  int64_t ModifiedMs = 0;  // last write, milliseconds since 1970 by the file system's clock
};
// The file or folder at the path (links followed); nullopt when there is
// none or it cannot be examined.
std::optional<FileInfo> StatPath(const std::string& path);
// The entries of a folder, without "." and "..", in no particular order.
// Names are UTF-8 (read by their UTF-16 names on Windows); an entry that
// vanishes or cannot be examined while the folder is read is left out.
Result<std::vector<FileInfo>> ListFolder(const std::string& path);
// True when a file or folder exists at the path.
bool FileExists(const std::string& path);
// True when both paths name one existing file or folder (links followed; on
// Windows whatever the case or form of the names).
bool SameFile(const std::string& a, const std::string& b);
// The file's last byte; nullopt when it is missing, empty or unreadable.
std::optional<char> LastByte(const std::string& path);

// Appends data to the file, creating it with the given mode, and flushes it
// to stable storage (fsync; FlushFileBuffers on Windows) before returning; a
// new file's folder is synced too. When a write or the flush fails, the file
// is cut back to its length before the call where the system allows, so no
// part of data stays behind.
Status AppendFileSynced(const std::string& path, std::string_view data, int mode = 0644);

// Replaces the file's contents in one step: writes a temporary file beside
// it, flushes it, renames it over the file and syncs the folder. At any
// moment, a crash included, the file holds either the old or the new bytes;
// on failure the old file is untouched and the temporary file removed. A new
// file gets the given mode, an existing one keeps its own. One replacement
// at a time per process.
Status ReplaceFileAtomic(const std::string& path, std::string_view data, int mode = 0644);
// ReplaceFileAtomic with the bytes given in pieces, so that a large file is
// never held whole: next sets *piece to the next bytes and returns false
// when there are no more. next runs while the replacement is under way.
Status ReplaceFileAtomicPieces(const std::string& path,
                               const std::function<bool(std::string*)>& next, int mode = 0644);

// A file read at any offset, and appended to when it is a temporary one;
// closed when destroyed. One thread at a time.
class RandomAccessFile {
 public:
  // Opens an existing file for reading.
  static Result<std::unique_ptr<RandomAccessFile>> OpenForReading(const std::string& path);
  // Creates an empty file in the system's temporary folder for reading and
  // appending; it is removed when closed, or when the process ends.
  static Result<std::unique_ptr<RandomAccessFile>> CreateTemporary();

  ~RandomAccessFile();
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  uint64_t Size() const { return size_; }
  // Reads up to len bytes at offset; fewer only at the end of the file.
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const;
  // Writes data at the end of the file.
  Status Append(std::string_view data);
  const std::string& path() const { return path_; }

 private:
  RandomAccessFile(intptr_t handle, std::string path, uint64_t size)
      : handle_(handle), path_(std::move(path)), size_(size) {}
  intptr_t handle_;   // the file descriptor, or the Windows HANDLE
  std::string path_;  // for messages
  uint64_t size_;
};

// Creates the file holding data only when nothing has its name yet (O_EXCL;
// CREATE_NEW on Windows, which SMB shares honour), flushed to stable storage.
// Returns false, writing nothing, when the name is taken; of two callers at
// once exactly one gets true. A failed write removes the file again.
Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, int mode = 0644);

// Removes a file; one that is already missing is not an error.
Status RemoveFile(const std::string& path);
// Gives a file or folder a new name in the same file system and syncs the
// folder. Fails when something already has the new name.
Status RenameFile(const std::string& from, const std::string& to);
// Creates a folder and its missing parents; folders it creates get the
// given mode (less the process's umask) where the system has modes.
Status CreateDirectories(const std::string& path, int mode = 0777);
// The path made absolute against the working folder; unchanged on failure.
std::string AbsolutePath(const std::string& path);

}  // namespace tarvo::platform
