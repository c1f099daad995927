// The folder exchange.
#include "sync/folder_exchange.h"

#include <cstdio>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {

namespace fs = std::filesystem;

FolderFileReader::FolderFileReader(
    bool runs, std::function<void(std::vector<AuditEntry>*, std::vector<BatchRun>*)> emit)
    : runs_(runs), emit_(std::move(emit)) {}

bool FolderFileReader::Feed(std::string_view bytes) {
  while (!dead_ && !bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      if (partial_.size() > kMaxJsonLine) dead_ = true;
      break;
    }
    if (partial_.empty()) {
      if (nl > kMaxJsonLine) dead_ = true;
      if (!dead_) line(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      if (partial_.size() > kMaxJsonLine) dead_ = true;
      if (!dead_) line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  if (dead_) partial_.clear();
  return !dead_;
}

void FolderFileReader::Finish() {
  if (!dead_ && !partial_.empty()) line(partial_);
  partial_.clear();
  flush();
}

void FolderFileReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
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

void FolderFileReader::flush() {
  if (entries_.empty() && batchRuns_.empty()) return;
  emit_(&entries_, &batchRuns_);
  entries_.clear();
  batchRuns_.clear();
}

namespace {

std::optional<std::pair<uintmax_t, fs::file_time_type>> statFile(const fs::path& p) {
  std::error_code ec;
  uintmax_t size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  fs::file_time_type t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::make_pair(size, t);
}

// Writes the records to name.tmp and renames it over name. A failed rename
// is left for the next exchange.
Status writeAndRename(const fs::path& path, const std::string& data) {
  std::string tmp = path.string() + ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  TARVO_RETURN_IF_ERROR(platform::ReplaceFileAtomic(tmp, data));
  fs::rename(tmp, path, ec);
  return Status::OK();
}

}  // namespace

Status FolderExchange::writeOwn(const fs::path& folder, AuditStore& store) {
  std::string tag = SyncFileTag(store.MachineName());
  fs::path entriesPath = folder / ("entries_" + tag + ".jsonl");
  fs::path runsPath = folder / ("runs_" + tag + ".jsonl");
  size_t entryCount = store.EntryCount(), runCount = store.RunCount();
  auto unchanged = [&](const fs::path& p) {
    auto st = statFile(p);
    auto it = seen_.find(p.filename().string());
    return st && it != seen_.end() && it->second == stamp{st->first, st->second};
  };
  auto remember = [&](const fs::path& p) {
    if (auto st = statFile(p)) seen_[p.filename().string()] = stamp{st->first, st->second};
  };
  // Own records only change through the store, so equal counts and an
  // untouched file need no rewrite.
  if (entryCount != storeEntries_ || !unchanged(entriesPath)) {
    std::string data;
    for (const AuditEntry& e : store.Entries()) {
      if (e.MachineName != store.MachineName()) continue;
      AppendAuditEntryJson(&data, e);
      data += '\n';
    }
    if (!data.empty()) {
      TARVO_RETURN_IF_ERROR(writeAndRename(entriesPath, data));
      remember(entriesPath);
    }
    storeEntries_ = entryCount;
  }
  if (runCount != storeRuns_ || !unchanged(runsPath)) {
    std::string data;
    for (const BatchRun& r : store.Runs()) {
      if (r.MachineName != store.MachineName()) continue;
      AppendBatchRunJson(&data, r);
      data += '\n';
    }
    if (!data.empty()) {
      TARVO_RETURN_IF_ERROR(writeAndRename(runsPath, data));
      remember(runsPath);
    }
    storeRuns_ = runCount;
  }
  return Status::OK();
}

Status FolderExchange::readFile(const fs::path& path, bool runs, AuditStore& store, int* merged) {
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (f == nullptr) return Error("cannot open");
  Status stored;  // the first failed merge
  FolderFileReader reader(runs, [&](std::vector<AuditEntry>* e, std::vector<BatchRun>* r) {
    auto added = store.MergeRemote(*e, *r);
    if (added.ok()) {
      *merged += *added;
    } else if (stored.ok()) {
      stored = added.status();
    }
  });
  std::string buf(1 << 20, '\0');
  bool cancelled = false;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    if (cancel_ != nullptr && cancel_->load()) {
      cancelled = true;
      break;
    }
    if (!reader.Feed(std::string_view(buf.data(), n))) break;
  }
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (cancelled) return Error("cancelled");
  reader.Finish();
  if (bad) return Error("read error");
  return stored;
}

Status FolderExchange::Run(const SyncSettings& settings, AuditStore& store, int* merged) {
  *merged = 0;
  filesRead_ = 0;
  std::string folderText = TrimSpaceCopy(settings.Folder);
  if (folderText.empty()) return Error("shared folder path is empty");
  if (folderText != folder_) {
    seen_.clear();
    storeEntries_ = storeRuns_ = SIZE_MAX;
    folder_ = folderText;
  }
  fs::path folder(folderText);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return Errorf("cannot access shared folder (%s): %s", folderText, ec.message());
  fs::permissions(folder,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);

  TARVO_RETURN_IF_ERROR(writeOwn(folder, store));

  std::map<std::string, stamp> now;
  std::vector<std::pair<fs::path, bool>> changed;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return Errorf("cannot access shared folder (%s): %s", folderText, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Errorf("cannot access shared folder (%s): %s", folderText, ec.message());
    std::string name = it->path().filename().string();
    bool runs = StartsWith(name, "runs_");
    if (!(runs || StartsWith(name, "entries_")) || !EndsWith(name, ".jsonl")) continue;
    auto st = statFile(it->path());
    if (!st) continue;
    stamp s{st->first, st->second};
    now[name] = s;
    auto old = seen_.find(name);
    if (old != seen_.end() && old->second == s) continue;
    changed.emplace_back(it->path(), runs);
  }
  // Entries first, then runs, as the records are merged.
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return !a.second && b.second; });
  for (const auto& [path, runs] : changed) {
    if (cancel_ != nullptr && cancel_->load()) return Error("cancelled");
    Status st = readFile(path, runs, store, merged);
    if (st.message() == "cancelled") return st;
    if (!st.ok()) {
      now.erase(path.filename().string());  // read again next time
      continue;
    }
    ++filesRead_;
  }
  seen_ = std::move(now);
  return Status::OK();
}

}  // namespace tarvo
