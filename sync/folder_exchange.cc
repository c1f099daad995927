// The folder exchange.
#include "sync/folder_exchange.h"

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {

// The line splitter calls back into this object through this, so it must stay at its address once
// built. A line longer than kMaxJsonLine does not reach line(); it is counted, and Run turns the
// count into its warning.
FolderFileReader::FolderFileReader(
    bool runs, std::function<void(std::vector<AuditEntry>*, std::vector<BatchRun>*)> emit)
    : runs_(runs),
      emit_(std::move(emit)),
      lines_(
          kMaxJsonLine, [this](std::string_view text) { line(text); }, [this] { ++longLines_; }) {}

bool FolderFileReader::Feed(std::string_view bytes) { return lines_.Feed(bytes); }

// lines_ goes first, since it may still hand over a last line without a line feed; flush then
// emits the final batch, which can be smaller than kFolderMergeBatch and would otherwise be lost.
void FolderFileReader::Finish() {
  lines_.Finish();
  flush();
}

// A line that is no JSON, or a record without its ID (for entries also without its Key), is
// dropped without an error, so one damaged line does not keep the remaining ones from being read.
void FolderFileReader::line(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return;
  if (runs_) {
    auto r = BatchRunFromJson(*j);
    if (r && !r->ID.empty()) batchRuns_.push_back(std::move(*r));
  } else {
    auto e = AuditEntryFromJson(*j);
    if (e && !e->ID.empty() && !e->Key.empty()) entries_.push_back(std::move(*e));
  }
  if (entries_.size() + batchRuns_.size() >= kFolderMergeBatch) flush();
}

// Emits nothing when both lists are empty, so Finish may call it right after a full batch. The
// receiver gets pointers to the lists themselves and must be done with them when it returns, since
// they are emptied here.
void FolderFileReader::flush() {
  if (entries_.empty() && batchRuns_.empty()) return;
  emit_(&entries_, &batchRuns_);
  entries_.clear();
  batchRuns_.clear();
}

namespace {

// A file read by the exchange is handed to the reader in pieces of this size.
constexpr size_t kReadPiece = 1 << 20;
// Own files are written in pieces of about this size.
constexpr size_t kWritePiece = 1 << 20;

// FNV-1a: a check that bytes are unchanged, not a protection against
// someone who wants to deceive it.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  // Read as unsigned char, so that bytes from 128 up enter h the same way on platforms with a
  // signed char. Checks are kept on disk, so computing them differently makes kept positions fail.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The bytes that end at offset and belong to the line before it (at most
// kFolderCheckBytes), with the file open.
Result<std::string> lineBefore(const platform::RandomAccessFile& f, uint64_t offset) {
  uint64_t len = std::min<uint64_t>(offset, kFolderCheckBytes);
  std::string bytes(static_cast<size_t>(len), '\0');
  auto n = f.ReadAt(offset - len, bytes.data(), bytes.size());
  if (!n.ok()) return n.status();
  bytes.resize(*n);
  // Keep the last line only: what follows the line feed before it.
  if (bytes.size() >= 2) {
    // Starts at size - 2 to step over the line feed that ends the line itself. In "a\nbc\n" the
    // search from index 3 finds index 1, and "bc\n" remains. With no earlier line feed the whole
    // window is kept, the tail of a long line.
    size_t nl = bytes.rfind('\n', bytes.size() - 2);
    if (nl != std::string::npos) bytes.erase(0, nl + 1);
  }
  return bytes;
}

// The check of the bytes before offset, as lineBefore finds them.
Result<std::pair<uint64_t, uint64_t>> checkAt(const std::string& path, uint64_t offset) {
  auto f = platform::RandomAccessFile::OpenForReading(path);
  if (!f.ok()) return f.status();
  auto bytes = lineBefore(**f, offset);
  if (!bytes.ok()) return bytes.status();
  return std::make_pair(static_cast<uint64_t>(bytes->size()), fnv1a(*bytes));
}

// Whether the bytes before the position are still those read there.
bool stillThere(const platform::RandomAccessFile& f, const FolderExchange::Position& at) {
  // Offset 0 means nothing was read, an offset past the end means the file shrank, and a
  // checkLength above offset would make the subtraction below wrap around.
  if (at.offset == 0 || at.offset > f.Size() || at.checkLength > at.offset) return false;
  std::string bytes(static_cast<size_t>(at.checkLength), '\0');
  auto n = f.ReadAt(at.offset - at.checkLength, bytes.data(), bytes.size());
  return n.ok() && *n == bytes.size() && !bytes.empty() && bytes.back() == '\n' &&
         fnv1a(bytes) == at.check;
}

// Replaces the file with one JSON line per record of the walk, written a
// piece at a time.
template <typename T>
Status writeLines(const std::string& path, AuditStore::Pages<T> pages,
                  void (*appendJson)(std::string*, const T&)) {
  std::vector<T> page;
  bool more = true;
  return platform::ReplaceFileAtomicPieces(path, [&](std::string* piece) {
    piece->clear();
    // Whole pages are added, so a piece may exceed kWritePiece by up to one page. When the walk
    // has ended, the loop is skipped, the piece stays empty and the false returned below ends the
    // writing.
    while (more && piece->size() < kWritePiece) {
      more = pages.Next(&page);
      for (const T& record : page) {
        appendJson(piece, record);
        piece->push_back('\n');
      }
    }
    return !piece->empty();
  });
}

std::string hex64(uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = digits[v & 15];
  return out;
}

Json positionToJson(const std::string& name, const FolderExchange::Position& p) {
  return Json{{"name", name},           {"offset", p.offset},           {"size", p.size},
              {"modified", p.modified}, {"checkLength", p.checkLength}, {"check", hex64(p.check)},
              {"records", p.records}};
}

// Refuses an item in which one of the seven fields that positionToJson writes is missing or of
// another type; load then gives up the whole file instead of using half a position.
std::optional<std::pair<std::string, FolderExchange::Position>> positionFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto name = j.find("name");
  auto check = j.find("check");
  if (name == j.end() || !name->is_string() || check == j.end() || !check->is_string()) {
    return std::nullopt;
  }
  FolderExchange::Position p;
  for (auto [key, field] :
       {std::pair{"offset", &p.offset}, std::pair{"size", &p.size},
        std::pair{"checkLength", &p.checkLength}, std::pair{"records", &p.records}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    *field = it->get<uint64_t>();
  }
  auto modified = j.find("modified");
  if (modified == j.end() || !modified->is_number_integer()) return std::nullopt;
  p.modified = modified->get<int64_t>();
  const std::string& hex = check->get_ref<const std::string&>();
  // At most 16 hex digits fit 64 bits, so stoull below cannot throw for an empty, foreign or
  // overlong text.
  if (hex.empty() || hex.size() > 16 || hex.find_first_not_of("0123456789abcdef") != hex.npos) {
    return std::nullopt;
  }
  p.check = std::stoull(hex, nullptr, 16);
  return std::make_pair(name->get<std::string>(), p);
}

}  // namespace

FolderExchange::FolderExchange(const std::atomic<bool>* cancel, std::string positionsPath,
                               Clock& clock)
    : cancel_(cancel), positionsPath_(std::move(positionsPath)), clock_(clock) {
  load();
}

// A positions file that is missing or damaged knows nothing: every file is
// then read whole, and the own files are rewritten.
void FolderExchange::load() {
  // An empty path means that positions live in memory alone; save has the same rule.
  if (positionsPath_.empty()) return;
  auto bytes = platform::ReadFileBytes(positionsPath_);
  if (!bytes.ok()) return;
  auto j = ParseJson(*bytes);
  if (!j || !j->is_object()) return;
  auto folder = j->find("folder");
  auto fullReadAt = j->find("fullReadAt");
  if (folder == j->end() || !folder->is_string() || fullReadAt == j->end() ||
      !fullReadAt->is_number_integer()) {
    return;
  }
  // Filled aside and moved into the members at the end, so that one bad item leaves them
  // untouched.
  std::map<std::string, Position> peers, own;
  for (auto [key, into] : {std::pair{"files", &peers}, std::pair{"own", &own}}) {
    auto list = j->find(key);
    if (list == j->end() || !list->is_array()) return;
    for (const Json& item : *list) {
      auto p = positionFromJson(item);
      if (!p) return;
      (*into)[p->first] = p->second;
    }
  }
  folder_ = folder->get<std::string>();
  fullReadAt_ = fullReadAt->get<int64_t>();
  peers_ = std::move(peers);
  own_ = std::move(own);
  saved_ = *bytes;
}

void FolderExchange::save() {
  if (positionsPath_.empty()) return;
  Json files = Json::array(), own = Json::array();
  for (const auto& [name, p] : peers_) files.push_back(positionToJson(name, p));
  for (const auto& [name, p] : own_) own.push_back(positionToJson(name, p));
  std::string text =
      DumpJson(
          Json{{"folder", folder_}, {"fullReadAt", fullReadAt_}, {"files", files}, {"own", own}}) +
      "\n";
  // The maps are ordered by name, so unchanged positions give the same text and the file is not
  // written.
  if (text == saved_) return;
  // A position that did not reach the disk only costs a longer reading.
  if (platform::ReplaceFileAtomic(positionsPath_, text).ok()) saved_ = std::move(text);
}

Status FolderExchange::writeOwnFile(const std::string& folder, const std::string& name,
                                    AuditStore& store, bool runs,
                                    const std::vector<std::string>& lines) {
  std::string path = JoinPath(folder, name);
  const std::string& machine = store.MachineName();
  // The queued records are expected to be in the store already. If the file held 100 and 3 lines
  // are new, ownCount must be 103; at 104 one record has missed the file, and it is written anew
  // from the store.
  size_t ownCount = runs ? store.RunPages(machine).size() : store.EntryPages(machine).size();
  auto it = own_.find(name);
  auto info = platform::StatPath(path);
  // Appending needs the file as this machine left it, holding every own
  // record but the new ones.
  bool append = it != own_.end() && info && info->IsRegular && info->Size == it->second.size &&
                it->second.records + lines.size() == ownCount;
  if (append) {
    auto f = platform::RandomAccessFile::OpenForReading(path);
    // The right size alone does not prove that the content is ours, so the last line is compared
    // as well. At offset 0 there is no line to compare, which stillThere would refuse.
    append = f.ok() && (it->second.offset == 0 || stillThere(**f, it->second));
  }
  Position now;
  if (append) {
    if (lines.empty()) return Status::OK();
    std::string bytes;
    for (const std::string& l : lines) bytes += l;
    TARVO_RETURN_IF_ERROR(platform::AppendFileSynced(path, bytes));
    now.records = it->second.records + lines.size();
  } else {
    // Forgotten before writing: if the rewrite fails, no stale position is left to append to, and
    // the next exchange rewrites again.
    own_.erase(name);
    if (ownCount == 0) return Status::OK();  // nothing of ours to share; a file there is left
    Status st = runs ? writeLines(path, store.RunPages(machine), AppendBatchRunJson)
                     : writeLines(path, store.EntryPages(machine), AppendAuditEntryJson);
    if (!st.ok()) return st;
    rewroteOwn_ = true;
    now.records = ownCount;
  }
  auto after = platform::StatPath(path);
  if (!after) return Errorf("write %s: the file is gone after writing", path);
  now.offset = now.size = after->Size;
  now.modified = after->Modified;
  auto check = checkAt(path, now.offset);
  if (!check.ok()) return check.status();
  now.checkLength = check->first;
  now.check = check->second;
  own_[name] = now;
  // What this machine wrote is in its store already: its own file is read
  // again only when someone else changed it.
  Position read = now;
  read.records = 0;
  peers_[name] = read;
  return Status::OK();
}

Status FolderExchange::writeOwn(const std::string& folder, AuditStore& store,
                                const std::vector<outboxItem>& outbox) {
  std::string tag = SyncFileTag(store.MachineName());
  std::vector<std::string> entryLines, runLines;
  for (const outboxItem& item : outbox) {
    std::string line;
    if (item.Entry) {
      AppendAuditEntryJson(&line, *item.Entry);
      entryLines.push_back(line + "\n");
    } else if (item.Run) {
      AppendBatchRunJson(&line, *item.Run);
      runLines.push_back(line + "\n");
    }
  }
  // Both files are tried; the first failure is reported.
  Status entries = writeOwnFile(folder, "entries_" + tag + ".jsonl", store, false, entryLines);
  Status runs = writeOwnFile(folder, "runs_" + tag + ".jsonl", store, true, runLines);
  return entries.ok() ? runs : entries;
}

// Reads one file from the kept position or from its start and merges it batch by batch. at is
// replaced on success alone; after a failure or a cancel it is unchanged, though records merged
// until then stay in the store and in merged.
Status FolderExchange::readFile(const std::string& path, uint64_t size, int64_t modified, bool runs,
                                bool fromStart, AuditStore& store, int* merged, Position* at,
                                int* longLines) {
  Status stored;  // the first failed merge
  FolderFileReader reader(runs, [&](std::vector<AuditEntry>* e, std::vector<BatchRun>* r) {
    // After a failed merge the later batches are still tried; the first error is returned at the
    // end, so the position does not pass records that were not stored.
    auto added = store.MergeRemote(*e, *r);
    if (added.ok()) {
      *merged += *added;
    } else if (stored.ok()) {
      stored = added.status();
    }
  });
  auto f = platform::RandomAccessFile::OpenForReading(path);
  if (!f.ok()) return f.status();
  uint64_t start = !fromStart && stillThere(**f, *at) ? at->offset : 0;
  uint64_t end = (*f)->Size();
  uint64_t lineEnd = start;  // after the last line feed read
  std::string buf(kReadPiece, '\0');
  for (uint64_t pos = start; pos < end;) {
    if (cancel_ != nullptr && cancel_->load()) return Error(ErrorKind::kCancelled, "cancelled");
    auto n = (*f)->ReadAt(pos, buf.data(),
                          static_cast<size_t>(std::min<uint64_t>(kReadPiece, end - pos)));
    if (!n.ok()) return n.status();
    // The file became shorter while being read; without this the loop would not end.
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    size_t nl = piece.rfind('\n');
    // With pos = 100 and the line feed at index 9 of the piece, lineEnd becomes 110. A piece
    // without one leaves it where it was.
    if (nl != std::string_view::npos) lineEnd = pos + nl + 1;
    reader.Feed(piece);
    pos += *n;
    bytesRead_ += *n;
  }
  reader.Finish();
  *longLines += reader.LongLines();
  if (!stored.ok()) return stored;
  // A last line without its line feed was read but is read again once it
  // is complete.
  Position next;
  next.offset = lineEnd;
  // The size from the listing, not the end read to. If 900 was listed and the file had grown to
  // 1000 when opened, the next listing shows 1000 against 900, and the file is looked at again.
  next.size = size;
  next.modified = modified;
  if (lineEnd > 0) {
    auto check = lineBefore(**f, lineEnd);
    if (!check.ok()) return check.status();
    next.checkLength = check->size();
    next.check = fnv1a(*check);
  }
  *at = next;
  return Status::OK();
}

// Writes the own files first, then reads what changed in the folder. A file that fails does not
// stop the work on the others: the first failure is kept in failed and returned at the end. A
// cancel returns at once, without taking over the new reading positions or saving.
Status FolderExchange::Run(const SyncSettings& settings, AuditStore& store,
                           const std::vector<outboxItem>& outbox, int* merged, bool readPeers) {
  *merged = 0;
  filesRead_ = 0;
  bytesRead_ = 0;
  rewroteOwn_ = false;
  warning_.clear();
  std::string folderText = TrimSpaceCopy(settings.Folder);
  if (folderText.empty()) return Error("shared folder path is empty");
  // Positions belong to one folder; files of the same name elsewhere hold other bytes. Setting
  // fullReadAt_ to 0 makes the next reading whole.
  if (folderText != folder_) {
    peers_.clear();
    own_.clear();
    fullReadAt_ = 0;
    folder_ = folderText;
  }
  const std::string& folder = folderText;
  if (Status st = platform::CreateDirectories(folder, 0755); !st.ok()) {
    return Errorf("cannot access shared folder (%s): %v", folderText, st);
  }
  auto info = platform::StatPath(folder);
  if (!info || !info->IsFolder) {
    return Errorf("cannot access shared folder (%s): not a folder", folderText);
  }

  // Done before the listing, so that the listing shows the own files with the size and time just
  // noted in peers_ and they are not read back between whole readings.
  Status failed = writeOwn(folder, store, outbox);
  if (!readPeers) {
    save();
    return failed;
  }

  auto listed = platform::ListFolder(folder);
  if (!listed.ok()) {
    save();
    return Errorf("cannot access shared folder (%s): %s", folderText, listed.message());
  }
  // By name, so that files are read in the same order on every system.
  std::sort(
      listed->begin(), listed->end(),
      [](const platform::FileInfo& x, const platform::FileInfo& y) { return x.Name < y.Name; });
  int64_t now = UnixMillis(clock_.Now());
  // Also whole when the clock was set back, as fullReadAt_ would otherwise lie in the future and
  // put off the reading for long.
  bool whole = now - fullReadAt_ >= kFullFolderReadEveryMs || now < fullReadAt_;
  // Built from the listing, so names that are gone from the folder drop out when it replaces
  // peers_.
  std::map<std::string, Position> seen;
  std::vector<const platform::FileInfo*> changed;
  for (const platform::FileInfo& f : *listed) {
    const std::string& name = f.Name;
    bool runs = StartsWith(name, "runs_");
    if (!(runs || StartsWith(name, "entries_")) || !EndsWith(name, ".jsonl")) continue;
    // A folder, pipe or device of that name is no peer's file.
    if (!f.IsRegular) continue;
    auto old = peers_.find(name);
    if (old != peers_.end()) seen[name] = old->second;
    // Equal size and time pass for unchanged; a change that left both the same is picked up by the
    // next whole reading.
    if (!whole && old != peers_.end() && old->second.size == f.Size &&
        old->second.modified == f.Modified) {
      continue;
    }
    changed.push_back(&f);
  }
  // Entries first, then runs, as the records are merged.
  std::stable_sort(changed.begin(), changed.end(), [](const auto* a, const auto* b) {
    return StartsWith(a->Name, "entries_") && StartsWith(b->Name, "runs_");
  });
  int longLines = 0;
  std::vector<std::string> withLongLines;
  bool allRead = true;
  for (const platform::FileInfo* f : changed) {
    if (cancel_ != nullptr && cancel_->load()) return Error(ErrorKind::kCancelled, "cancelled");
    Position at = seen[f->Name];
    int before = longLines;
    Status st = readFile(JoinPath(folder, f->Name), f->Size, f->Modified,
                         StartsWith(f->Name, "runs_"), whole, store, merged, &at, &longLines);
    if (st.Is(ErrorKind::kCancelled)) return st;
    if (longLines > before) withLongLines.push_back(f->Name);
    if (!st.ok()) {
      seen.erase(f->Name);  // read whole next time
      allRead = false;
      if (failed.ok()) failed = st.Wrap("shared folder: " + f->Name);
      continue;
    }
    seen[f->Name] = at;
    ++filesRead_;
  }
  peers_ = std::move(seen);
  // One unread file keeps the old time, so the next exchange is whole again.
  if (whole && allRead) fullReadAt_ = now;
  save();
  // Overlong lines are reported as a warning and do not make the exchange fail.
  if (longLines > 0) {
    std::string names;
    for (const std::string& n : withLongLines) names += (names.empty() ? "" : ", ") + n;
    warning_ = Format("shared folder: skipped %d line(s) longer than %d bytes in %s",
                      static_cast<int64_t>(longLines), static_cast<int64_t>(kMaxJsonLine), names);
  }
  return failed;
}

}  // namespace tarvo
