// The XLSX reader: opens the package with libzip and streams each needed
// part through expat straight from the inflate stream.
#include "ingest/xlsx_reader.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "ingest/unicode.h"
#include "ingest/xlsx_colors.h"
#include "ingest/xml_stream.h"

namespace tarvo {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBigChunk = 256 * 1024;
constexpr size_t kRing = 4;
constexpr uint64_t kThreadedPartBytes = 1 << 20;
constexpr std::string_view kOle2Magic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// ---- package ------------------------------------------------------------

using PackageBytes = XlsxSource;

class BufferBytes : public PackageBytes {
 public:
  explicit BufferBytes(std::string_view b) : b_(b) {}
  uint64_t Size() const override { return b_.size(); }
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const override {
    if (offset >= b_.size()) return size_t{0};
    size_t n = std::min<size_t>(len, b_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, b_.data() + offset, n);
    return n;
  }

 private:
  std::string_view b_;
};

class FileBytes : public PackageBytes {
 public:
  explicit FileBytes(const platform::RandomAccessFile& f) : f_(f) {}
  uint64_t Size() const override { return f_.Size(); }
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const override {
    return f_.ReadAt(offset, buf, len);
  }

 private:
  const platform::RandomAccessFile& f_;
};

// The bytes from start to the end as a seekable libzip source; only the
// parts being read pass through memory, a small buffer at a time.
class SourceWindow {
 public:
  SourceWindow(const PackageBytes* bytes, uint64_t start)
      : bytes_(bytes), start_(start), size_(bytes->Size() - std::min(start, bytes->Size())) {
    zip_error_init(&err_);
  }
  ~SourceWindow() { zip_error_fini(&err_); }
  SourceWindow(const SourceWindow&) = delete;
  SourceWindow& operator=(const SourceWindow&) = delete;

  static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<SourceWindow*>(self)->call(data, len, cmd);
  }

 private:
  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        uint64_t n = std::min<uint64_t>(len, size_ - std::min(pos_, size_));
        if (n == 0) return 0;
        Result<size_t> got =
            bytes_->ReadAt(start_ + pos_, static_cast<char*>(data), static_cast<size_t>(n));
        if (!got.ok()) {
          zip_error_set(&err_, ZIP_ER_READ, EIO);
          return -1;
        }
        pos_ += *got;
        return static_cast<zip_int64_t>(*got);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&err_, data, len);
      case ZIP_SOURCE_SEEK: {
        zip_int64_t at = zip_source_seek_compute_offset(pos_, size_, data, len, &err_);
        if (at < 0) return -1;
        pos_ = static_cast<uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&err_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  const PackageBytes* bytes_;
  const uint64_t start_, size_;
  uint64_t pos_ = 0;
  zip_error_t err_;
};

enum class PartState { kOk, kMissing, kUnreadable, kDamaged };

// What an Office compound file holds, by the streams its directory names.
enum class CompoundKind { kOther, kEncryptedPackage, kLegacyWorkbook };

uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Walks the directory of a compound file: an encrypted workbook holds an
// "EncryptedPackage" stream, an old-format (.xls) one a "Workbook" or
// "Book" stream. A directory that cannot be followed gives kOther.
CompoundKind compoundKind(const PackageBytes& bytes) {
  constexpr uint32_t kLastSector = 0xFFFFFFFA;  // higher values end a chain
  constexpr size_t kMaxDirectorySectors = 4096;
  constexpr size_t kMaxFatSectors = 1 << 16;
  std::string header(512, '\0');
  Result<size_t> got = bytes.ReadAt(0, header.data(), header.size());
  if (!got.ok() || *got != header.size()) return CompoundKind::kOther;
  const unsigned shift = static_cast<unsigned char>(header[0x1E]) |
                         static_cast<unsigned>(static_cast<unsigned char>(header[0x1F])) << 8;
  if (shift != 9 && shift != 12) return CompoundKind::kOther;
  const size_t sectorSize = size_t{1} << shift;
  const size_t perSector = sectorSize / 4;
  auto readSector = [&](uint32_t sector, std::string* out) {
    out->assign(sectorSize, '\0');
    Result<size_t> n = bytes.ReadAt((uint64_t{sector} + 1) << shift, out->data(), sectorSize);
    return n.ok() && *n == sectorSize;
  };
  // The FAT's sectors: 109 in the header, the rest in the DIFAT chain.
  std::vector<uint32_t> fat;
  for (size_t i = 0; i < 109; ++i) fat.push_back(le32(header, 0x4C + 4 * i));
  std::string sec;
  for (uint32_t d = le32(header, 0x44); d <= kLastSector && fat.size() < kMaxFatSectors;) {
    if (!readSector(d, &sec)) return CompoundKind::kOther;
    for (size_t i = 0; i + 1 < perSector; ++i) fat.push_back(le32(sec, 4 * i));
    d = le32(sec, sectorSize - 4);
  }
  auto next = [&](uint32_t sector, uint32_t* out) {
    size_t at = sector / perSector;
    if (at >= fat.size() || fat[at] > kLastSector) return false;
    std::string f;
    if (!readSector(fat[at], &f)) return false;
    *out = le32(f, 4 * (sector % perSector));
    return true;
  };
  bool legacy = false;
  uint32_t d = le32(header, 0x30);
  for (size_t walked = 0; d <= kLastSector && walked < kMaxDirectorySectors; ++walked) {
    if (!readSector(d, &sec)) return CompoundKind::kOther;
    for (size_t e = 0; e + 128 <= sectorSize; e += 128) {
      size_t len = static_cast<unsigned char>(sec[e + 0x40]) |
                   static_cast<size_t>(static_cast<unsigned char>(sec[e + 0x41])) << 8;
      if (len < 2 || len > 64 || sec[e + 0x42] != 2) continue;  // streams only
      std::string name;
      for (size_t i = 0; i + 2 < len; i += 2) {
        char16_t c = static_cast<char16_t>(static_cast<unsigned char>(sec[e + i]) |
                                           static_cast<unsigned char>(sec[e + i + 1]) << 8);
        name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      }
      if (name == "EncryptedPackage") return CompoundKind::kEncryptedPackage;
      if (name == "Workbook" || name == "Book") legacy = true;
    }
    if (!next(d, &d)) break;
  }
  return legacy ? CompoundKind::kLegacyWorkbook : CompoundKind::kOther;
}

class Package {
 public:
  Package() = default;
  ~Package() {
    if (zip_ != nullptr) zip_discard(zip_);
  }
  // Opens the archive in the bytes, which must outlive the package.
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  Status Open(const PackageBytes* bytes) {
    char magic[kOle2Magic.size()];
    Result<size_t> head = bytes->ReadAt(0, magic, sizeof magic);
    if (head.ok() && *head == sizeof magic && std::string_view(magic, sizeof magic) == kOle2Magic) {
      if (compoundKind(*bytes) == CompoundKind::kLegacyWorkbook) {
        return Errorf(
            "invalid xlsx zip: the workbook is in the old Excel format (.xls); open it in Excel, "
            "save it as .xlsx and send it again");
      }
      return Errorf(
          "invalid xlsx zip: the workbook is encrypted with a password; save it without a "
          "password and send it again");
    }
    Status st = openZip(bytes, 0);
    if (!st.ok()) {
      // Bytes in front of the archive: its offsets count from where the
      // archive really starts.
      uint64_t prefix = archivePrefix(*bytes);
      if (prefix == 0 || !openZip(bytes, prefix).ok()) return st;
    }
    zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (name == nullptr) continue;
      // Two entries of one name: readers disagree on which counts, so the
      // values read could differ from those the clerk saw.
      if (!index_.emplace(partKey(name), static_cast<zip_uint64_t>(i)).second) {
        return Errorf("invalid xlsx zip: the package holds the part %s twice", name);
      }
    }
    return Status::OK();
  }

  bool Has(std::string_view path) const { return index_.count(partKey(path)) > 0; }

  // The part's declared inflated size, 0 when unknown.
  uint64_t DeclaredSize(std::string_view path) {
    auto it = index_.find(partKey(path));
    if (it == index_.end()) return 0;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, it->second, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
    return st.size;
  }

  // Streams the part into the parser. A part larger than the limit, by its
  // declared size or as inflated, is an error; missing and unreadable parts
  // are reported through state. Reading never goes past the declared size:
  // a part that inflates further is an error when needed, else kDamaged.
  Status Read(std::string_view path, uint64_t limit, bool needed, XmlStream* xml,
              PartState* state) {
    std::string_view p = path;
    if (StartsWith(p, "/")) p.remove_prefix(1);
    auto it = index_.find(partKey(path));
    if (it == index_.end()) {
      *state = PartState::kMissing;
      return Status::OK();
    }
    *state = PartState::kUnreadable;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, it->second, 0, &st) != 0) return Status::OK();
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) return tooLarge(p, limit);
    if (st.valid & ZIP_STAT_SIZE) {
      if (st.size > budget_) return overBudget();
    }
    zip_file_t* f = zip_fopen_index(zip_, it->second, 0);
    if (f == nullptr) return Status::OK();
    // Never more than the declared size: what inflates past it is damage
    // (or a bomb), and reading it would take unbounded time.
    uint64_t cap = std::min(limit, budget_);
    bool declared = (st.valid & ZIP_STAT_SIZE) != 0;
    if (declared) cap = std::min<uint64_t>(cap, st.size);
    uint64_t got = 0;
    ReadEnd end = declared && st.size >= kThreadedPartBytes ? inflateThreaded(f, cap, xml, &got)
                                                            : inflateInline(f, cap, xml, &got);
    zip_fclose(f);
    budget_ -= std::min(budget_, got);
    if (end == ReadEnd::kTooLarge) {
      if (declared && got > st.size) {
        if (!needed) {
          *state = PartState::kDamaged;
          return Status::OK();
        }
        return Errorf("invalid xlsx zip: part %s inflates past its declared size of %d bytes", p,
                      st.size);
      }
      if (got > limit) return tooLarge(p, limit);
      return overBudget();
    }
    if (end == ReadEnd::kReadError) return Status::OK();
    *state = PartState::kOk;
    return Status::OK();
  }

 private:
  enum class ReadEnd { kDone, kReadError, kTooLarge };

  static ReadEnd inflateInline(zip_file_t* f, uint64_t limit, XmlStream* xml, uint64_t* got) {
    std::unique_ptr<char[]> buf(new char[kChunk]);
    uint64_t& total = *got;
    for (;;) {
      zip_int64_t n = zip_fread(f, buf.get(), kChunk);
      if (n < 0) return ReadEnd::kReadError;
      if (n == 0) return ReadEnd::kDone;
      total += static_cast<uint64_t>(n);
      if (total > limit) return ReadEnd::kTooLarge;
      if (!xml->Feed(buf.get(), static_cast<size_t>(n))) return ReadEnd::kDone;
    }
  }

  // Large parts inflate on a second thread while this one parses, through
  // a small ring of buffers, so memory stays at kRing * kBigChunk.
  static ReadEnd inflateThreaded(zip_file_t* f, uint64_t limit, XmlStream* xml, uint64_t* got) {
    struct Slot {
      std::unique_ptr<char[]> data{new char[kBigChunk]};
      size_t len = 0;
    };
    Slot ring[kRing];
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu: filled counts the slots ready for the parser (the
    // parser's current slot included); done and end are set once by the
    // inflater, stop by the parser.
    size_t filled = 0;
    bool done = false, stop = false;
    ReadEnd end = ReadEnd::kDone;

    // Thread creation is the one call here that throws; without a thread
    // the part is read inline.
    std::thread inflater;
    try {
      inflater = std::thread([&] {
        uint64_t& total = *got;
        for (size_t i = 0;; i = (i + 1) % kRing) {
          {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return filled < kRing || stop; });
            if (stop) return;
          }
          Slot& slot = ring[i];
          size_t got = 0;
          ReadEnd e = ReadEnd::kDone;
          bool eof = false;
          while (got < kBigChunk) {
            zip_int64_t n = zip_fread(f, slot.data.get() + got, kBigChunk - got);
            if (n < 0) {
              e = ReadEnd::kReadError;
              break;
            }
            if (n == 0) {
              eof = true;
              break;
            }
            got += static_cast<size_t>(n);
            total += static_cast<uint64_t>(n);
            if (total > limit) {
              e = ReadEnd::kTooLarge;
              break;
            }
          }
          std::lock_guard<std::mutex> lock(mu);
          if (e != ReadEnd::kDone) {
            end = e;
            done = true;
            cv.notify_all();
            return;
          }
          slot.len = got;
          if (got > 0) ++filled;
          if (eof) done = true;
          cv.notify_all();
          if (eof) return;
        }
      });
    } catch (...) {
      return inflateInline(f, limit, xml, got);
    }

    bool xmlFailed = false;
    for (size_t i = 0;; i = (i + 1) % kRing) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return filled > 0 || done; });
        if (filled == 0 || end != ReadEnd::kDone) break;
      }
      xmlFailed = !xml->Feed(ring[i].data.get(), ring[i].len);
      std::lock_guard<std::mutex> lock(mu);
      --filled;
      if (xmlFailed) stop = true;
      cv.notify_all();
      if (xmlFailed) break;
    }
    inflater.join();
    return xmlFailed ? ReadEnd::kDone : end;
  }

  Status openZip(const PackageBytes* bytes, uint64_t start) {
    if (zip_ != nullptr) {
      zip_discard(zip_);
      zip_ = nullptr;
    }
    window_ = std::make_unique<SourceWindow>(bytes, start);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&SourceWindow::Callback, window_.get(), &err);
    if (src == nullptr) return openError(&err);
    zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (zip_ == nullptr) {
      zip_source_free(src);
      return openError(&err);
    }
    zip_error_fini(&err);
    return Status::OK();
  }

  // How many bytes stand in front of the archive, by its end record: the
  // central directory lies right before that record, wherever its recorded
  // offset says. 0 when there is no end record or nothing in front.
  static uint64_t archivePrefix(const PackageBytes& bytes) {
    constexpr uint64_t kEndRecord = 22;
    const uint64_t size = bytes.Size();
    if (size < kEndRecord) return 0;
    // The end record and its comment of at most 65535 bytes.
    const uint64_t from = size > kEndRecord + 65535 ? size - kEndRecord - 65535 : 0;
    std::string tail(static_cast<size_t>(size - from), '\0');
    Result<size_t> got = bytes.ReadAt(from, tail.data(), tail.size());
    if (!got.ok() || *got != tail.size()) return 0;
    std::string_view b = tail;
    for (size_t i = b.size() - kEndRecord + 1; i-- > 0;) {
      if (b.compare(i, 4, "PK\x05\x06") != 0) continue;
      auto u32 = [&](size_t at) {
        return static_cast<uint64_t>(static_cast<unsigned char>(b[at])) |
               static_cast<uint64_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
               static_cast<uint64_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
               static_cast<uint64_t>(static_cast<unsigned char>(b[at + 3])) << 24;
      };
      const uint64_t at = from + i;
      uint64_t cdSize = u32(i + 12), cdOffset = u32(i + 16);
      if (cdSize > at || cdOffset > at - cdSize) return 0;
      return at - cdSize - cdOffset;
    }
    return 0;
  }

  // Part names compare without regard to ASCII case, with either separator
  // and without a leading "/".
  static std::string partKey(std::string_view name) {
    std::string k = AsciiLower(name);
    std::replace(k.begin(), k.end(), '\\', '/');
    if (StartsWith(k, "/")) k.erase(0, 1);
    return k;
  }

  Status overBudget() const {
    return Errorf("workbook is larger than the limit of %d bytes for all its parts together",
                  totalBudget_);
  }

 public:
  void SetBudget(uint64_t bytes) { budget_ = totalBudget_ = bytes; }
  // Counts bytes against the budget that were not read through Read (a
  // sheet that repeats an earlier one); false past the budget.
  bool Charge(uint64_t bytes) {
    if (bytes > budget_) {
      budget_ = 0;
      return false;
    }
    budget_ -= bytes;
    return true;
  }
  Status OverBudget() const { return overBudget(); }

 private:
  static Status openError(zip_error_t* err) {
    Status st = Errorf("invalid xlsx zip: %s", zip_error_strerror(err));
    zip_error_fini(err);
    return st;
  }
  static Status tooLarge(std::string_view path, uint64_t limit) {
    return Errorf("part %s is larger than the limit of %d bytes", path, limit);
  }

  std::unique_ptr<SourceWindow> window_;  // outlives zip_, which reads through it
  zip_t* zip_ = nullptr;
  std::map<std::string, zip_uint64_t, std::less<>> index_;
  uint64_t budget_ = UINT64_MAX, totalBudget_ = UINT64_MAX;
};

// Reads one part wholly through events; state tells whether it was there.
struct PartResult {
  Status status;  // only the size limit fails here
  PartState state = PartState::kMissing;
  bool xmlOk = false;
  std::string xmlError;
};

enum class Need { kNeeded, kOptional };

PartResult readXml(Package* pkg, std::string_view path, uint64_t limit, XmlEvents* events,
                   Need need = Need::kNeeded) {
  PartResult r;
  XmlStream xml(events);
  r.status = pkg->Read(path, limit, need == Need::kNeeded, &xml, &r.state);
  if (!r.status.ok() || r.state != PartState::kOk) return r;
  r.xmlOk = xml.Finish();
  r.xmlError = xml.error();
  return r;
}

// ---- path helpers -------------------------------------------------------

// Lexical clean of a slash-separated path: drops "." and empty elements and
// resolves ".." against earlier elements.
std::string cleanPath(std::string_view p) {
  bool rooted = StartsWith(p, "/");
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
    } else {
      out.push_back(el);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += "/";
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

// A relationship target as a part path: from the package root when it
// starts with "/", else from the folder of the part that names it ("xl" for
// the usual workbook part); one starting with "xl/" is taken as it stands.
std::string resolveTarget(std::string_view base, std::string t) {
  std::replace(t.begin(), t.end(), '\\', '/');
  if (StartsWith(t, "/")) return cleanPath(t.substr(1));
  if (StartsWith(t, "xl/")) return t;
  return cleanPath(base.empty() ? t : std::string(base) + "/" + t);
}

std::string sheetTarget(std::string_view base, const std::string& target, size_t position) {
  return resolveTarget(base, target.empty() ? Format("worksheets/sheet%d.xml", position) : target);
}

std::string_view folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The relationships part of a part: "xl/workbook.xml" has
// "xl/_rels/workbook.xml.rels".
std::string relsOf(std::string_view path) {
  std::string_view dir = folderOf(path);
  std::string_view name = dir.empty() ? path : path.substr(dir.size() + 1);
  return (dir.empty() ? "" : std::string(dir) + "/") + "_rels/" + std::string(name) + ".rels";
}

// ---- shared strings -----------------------------------------------------

struct SharedStrings {
  std::shared_ptr<std::string> pool = std::make_shared<std::string>();
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length
};

class SharedStringsEvents : public XmlEvents {
 public:
  explicit SharedStringsEvents(SharedStrings* out) : out_(out) {}
  void OnStart(std::string_view local, const char**) override {
    if (depth_ == 0) {
      if (local == "si") {
        depth_ = 1;
        t_.clear();
        runs_.clear();
        hasRuns_ = false;
      }
      return;
    }
    ++depth_;
    if (depth_ == 2 && local == "t") {
      t_.clear();
      capture_ = &t_;
    } else if (depth_ == 2 && local == "r") {
      hasRuns_ = true;
      runs_.emplace_back();
    } else if (depth_ == 3 && local == "t" && inRun_) {
      runs_.back().clear();
      capture_ = &runs_.back();
    }
    if (depth_ == 2) inRun_ = local == "r";
    if (capture_ != nullptr && captureDepth_ == 0) captureDepth_ = depth_;
  }
  void OnEnd(std::string_view) override {
    if (depth_ == 0) return;
    if (depth_ == 1) {
      std::string_view s = t_;
      std::string joined;
      if (hasRuns_) {
        for (const std::string& r : runs_) joined += r;
        s = joined;
      }
      out_->spans.emplace_back(static_cast<uint32_t>(out_->pool->size()),
                               static_cast<uint32_t>(s.size()));
      out_->pool->append(s);
    }
    if (depth_ == 2) inRun_ = false;
    if (depth_ == captureDepth_) {
      capture_ = nullptr;
      captureDepth_ = 0;
    }
    --depth_;
  }
  void OnText(std::string_view text) override {
    if (capture_ != nullptr && depth_ == captureDepth_) capture_->append(text);
  }

 private:
  SharedStrings* out_;
  int depth_ = 0;  // 1 inside "si"
  int captureDepth_ = 0;
  bool inRun_ = false;
  bool hasRuns_ = false;
  std::string* capture_ = nullptr;
  std::string t_;
  std::vector<std::string> runs_;
};

// ---- styles -------------------------------------------------------------

struct Color {
  std::string rgb, indexed, theme, tint;
};

class StylesEvents : public XmlEvents {
 public:
  struct Font {
    Color color;
  };
  struct Fill {
    std::string patternType;
    Color fg;
  };
  struct Xf {
    int64_t fontId = 0, fillId = 0, numFmtId = 0;
  };

  std::map<int64_t, std::string> numFmts;  // custom number formats by id
  std::vector<Font> fonts;
  std::vector<Fill> fills;
  std::vector<Xf> xfs;
  bool badInt = false;

  void OnStart(std::string_view local, const char** attrs) override {
    ++depth_;
    if (depth_ < static_cast<int>(sizeof(path_) / sizeof(path_[0]))) path_[depth_] = local;
    if (depth_ == 3 && path_[2] == "fonts" && local == "font") {
      fonts.emplace_back();
    } else if (depth_ == 4 && path_[2] == "fonts" && path_[3] == "font" && local == "color") {
      if (!fonts.empty()) fonts.back().color = color(attrs);
    } else if (depth_ == 3 && path_[2] == "fills" && local == "fill") {
      fills.emplace_back();
    } else if (depth_ == 4 && path_[2] == "fills" && path_[3] == "fill" && local == "patternFill") {
      if (!fills.empty()) {
        const char* pt = FindAttr(attrs, "patternType");
        fills.back().patternType = pt ? pt : "";
      }
    } else if (depth_ == 5 && path_[2] == "fills" && path_[3] == "fill" &&
               path_[4] == "patternFill" && local == "fgColor") {
      if (!fills.empty()) fills.back().fg = color(attrs);
    } else if (depth_ == 3 && path_[2] == "cellXfs" && local == "xf") {
      Xf xf;
      xf.fontId = intAttr(attrs, "fontId");
      xf.fillId = intAttr(attrs, "fillId");
      // A bad number format id only loses the date test, never the colours.
      bool bad = badInt;
      xf.numFmtId = intAttr(attrs, "numFmtId");
      badInt = bad;
      xfs.push_back(xf);
    } else if (depth_ == 3 && path_[2] == "numFmts" && local == "numFmt") {
      const char* id = FindAttr(attrs, "numFmtId");
      const char* code = FindAttr(attrs, "formatCode");
      std::optional<int64_t> n = id ? ParseDecimalInt(TrimSpace(id)) : std::nullopt;
      if (n && code != nullptr) numFmts[*n] = code;
    }
  }
  void OnEnd(std::string_view) override { --depth_; }
  void OnText(std::string_view) override {}

 private:
  static Color color(const char** attrs) {
    Color c;
    if (const char* v = FindAttr(attrs, "rgb")) c.rgb = v;
    if (const char* v = FindAttr(attrs, "indexed")) c.indexed = v;
    if (const char* v = FindAttr(attrs, "theme")) c.theme = v;
    if (const char* v = FindAttr(attrs, "tint")) c.tint = v;
    return c;
  }
  int64_t intAttr(const char** attrs, std::string_view name) {
    const char* v = FindAttr(attrs, name);
    if (v == nullptr || *v == '\0') return 0;
    std::optional<int64_t> n = ParseDecimalInt(TrimSpace(v));
    if (!n) {
      badInt = true;
      return 0;
    }
    return *n;
  }

  int depth_ = 0;
  std::string path_[8];  // names of the open elements at depths 1..7
};

// The highlight flags of every cell format, deduplicated: xfToStyle maps a
// cell-format index to an index into styles, xfToNumberStyle to the style
// a number cell of that format gets (the same with IsDate for date formats).
struct CellFormats {
  std::vector<XlsxStyle> styles;
  std::vector<int> xfToStyle;
  std::vector<int> xfToNumberStyle;
};

// The RGB a colour stands for, for the colour tests: its "rgb" attribute,
// else its theme colour with the tint applied.
std::string testedRGB(const Color& c, const std::vector<std::string>& palette) {
  std::string rgb = UnicodeUpper(TrimSpace(c.rgb));
  if (!rgb.empty() || c.theme.empty()) return rgb;
  return ResolveThemeColor(palette, c.theme, c.tint).value_or("");
}

CellFormats buildFormats(const StylesEvents& ev, const std::vector<std::string>& palette) {
  CellFormats out;
  std::map<std::tuple<bool, bool, std::string, std::string, bool>, int> seen;
  auto intern = [&](const XlsxStyle& s) {
    auto key = std::make_tuple(s.IsRedFont, s.IsYellow, s.FontRGB, s.FillRGB, s.IsDate);
    auto [it, inserted] = seen.emplace(key, static_cast<int>(out.styles.size()));
    if (inserted) out.styles.push_back(s);
    return it->second;
  };
  for (const StylesEvents::Xf& xf : ev.xfs) {
    XlsxStyle s;
    if (xf.fontId >= 0 && xf.fontId < static_cast<int64_t>(ev.fonts.size())) {
      const Color& c = ev.fonts[static_cast<size_t>(xf.fontId)].color;
      s.FontRGB = UnicodeUpper(TrimSpace(c.rgb));
      s.IsRedFont = isRedRGB(testedRGB(c, palette)) || c.indexed == "10" || c.indexed == "2";
    }
    if (xf.fillId >= 0 && xf.fillId < static_cast<int64_t>(ev.fills.size())) {
      const StylesEvents::Fill& f = ev.fills[static_cast<size_t>(xf.fillId)];
      if (EqualsIgnoreCase(f.patternType, "solid")) {
        s.FillRGB = UnicodeUpper(TrimSpace(f.fg.rgb));
        s.IsYellow =
            isYellowRGB(testedRGB(f.fg, palette)) || f.fg.indexed == "13" || f.fg.indexed == "5";
      }
    }
    out.xfToStyle.push_back(intern(s));
    auto code = ev.numFmts.find(xf.numFmtId);
    s.IsDate = IsDateFormat(xf.numFmtId, code == ev.numFmts.end() ? "" : code->second);
    out.xfToNumberStyle.push_back(intern(s));
  }
  return out;
}

// ---- workbook and relationships -----------------------------------------

struct SheetMeta {
  std::string Name, RelID;
  bool Hidden = false;
};

class WorkbookEvents : public XmlEvents {
 public:
  std::vector<SheetMeta> sheets;
  bool date1904 = false;
  void OnStart(std::string_view local, const char** attrs) override {
    ++depth_;
    // Only the workbook's own properties count; extensions (x15) repeat
    // the element name deeper down.
    if (local == "workbookPr" && depth_ == 2) {
      const char* v = FindAttr(attrs, "date1904");
      date1904 = v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
      return;
    }
    if (local != "sheet") return;
    const char* name = FindAttr(attrs, "name");
    const char* id = FindAttr(attrs, "id");
    if (name == nullptr || *name == '\0') return;
    const char* state = FindAttr(attrs, "state");
    std::string_view st = state ? state : "";
    sheets.push_back(SheetMeta{name, id ? id : "", st == "hidden" || st == "veryHidden"});
  }
  void OnEnd(std::string_view) override { --depth_; }
  void OnText(std::string_view) override {}

 private:
  int depth_ = 0;
};

class RelsEvents : public XmlEvents {
 public:
  std::map<std::string, std::string> targets;
  std::vector<std::pair<std::string, std::string>> typed;  // type, target in order

  // The target of the first relationship whose type ends in "/kind".
  std::string OfType(std::string_view kind) const {
    for (const auto& [type, target] : typed) {
      size_t slash = type.rfind('/');
      if (slash != std::string::npos && std::string_view(type).substr(slash + 1) == kind) {
        return target;
      }
    }
    return "";
  }

  void OnStart(std::string_view local, const char** attrs) override {
    if (local != "Relationship") return;
    const char* id = FindAttr(attrs, "Id");
    const char* target = FindAttr(attrs, "Target");
    const char* type = FindAttr(attrs, "Type");
    if (target && *target && type && *type) typed.emplace_back(type, target);
    if (id && target && *id && *target) targets[id] = target;
  }
  void OnEnd(std::string_view) override {}
  void OnText(std::string_view) override {}
};

// ---- worksheet ----------------------------------------------------------

class SheetEvents : public XmlEvents {
 public:
  SheetEvents(XlsxSheetBuilder* out, const SharedStrings& sst, const CellFormats& formats)
      : out_(out), sst_(sst), formats_(formats) {}

  void OnStart(std::string_view local, const char** attrs) override {
    if (depth_ == 0) {
      if (local == "row") {
        row_ += 1;
        prevCol_ = 0;
        if (const char* r = FindAttr(attrs, "r")) {
          if (std::optional<int64_t> v = ParseDecimalInt(r)) row_ = *v;
        }
        const char* hidden = FindAttr(attrs, "hidden");
        if (hidden != nullptr &&
            (std::string_view(hidden) == "1" || std::string_view(hidden) == "true") && row_ >= 1 &&
            row_ <= kMaxSheetRow) {
          out_->AddHiddenRow(static_cast<int>(row_));
        }
      } else if (local == "c") {
        startCell(attrs);
      }
      return;
    }
    ++depth_;
    if (depth_ == 2) {
      inIs_ = local == "is";
      inRun_ = false;
      if (local == "v") {
        v_.clear();
        hasV_ = true;
        capture_ = &v_;
      } else if (local == "f") {
        hasF_ = true;
      } else if (inIs_) {
        hasIs_ = true;
      }
    } else if (depth_ == 3 && inIs_) {
      inRun_ = local == "r";
      if (local == "t") {
        isT_.clear();
        capture_ = &isT_;
      } else if (inRun_) {
        runs_.emplace_back();
      }
    } else if (depth_ == 4 && inRun_ && local == "t") {
      runs_.back().clear();
      capture_ = &runs_.back();
    }
    if (capture_ != nullptr && captureDepth_ == 0) captureDepth_ = depth_;
  }

  void OnEnd(std::string_view) override {
    if (depth_ == 0) return;
    if (depth_ == 1) endCell();
    if (depth_ == 2) inIs_ = false;
    if (depth_ == 3) inRun_ = false;
    if (depth_ == captureDepth_) {
      capture_ = nullptr;
      captureDepth_ = 0;
    }
    --depth_;
  }

  void OnText(std::string_view text) override {
    if (capture_ != nullptr && depth_ == captureDepth_) capture_->append(text);
  }

 private:
  enum class CellType { kOther, kNumber, kBool, kShared, kInline };

  // Reads the attributes while they are alive: one pass, the last of a
  // local name wins.
  void startCell(const char** attrs) {
    depth_ = 1;
    const char* ref = "";
    const char* type = "";
    const char* style = "";
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      std::string_view name = LocalName(attrs[i]);
      if (name.size() != 1) continue;
      if (name[0] == 'r') {
        ref = attrs[i + 1];
      } else if (name[0] == 't') {
        type = attrs[i + 1];
      } else if (name[0] == 's') {
        style = attrs[i + 1];
      }
    }
    // A cell without a reference follows the previous cell of its row.
    if (*ref == '\0') {
      cellRow_ = 0;
      cellCol_ = prevCol_ < kMaxSheetCol ? prevCol_ + 1 : kMaxSheetCol + 1;
    } else {
      std::tie(cellRow_, cellCol_) = parseCellRef(ref);
    }
    if (cellCol_ > 0) prevCol_ = cellCol_;
    std::string_view t(type);
    isStr_ = t == "str";
    cellType_ = t == "b"                            ? CellType::kBool
                : t == "s"                          ? CellType::kShared
                : t == "inlineStr"                  ? CellType::kInline
                : t.empty() || t == "n" || t == "d" ? CellType::kNumber
                                                    : CellType::kOther;
    cellStyle_ = -1;
    if (*style != '\0') {
      std::optional<int64_t> xf = ParseDecimalInt(style);
      if (xf && *xf >= 0 && *xf < static_cast<int64_t>(formats_.xfToStyle.size())) {
        const std::vector<int>& map =
            cellType_ == CellType::kNumber ? formats_.xfToNumberStyle : formats_.xfToStyle;
        cellStyle_ = map[static_cast<size_t>(*xf)];
      }
    }
    v_.clear();
    isT_.clear();
    runs_.clear();
    hasIs_ = false;
    hasV_ = false;
    hasF_ = false;
  }

  void endCell() {
    int64_t r = cellRow_ == 0 ? row_ : cellRow_;
    const int col = cellCol_;
    if (r < 1 || r > kMaxSheetRow || col < 1 || col > kMaxSheetCol) return;
    const int style = cellStyle_;
    bool flagged = style >= 0 && (formats_.styles[static_cast<size_t>(style)].IsRedFont ||
                                  formats_.styles[static_cast<size_t>(style)].IsYellow);
    int row32 = static_cast<int>(r);
    // A formula never calculated has no value, or an empty one where a
    // formula's text result would be the only empty value.
    if (hasF_ && (!hasV_ || (v_.empty() && !isStr_))) {
      out_->AddUnsavedFormula(row32, col);
      if (flagged) out_->AddText(row32, col, "", style);
      return;
    }
    if (cellType_ == CellType::kBool) {
      out_->AddText(row32, col, v_ == "1" ? "TRUE" : "FALSE", style);
    } else if (cellType_ == CellType::kShared) {
      std::optional<int64_t> i = ParseDecimalInt(TrimSpace(v_));
      if (i && *i >= 0 && *i < static_cast<int64_t>(sst_.spans.size())) {
        auto [off, len] = sst_.spans[static_cast<size_t>(*i)];
        if (len > 0 || flagged) out_->AddShared(row32, col, off, len, style);
      } else if (flagged) {
        out_->AddText(row32, col, "", style);
      }
    } else if (cellType_ == CellType::kInline) {
      std::string joined;
      std::string_view val = isT_;
      if (!runs_.empty()) {
        for (const std::string& run : runs_) joined += run;
        val = joined;
      }
      if (!val.empty() || flagged) out_->AddText(row32, col, val, style);
    } else if (!v_.empty() || flagged) {
      out_->AddText(row32, col, v_, style);
    }
  }

  XlsxSheetBuilder* out_;
  const SharedStrings& sst_;
  const CellFormats& formats_;
  int64_t row_ = 0;
  int depth_ = 0;  // 1 inside "c"
  int captureDepth_ = 0;
  bool inIs_ = false, inRun_ = false, hasIs_ = false;
  bool hasV_ = false, hasF_ = false, isStr_ = false;
  int prevCol_ = 0;  // the column of the row's previous cell
  std::string* capture_ = nullptr;
  int cellRow_ = 0, cellCol_ = 0, cellStyle_ = -1;
  CellType cellType_ = CellType::kOther;
  std::string v_, isT_;
  std::vector<std::string> runs_;
};

// Reads a two-digit hexadecimal number.
bool hexPair(std::string_view s, int* out) {
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

bool rgbOf(std::string_view s, int* r, int* g, int* b) {
  if (s.size() != 6 && s.size() != 8) return false;
  if (s.size() == 8) s.remove_prefix(2);
  return hexPair(s.substr(0, 2), r) && hexPair(s.substr(2, 2), g) && hexPair(s.substr(4, 2), b);
}

}  // namespace

bool isRedRGB(std::string_view rgb) {
  int r, g, b;
  return rgbOf(rgb, &r, &g, &b) && r >= 0xA0 && g <= 0x50 && b <= 0x50;
}

bool isYellowRGB(std::string_view rgb) {
  int r, g, b;
  return rgbOf(rgb, &r, &g, &b) && r >= 0xC8 && g >= 0xB4 && b <= 0x6E;
}

namespace {

// The package's parts that the reader needs, by its relationships: where a
// relationship is missing, the usual place.
struct PartPaths {
  std::string workbook = "xl/workbook.xml";
  std::string folder = "xl";  // the workbook part's folder
  RelsEvents rels;            // the workbook part's relationships
  std::string sharedStrings = "xl/sharedStrings.xml";
  std::string styles = "xl/styles.xml";
  std::string theme = "xl/theme/theme1.xml";
};

// The warning for a part read past, or empty when there is nothing to say.
std::string partWarning(const PartResult& r, std::string_view path, uint64_t declared) {
  if (r.state == PartState::kDamaged) {
    return Format("part %s inflates past its declared size of %d bytes and was left unread", path,
                  declared);
  }
  if (r.state == PartState::kUnreadable)
    return Format("part %s cannot be read and was left out", path);
  return "";
}

void warnAbout(const PartResult& r, Package* pkg, std::string_view path,
               std::vector<std::string>* warnings) {
  if (std::string w = partWarning(r, path, pkg->DeclaredSize(path)); !w.empty()) {
    warnings->push_back(std::move(w));
  }
}

// The relationships parts can be done without: the usual places stand in.
Result<PartPaths> locateParts(Package* pkg, uint64_t limit, std::vector<std::string>* warnings) {
  PartPaths out;
  RelsEvents root;
  PartResult r = readXml(pkg, "_rels/.rels", limit, &root, Need::kOptional);
  TARVO_RETURN_IF_ERROR(r.status);
  warnAbout(r, pkg, "_rels/.rels", warnings);
  if (r.state != PartState::kOk) root = RelsEvents();
  if (std::string t = root.OfType("officeDocument"); !t.empty()) {
    std::string path = resolveTarget("", t);
    if (pkg->Has(path)) {
      out.workbook = path;
      out.folder = std::string(folderOf(path));
    }
  }
  const std::string rels = relsOf(out.workbook);
  r = readXml(pkg, rels, limit, &out.rels, Need::kOptional);
  TARVO_RETURN_IF_ERROR(r.status);
  warnAbout(r, pkg, rels, warnings);
  if (r.state != PartState::kOk) out.rels = RelsEvents();
  auto typed = [&](std::string_view kind, std::string* path) {
    std::string t = out.rels.OfType(kind);
    if (t.empty()) return;
    std::string p = resolveTarget(out.folder, t);
    if (pkg->Has(p)) *path = p;
  };
  typed("sharedStrings", &out.sharedStrings);
  typed("styles", &out.styles);
  typed("theme", &out.theme);
  return out;
}

Result<XlsxWorkbook> parsePackage(const PackageBytes& bytes, std::string fileName,
                                  const XlsxReadOptions& options) {
  const uint64_t limit = options.maxPartBytes;
  Package pkg;
  TARVO_RETURN_IF_ERROR(pkg.Open(&bytes));
  pkg.SetBudget(options.maxWorkbookBytes);

  XlsxWorkbook out;
  out.FileName = std::move(fileName);
  Result<PartPaths> located = locateParts(&pkg, limit, &out.Warnings);
  TARVO_RETURN_IF_ERROR(located.status());
  const PartPaths& parts = *located;

  SharedStrings sst;
  {
    SharedStringsEvents ev(&sst);
    PartResult r = readXml(&pkg, parts.sharedStrings, limit, &ev);
    TARVO_RETURN_IF_ERROR(r.status);
    warnAbout(r, &pkg, parts.sharedStrings, &out.Warnings);
    if (r.state != PartState::kOk) sst = SharedStrings();
  }

  ThemeEvents theme;
  {
    PartResult r = readXml(&pkg, parts.theme, limit, &theme);
    TARVO_RETURN_IF_ERROR(r.status);
    warnAbout(r, &pkg, parts.theme, &out.Warnings);
    if (r.state != PartState::kOk) theme.colors = ThemeEvents().colors;
  }

  CellFormats formats;
  {
    StylesEvents ev;
    PartResult r = readXml(&pkg, parts.styles, limit, &ev);
    TARVO_RETURN_IF_ERROR(r.status);
    warnAbout(r, &pkg, parts.styles, &out.Warnings);
    if (r.state == PartState::kOk && r.xmlOk && !ev.badInt)
      formats = buildFormats(ev, theme.colors);
  }

  WorkbookEvents wb;
  {
    PartResult r = readXml(&pkg, parts.workbook, limit, &wb);
    TARVO_RETURN_IF_ERROR(r.status);
    if (r.state == PartState::kMissing) return Errorf("read workbook.xml: missing xl/workbook.xml");
    if (r.state == PartState::kUnreadable) {
      return Errorf("read workbook.xml: cannot read %s", parts.workbook);
    }
    if (!r.xmlOk) return Error(r.xmlError);
  }

  const RelsEvents& rels = parts.rels;
  std::shared_ptr<const std::string> pool = sst.pool;
  // Each part is parsed once: a sheet naming a part that an earlier sheet
  // named shares its cells (a copy, counted against the budget).
  struct Seen {
    bool read = false;
    size_t sheet = 0;
    uint64_t bytes = 0;
  };
  std::map<std::string, Seen> seen;
  for (size_t i = 0; i < wb.sheets.size(); ++i) {
    const SheetMeta& meta = wb.sheets[i];
    auto it = rels.targets.find(meta.RelID);
    std::string target =
        sheetTarget(parts.folder, it == rels.targets.end() ? "" : it->second, i + 1);
    std::string key = AsciiLower(target);
    if (auto s = seen.find(key); s != seen.end()) {
      if (!s->second.read) continue;
      if (!pkg.Charge(s->second.bytes)) return pkg.OverBudget();
      XlsxSheet copy = out.Sheets[s->second.sheet];
      copy.Name = meta.Name;
      copy.Hidden = meta.Hidden;
      out.Sheets.push_back(std::move(copy));
      continue;
    }
    Seen& entry = seen[key];
    XlsxSheetBuilder builder(meta.Name, pool, formats.styles);
    // Room for the cells a typical part of this size holds, so the store
    // does not grow by copying; only what fills becomes resident.
    uint64_t declared = std::min(pkg.DeclaredSize(target), limit);
    builder.Reserve(static_cast<size_t>(declared / 32), static_cast<size_t>(declared / 6));
    SheetEvents ev(&builder, sst, formats);
    PartResult r = readXml(&pkg, target, limit, &ev);
    TARVO_RETURN_IF_ERROR(r.status);
    if (r.state == PartState::kUnreadable) {
      out.Warnings.push_back(
          Format("sheet %q was left out: its part %s cannot be read", meta.Name, target));
    }
    if (r.state != PartState::kOk) continue;
    if (!r.xmlOk) return Errorf("parse sheet %q: %s", meta.Name, r.xmlError);
    entry.read = true;
    entry.sheet = out.Sheets.size();
    entry.bytes = std::max<uint64_t>(declared, 1);
    out.Sheets.push_back(std::move(builder).Finish());
    out.Sheets.back().Date1904 = wb.date1904;
    out.Sheets.back().Hidden = meta.Hidden;
  }
  if (out.Sheets.empty()) return Errorf("no worksheets found in %s", out.FileName);
  return out;
}

}  // namespace

Result<XlsxWorkbook> ParseXlsxBytes(std::string_view bytes, std::string fileName,
                                    const XlsxReadOptions& options) {
  return parsePackage(BufferBytes(bytes), std::move(fileName), options);
}

Result<XlsxWorkbook> ParseXlsxSource(const XlsxSource& source, std::string fileName,
                                     const XlsxReadOptions& options) {
  return parsePackage(source, std::move(fileName), options);
}

Result<XlsxWorkbook> ParseXlsxFile(const platform::RandomAccessFile& file, std::string fileName,
                                   const XlsxReadOptions& options) {
  return parsePackage(FileBytes(file), std::move(fileName), options);
}

}  // namespace tarvo
