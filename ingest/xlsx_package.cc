// The package of a workbook: libzip over the bytes through a seekable
// window, parts by name, inflated under the limits into an XML parser.
#include "ingest/xlsx_package.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "ingest/compound_file.h"
#include "ingest/inflate_ring.h"

namespace tarvo::xlsx {
namespace {

// Parts at least this large inflate on a second thread.
constexpr uint64_t kThreadedPartBytes = 1 << 20;

// The bytes from start to the end as a seekable libzip source; only the
// parts being read pass through memory, a small buffer at a time.
class SourceWindow {
 public:
  // Clamping start keeps the unsigned size_ from wrapping; a start past the end gives an empty
  // window.
  SourceWindow(const XlsxSource* bytes, uint64_t start)
      : bytes_(bytes), start_(start), size_(bytes->Size() - std::min(start, bytes->Size())) {
    zip_error_init(&err_);
  }
  ~SourceWindow() { zip_error_fini(&err_); }
  SourceWindow(const SourceWindow&) = delete;
  SourceWindow& operator=(const SourceWindow&) = delete;

  // libzip passes the window back as self, and cmd decides what data and len mean. Positions count
  // from start_, so libzip sees an archive that begins at 0.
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
        // Cuts the read at the end of the window and treats a pos_ beyond it as the end. Returning
        // 0 tells libzip that no bytes are left.
        uint64_t n = std::min<uint64_t>(len, size_ - std::min(pos_, size_));
        if (n == 0) return 0;
        Result<size_t> got =
            bytes_->ReadAt(start_ + pos_, static_cast<char*>(data), static_cast<size_t>(n));
        if (!got.ok()) {
          zip_error_set(&err_, ZIP_ER_READ, EIO);
          return -1;
        }
        // Moves by the count ReadAt reports, not by n, so a short read skips nothing.
        pos_ += *got;
        return static_cast<zip_int64_t>(*got);
      }
      case ZIP_SOURCE_CLOSE:
      // Nothing is released here: Impl owns the window through window_, and deleting it on
      // ZIP_SOURCE_FREE would destroy it twice.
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
        // The wanted offset and its origin come in data; the helper resolves them against pos_ and
        // size_ and fills err_ when the target lies outside the window.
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

  // Not owned: the source has to live for as long as the package reads parts.
  const XlsxSource* bytes_;
  const uint64_t start_, size_;
  uint64_t pos_ = 0;
  zip_error_t err_;
};

}  // namespace

// Holds the open archive, the index of part names and the byte budget. Open fills the index that
// Has, DeclaredSize and Read look in, so it has to come first. Read and Charge draw on the same
// budget_.
class Package::Impl {
 public:
  Impl() = default;
  ~Impl() {
    // Runs in the destructor body, before the members go, because discarding the archive still
    // calls into window_.
    if (zip_ != nullptr) zip_discard(zip_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Status Open(const XlsxSource* bytes) {
    // Tested before libzip sees the bytes, since neither kind is a zip and the user would get a
    // general zip error instead of advice. A compound file of any kind but kLegacyWorkbook gets
    // the password message.
    if (IsCompoundFile(*bytes)) {
      if (ClassifyCompoundFile(*bytes) == CompoundKind::kLegacyWorkbook) {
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
      // When the second try fails too, the error of the first is returned, as it speaks of the
      // bytes as they were sent.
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

  // 0 can mean a missing part, a size libzip cannot tell or a part that is really empty; Has tells
  // the first apart.
  uint64_t DeclaredSize(std::string_view path) {
    auto it = index_.find(partKey(path));
    if (it == index_.end()) return 0;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, it->second, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
    return st.size;
  }

  // The status fails for what must stop the reading, such as a passed limit, while a missing or
  // unreadable part returns OK and shows in state. needed decides one case: a part that inflates
  // past its declared size is an error when needed and kDamaged otherwise.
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
    // The declared size is tested first, so a part that cannot fit is refused without inflating
    // any of it.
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
    // After the checks above a declared size is within both limits, so cap becomes that size.
    // Without one, cap stays the smaller of limit and the budget left.
    if (declared) cap = std::min<uint64_t>(cap, st.size);
    uint64_t got = 0;
    // A part without a declared size goes inline however large it is, as its size is not known
    // beforehand.
    InflateEnd end = declared && st.size >= kThreadedPartBytes ? InflateThreaded(f, cap, xml, &got)
                                                               : InflateInline(f, cap, xml, &got);
    zip_fclose(f);
    // Charged before the outcome is judged, so damaged parts count too. The min keeps the unsigned
    // budget from wrapping when got exceeds it.
    budget_ -= std::min(budget_, got);
    if (end == InflateEnd::kTooLarge) {
      // Has to come before the limit tests: with a declared size of 80, a limit of 100 and 81
      // bytes inflated, the part is damaged, not too large.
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
    if (end == InflateEnd::kReadError) return Status::OK();
    *state = PartState::kOk;
    return Status::OK();
  }

 private:
  Status openZip(const XlsxSource* bytes, uint64_t start) {
    // The old archive must go before window_ is replaced, because it reads through the old window.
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
      // libzip takes over the source only on success; after a failure it is still ours to free,
      // while window_ is alive to answer the call.
      zip_source_free(src);
      return openError(&err);
    }
    zip_error_fini(&err);
    return Status::OK();
  }

  // How many bytes stand in front of the archive, by its end record: the
  // central directory lies right before that record, wherever its recorded
  // offset says. 0 when there is no end record or nothing in front.
  static uint64_t archivePrefix(const XlsxSource& bytes) {
    constexpr uint64_t kEndRecord = 22;
    const uint64_t size = bytes.Size();
    if (size < kEndRecord) return 0;
    // The end record and its comment of at most 65535 bytes.
    const uint64_t from = size > kEndRecord + 65535 ? size - kEndRecord - 65535 : 0;
    std::string tail(static_cast<size_t>(size - from), '\0');
    Result<size_t> got = bytes.ReadAt(from, tail.data(), tail.size());
    if (!got.ok() || *got != tail.size()) return 0;
    std::string_view b = tail;
    // Goes backwards from the last place a whole record fits, so the record nearest the end
    // counts. The decrement in the condition lets the unsigned index reach 0 and still stop.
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
      // Guards the unsigned subtraction below. With the end record at 1150, a directory of 50
      // bytes and a recorded offset of 1000, the prefix is 1150 - 50 - 1000 = 100.
      if (cdSize > at || cdOffset > at - cdSize) return 0;
      return at - cdSize - cdOffset;
    }
    return 0;
  }

  // Part names compare without regard to ASCII case, with either separator
  // and without a leading "/".
  static std::string partKey(std::string_view name) {
    // Separators are turned before the strip, so \XL\Styles.xml also becomes xl/styles.xml. Index
    // and lookups must both go through here, or parts would not be found.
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
  // totalBudget_ keeps the full figure for the error message while budget_ shrinks.
  void SetBudget(uint64_t bytes) { budget_ = totalBudget_ = bytes; }
  // A charge that does not fit empties the budget, so later smaller ones fail too instead of
  // slipping through.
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
  // Until SetBudget is called the maximum value amounts to no limit.
  uint64_t budget_ = UINT64_MAX, totalBudget_ = UINT64_MAX;
};

Package::Package() : impl_(std::make_unique<Impl>()) {}
Package::~Package() = default;
Status Package::Open(const XlsxSource* bytes) { return impl_->Open(bytes); }
bool Package::Has(std::string_view path) const { return impl_->Has(path); }
uint64_t Package::DeclaredSize(std::string_view path) { return impl_->DeclaredSize(path); }
Status Package::Read(std::string_view path, uint64_t limit, bool needed, XmlStream* xml,
                     PartState* state) {
  return impl_->Read(path, limit, needed, xml, state);
}
void Package::SetBudget(uint64_t bytes) { impl_->SetBudget(bytes); }
bool Package::Charge(uint64_t bytes) { return impl_->Charge(bytes); }
Status Package::OverBudget() const { return impl_->OverBudget(); }

// Check status first, then state, then xmlOk: the XML fields are filled in only when the part was
// read whole, since Finish is not called for one that broke off.
PartResult ReadPartXml(Package* pkg, std::string_view path, uint64_t limit, XmlEvents* events,
                       Need need) {
  PartResult r;
  XmlStream xml(events);
  r.status = pkg->Read(path, limit, need == Need::kNeeded, &xml, &r.state);
  if (!r.status.ok() || r.state != PartState::kOk) return r;
  r.xmlOk = xml.Finish();
  r.xmlError = xml.error();
  return r;
}

// The warning for a part read past, or empty when there is nothing to say.
std::string PartWarning(const PartResult& r, std::string_view path, uint64_t declared) {
  // Missing parts and malformed XML give no text here; a caller that cares has to look at state
  // and xmlOk itself.
  if (r.state == PartState::kDamaged) {
    return Format("part %s inflates past its declared size of %d bytes and was left unread", path,
                  declared);
  }
  if (r.state == PartState::kUnreadable)
    return Format("part %s cannot be read and was left out", path);
  return "";
}

// Pass the path the part was read by, because the declared size in the message is looked up again
// from it.
void WarnAbout(const PartResult& r, Package* pkg, std::string_view path,
               std::vector<std::string>* warnings) {
  if (std::string w = PartWarning(r, path, pkg->DeclaredSize(path)); !w.empty()) {
    warnings->push_back(std::move(w));
  }
}

}  // namespace tarvo::xlsx
