// The outbox's line format and its whole-file rewrite.
#include "sync/outbox.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tarvo {

// Writes "entry" and "run" only when they are set, and the decoder takes a missing one as absent,
// so a record survives the round trip.
Json outboxItemToJson(const outboxItem& item) {
  Json j = Json::object();
  j["kind"] = item.Kind;
  if (item.Entry) j["entry"] = AuditEntryToJson(*item.Entry);
  if (item.Run) j["run"] = BatchRunToJson(*item.Run);
  return j;
}

// A missing kind is accepted, but a kind of another type is not. A null entry or run counts as
// absent, while one that does not decode rejects the whole item, even beside a good record.
std::optional<outboxItem> outboxItemFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  outboxItem item;
  if (auto k = j.find("kind"); k != j.end()) {
    if (!k->is_string()) return std::nullopt;
    item.Kind = k->get<std::string>();
  }
  if (auto e = j.find("entry"); e != j.end() && !e->is_null()) {
    item.Entry = AuditEntryFromJson(*e);
    if (!item.Entry) return std::nullopt;
  }
  if (auto r = j.find("run"); r != j.end() && !r->is_null()) {
    item.Run = BatchRunFromJson(*r);
    if (!item.Run) return std::nullopt;
  }
  if (!item.Entry && !item.Run) return std::nullopt;
  return item;
}

std::vector<outboxItem> ParseOutbox(std::string_view data) {
  std::vector<outboxItem> out;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    // Measured before a carriage return is taken off; without a line feed, nl is npos and the line
    // is all that remains.
    if (line.size() > kMaxJsonLine) break;
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto j = ParseJson(line);
    if (!j) continue;
    if (auto item = outboxItemFromJson(*j)) out.push_back(std::move(*item));
  }
  return out;
}

std::string EncodeOutbox(const std::vector<outboxItem>& items) {
  std::string out;
  for (const outboxItem& item : items) out += EncodeOutboxLine(item);
  return out;
}

std::string EncodeOutboxLine(const outboxItem& item) {
  // JSON escapes line feeds inside strings, so the one added here is what ends the record.
  std::string line = DumpJson(outboxItemToJson(item));
  line += '\n';
  return line;
}

// Gathers lines in pending from 64 KiB blocks, as a line can cross blocks, and hands each to take.
// end also covers skipped lines, so a caller can cut the file there without leaving their bytes
// behind.
Result<OutboxScan> ScanOutboxFile(const std::string& path, size_t keepItems, size_t maxItems,
                                  uint64_t limit) {
  OutboxScan scan;
  if (!platform::FileExists(path)) return scan;
  auto file = platform::RandomAccessFile::OpenForReading(path);
  if (!file.ok()) return file.status();
  const platform::RandomAccessFile& f = **file;
  scan.size = std::min(f.Size(), limit);
  constexpr size_t kBlock = 64 << 10;
  std::string pending;  // the line being gathered
  std::string block(kBlock, '\0');
  uint64_t pos = 0;
  auto take = [&](std::string_view line, bool terminated) {
    // Counts the bytes as they lie in the file: "{}\r\n" arrives as 3 bytes plus the line feed and
    // moves end by 4.
    scan.end += line.size() + (terminated ? 1 : 0);
    if (terminated) scan.wholeEnd = scan.end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto j = ParseJson(line);
    if (!j) return;
    auto item = outboxItemFromJson(*j);
    if (!item) return;
    ++scan.count;
    // count goes on past keepItems, so keepItems 0 counts the records without holding them.
    if (scan.items.size() < keepItems) scan.items.push_back(std::move(*item));
  };
  while (pos < scan.size && scan.count < maxItems) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), scan.size - pos));
    auto n = f.ReadAt(pos, block.data(), want);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    pos += *n;
    std::string_view data(block.data(), *n);
    while (!data.empty() && scan.count < maxItems) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        data = {};
      } else {
        pending.append(data.substr(0, nl));
        data.remove_prefix(nl + 1);
        // Checked before take, so end stays at the start of the long line.
        if (pending.size() > kMaxJsonLine) {
          scan.stoppedAtLongLine = true;
          return scan;
        }
        take(pending, true);
        pending.clear();
      }
      // Also checked while no line feed has come, which holds pending to the limit plus one block.
      if (pending.size() > kMaxJsonLine) {
        scan.stoppedAtLongLine = true;
        return scan;
      }
    }
  }
  // Skipped when a read ended short of scan.size, as pending may then be just part of a line. With
  // one-byte lines "A\nB", end becomes 3 and wholeEnd stays 2.
  if (!pending.empty() && scan.count < maxItems && pos >= scan.size) {
    size_t before = scan.count;
    take(pending, false);
    scan.lastLineUnterminated = true;
    scan.lastLineDecoded = scan.count > before;
  }
  return scan;
}

Result<uint64_t> FileLength(const std::string& path) {
  if (!platform::FileExists(path)) return uint64_t{0};
  auto file = platform::RandomAccessFile::OpenForReading(path);
  if (!file.ok()) return file.status();
  return (*file)->Size();
}

Result<std::string> ReadFileFrom(const std::string& path, uint64_t from) {
  std::string out;
  if (!platform::FileExists(path)) return out;
  auto file = platform::RandomAccessFile::OpenForReading(path);
  if (!file.ok()) return file.status();
  if ((*file)->Size() <= from) return out;
  out.resize(static_cast<size_t>((*file)->Size() - from));
  size_t got = 0;
  while (got < out.size()) {
    auto n = (*file)->ReadAt(from + got, out.data() + got, out.size() - got);
    if (!n.ok()) return n.status();
    // An error rather than a short result, since a caller that writes the result back would lose
    // the tail.
    if (*n == 0) return Status::Error(Format("%s: shorter than expected", path));
    got += *n;
  }
  return out;
}

Status RewriteFileAtomically(const std::string& path, std::string_view data) {
  return platform::ReplaceFileAtomic(path, data);
}

}  // namespace tarvo
