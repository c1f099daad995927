// The folder exchange.
#include "sync/folder_exchange.h"

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {

// A reader collects one kind of record, chosen by runs: bytes pass through lines_ into line, and
// full batches go out through emit. The callback given to lines_ captures this, so a reader must
// stay where it was built.
FolderFileReader::FolderFileReader(
    bool runs, std::function<void(std::vector<AuditEntry>*, std::vector<BatchRun>*)> emit)
    : runs_(runs),
      emit_(std::move(emit)),
      lines_(kMaxJsonLine, [this](std::string_view text) { line(text); }) {}

bool FolderFileReader::Feed(std::string_view bytes) { return lines_.Feed(bytes); }

void FolderFileReader::Finish() {
  // lines_ comes first, as a last line it still yields may add a record; flush then hands over the
  // remainder that never reached kFolderMergeBatch.
  lines_.Finish();
  flush();
}

void FolderFileReader::line(std::string_view text) {
  auto j = ParseJson(text);
  // A line that does not parse is skipped, as is a record without the fields tested below, so one
  // damaged line does not cost the rest of the file.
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

void FolderFileReader::flush() {
  if (entries_.empty() && batchRuns_.empty()) return;
  // The vectors are lent for the call only and cleared right after, so emit_ must finish with them
  // before it returns.
  emit_(&entries_, &batchRuns_);
  entries_.clear();
  batchRuns_.clear();
}

namespace {

// A file read by the exchange is handed to the reader in pieces of this size.
constexpr size_t kReadPiece = 1 << 20;
// Own files are written in pieces of about this size.
constexpr size_t kWritePiece = 1 << 20;

std::optional<std::pair<uint64_t, int64_t>> statFile(const std::string& path) {
  auto info = platform::StatPath(path);
  if (!info || info->IsFolder) return std::nullopt;
  return std::make_pair(info->Size, info->Modified);
}

// Replaces the file with one JSON line per record of the walk, written a
// piece at a time.
template <typename T>
Status writeLines(const std::string& path, AuditStore::Pages<T> pages,
                  void (*appendJson)(std::string*, const T&)) {
  // page and more live outside the callback because it is called once for each piece and must
  // resume the walk where it stopped. An empty piece marks the end.
  std::vector<T> page;
  bool more = true;
  return platform::ReplaceFileAtomicPieces(path, [&](std::string* piece) {
    piece->clear();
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

}  // namespace

// Writes this machine's two files, each only when the store's count or the file's stamp differs
// from what was remembered. The counts cover the whole store, so merged peer records also cause a
// rewrite.
Status FolderExchange::writeOwn(const std::string& folder, AuditStore& store) {
  std::string tag = SyncFileTag(store.MachineName());
  std::string entriesName = "entries_" + tag + ".jsonl";
  std::string runsName = "runs_" + tag + ".jsonl";
  size_t entryCount = store.EntryCount(), runCount = store.RunCount();
  auto unchanged = [&](const std::string& name) {
    auto st = statFile(JoinPath(folder, name));
    auto it = seen_.find(name);
    return st && it != seen_.end() && it->second == stamp{st->first, st->second};
  };
  auto remember = [&](const std::string& name) {
    // The stamp stored here is what keeps Run from reading the machine's own file back.
    if (auto st = statFile(JoinPath(folder, name))) seen_[name] = stamp{st->first, st->second};
  };
  // Own records only change through the store, so equal counts and an
  // untouched file need no rewrite. A file that cannot be replaced fails the
  // exchange, and the next one writes it again.
  if (entryCount != storeEntries_ || !unchanged(entriesName)) {
    auto own = store.EntryPages(store.MachineName());
    if (own.size() > 0) {
      TARVO_RETURN_IF_ERROR(
          writeLines(JoinPath(folder, entriesName), std::move(own), AppendAuditEntryJson));
      remember(entriesName);
    }
    storeEntries_ = entryCount;
  }
  if (runCount != storeRuns_ || !unchanged(runsName)) {
    auto own = store.RunPages(store.MachineName());
    if (own.size() > 0) {
      TARVO_RETURN_IF_ERROR(
          writeLines(JoinPath(folder, runsName), std::move(own), AppendBatchRunJson));
      remember(runsName);
    }
    storeRuns_ = runCount;
  }
  return Status::OK();
}

// Merges happen while the file is being read, so *merged may have grown even when an error is
// returned. A failed merge does not stop the reading; the first one is reported at the end unless
// the read itself fails.
Status FolderExchange::readFile(const std::string& path, bool runs, AuditStore& store,
                                int* merged) {
  Status stored;  // the first failed merge
  FolderFileReader reader(runs, [&](std::vector<AuditEntry>* e, std::vector<BatchRun>* r) {
    auto added = store.MergeRemote(*e, *r);
    if (added.ok()) {
      *merged += *added;
    } else if (stored.ok()) {
      stored = added.status();
    }
  });
  bool cancelled = false;
  Status read = platform::ReadFilePieces(path, kReadPiece, [&](std::string_view piece) {
    if (cancel_ != nullptr && cancel_->load()) {
      cancelled = true;
      return false;
    }
    return reader.Feed(piece);
  });
  // Leaves before Finish, so records still held by the reader are not merged. Run matches this
  // exact text to tell a cancel from a bad file.
  if (cancelled) return Error("cancelled");
  // Runs also after a read error, so what was read by then is still merged.
  reader.Finish();
  if (!read.ok()) return read;
  return stored;
}

Status FolderExchange::Run(const SyncSettings& settings, AuditStore& store, int* merged) {
  *merged = 0;
  filesRead_ = 0;
  std::string folderText = TrimSpaceCopy(settings.Folder);
  if (folderText.empty()) return Error("shared folder path is empty");
  if (folderText != folder_) {
    seen_.clear();
    // No real count equals SIZE_MAX, so both kinds read as changed. seen_ is cleared because it is
    // keyed by bare file name, and a stamp from another folder could match by chance.
    storeEntries_ = storeRuns_ = SIZE_MAX;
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

  TARVO_RETURN_IF_ERROR(writeOwn(folder, store));

  auto listed = platform::ListFolder(folder);
  if (!listed.ok())
    return Errorf("cannot access shared folder (%s): %s", folderText, listed.message());
  // By name, so that files are read in the same order on every system.
  std::sort(
      listed->begin(), listed->end(),
      [](const platform::FileInfo& x, const platform::FileInfo& y) { return x.Name < y.Name; });
  // now starts empty and later replaces seen_, so a file gone from the folder is forgotten and
  // read afresh if it returns.
  std::map<std::string, stamp> now;
  std::vector<std::pair<std::string, bool>> changed;
  for (const platform::FileInfo& f : *listed) {
    const std::string& name = f.Name;
    bool runs = StartsWith(name, "runs_");
    if (!(runs || StartsWith(name, "entries_")) || !EndsWith(name, ".jsonl") || f.IsFolder) {
      continue;
    }
    stamp s{f.Size, f.Modified};
    now[name] = s;
    auto old = seen_.find(name);
    if (old != seen_.end() && old->second == s) continue;
    changed.emplace_back(name, runs);
  }
  // Entries first, then runs, as the records are merged.
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return !a.second && b.second; });
  for (const auto& [name, runs] : changed) {
    // Returning here leaves seen_ without the new stamps, so the next run goes through the changed
    // files again.
    if (cancel_ != nullptr && cancel_->load()) return Error("cancelled");
    Status st = readFile(JoinPath(folder, name), runs, store, merged);
    if (st.message() == "cancelled") return st;
    if (!st.ok()) {
      // One bad file neither stops the others nor fails the run.
      now.erase(name);  // read again next time
      continue;
    }
    ++filesRead_;
  }
  seen_ = std::move(now);
  return Status::OK();
}

}  // namespace tarvo
