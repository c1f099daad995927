// Whole-file reads and writes and path joining.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/format.h"

#ifdef _WIN32
#include <io.h>
#define TARVO_OPEN _open
#define TARVO_WRITE _write
#define TARVO_CLOSE _close
#define TARVO_OFLAGS (_O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY)
#else
#include <unistd.h>
#define TARVO_OPEN ::open
#define TARVO_WRITE ::write
#define TARVO_CLOSE ::close
#define TARVO_OFLAGS (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC)
#endif

namespace tarvo {

Result<std::string> ReadFileBytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return Errorf("read %s: I/O error", path);
  return out;
}

Status WriteFileBytes(const std::string& path, std::string_view data, int mode) {
  int fd = TARVO_OPEN(path.c_str(), TARVO_OFLAGS, mode);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    auto w = TARVO_WRITE(fd, data.data() + off, static_cast<unsigned>(data.size() - off));
    if (w < 0) {
      if (errno == EINTR) continue;
      Status st = Errorf("write %s: %s", path, std::strerror(errno));
      TARVO_CLOSE(fd);
      return st;
    }
    off += static_cast<size_t>(w);
  }
  if (TARVO_CLOSE(fd) != 0) return Errorf("close %s: %s", path, std::strerror(errno));
  return Status::OK();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  char last = out.back();
  if (last != '/' && last != '\\') {
#ifdef _WIN32
    out += '\\';
#else
    out += '/';
#endif
  }
  out += name;
  return out;
}

std::string BaseName(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

}  // namespace tarvo
