// The XLSX reader: opens the package, finds its parts, reads the shared
// strings and cell formats, then each sheet of the workbook's list.
#include "ingest/xlsx_reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "ingest/xlsx_colors.h"
#include "ingest/xlsx_package.h"
#include "ingest/xlsx_parts.h"
#include "ingest/xlsx_paths.h"
#include "ingest/xlsx_sheet_reader.h"
#include "ingest/xlsx_styles.h"

namespace tarvo {
namespace {

using xlsx::CellFormats;
using xlsx::Need;
using xlsx::Package;
using xlsx::PartPaths;
using xlsx::PartResult;
using xlsx::PartState;
using xlsx::ReadPartXml;
using xlsx::SharedStrings;
using xlsx::WarnAbout;

// Turns a workbook's bytes into sheets of cells. The entry points hand parsePackage an XlsxSource,
// and it works in a fixed order: open, set the budget, locate the parts, read the cell tables, the
// sheet list and the sheets. The tables come before the sheets because the sheet reader takes them
// as input. Errors end the read, while trouble with a part that can be spared goes to one list of
// warnings.
class BufferBytes : public XlsxSource {
 public:
  explicit BufferBytes(std::string_view b) : b_(b) {}
  uint64_t Size() const override { return b_.size(); }
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const override {
    // A read at or past the end gives 0 bytes, which also keeps the subtraction below from
    // wrapping. Of 10 bytes, a read of 4 at offset 8 returns 2.
    if (offset >= b_.size()) return size_t{0};
    size_t n = std::min<size_t>(len, b_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, b_.data() + offset, n);
    return n;
  }

 private:
  std::string_view b_;
};

class FileBytes : public XlsxSource {
 public:
  explicit FileBytes(const platform::RandomAccessFile& f) : f_(f) {}
  uint64_t Size() const override { return f_.Size(); }
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const override {
    return f_.ReadAt(offset, buf, len);
  }

 private:
  const platform::RandomAccessFile& f_;
};

// What every sheet's cells refer to: the shared strings and the flags of
// the cell formats.
struct CellTables {
  SharedStrings sst;
  CellFormats formats;
};

// The shared strings, the theme and the styles; a missing or unreadable
// one reads as empty, with a warning when it was there.
Result<CellTables> readCellTables(Package* pkg, const PartPaths& parts, uint64_t limit,
                                  std::vector<std::string>* warnings) {
  CellTables out;
  PartResult r =
      ReadPartXml(pkg, parts.sharedStrings, limit, xlsx::SharedStringsReader(&out.sst).get());
  TARVO_RETURN_IF_ERROR(r.status);
  WarnAbout(r, pkg, parts.sharedStrings, warnings);
  // Strings gathered before the part failed are dropped, pool included. Only state is tested:
  // after an XML error in a part with state kOk, the strings so far stay.
  if (r.state != PartState::kOk) out.sst = SharedStrings();

  // Read before the styles, as BuildCellFormats takes the theme's colors. A failed read falls back
  // to the colors a fresh ThemeEvents starts with.
  ThemeEvents theme;
  r = ReadPartXml(pkg, parts.theme, limit, &theme);
  TARVO_RETURN_IF_ERROR(r.status);
  WarnAbout(r, pkg, parts.theme, warnings);
  if (r.state != PartState::kOk) theme.colors = ThemeEvents().colors;

  xlsx::StyleRecords styles;
  r = ReadPartXml(pkg, parts.styles, limit, xlsx::StylesReader(&styles).get());
  TARVO_RETURN_IF_ERROR(r.status);
  WarnAbout(r, pkg, parts.styles, warnings);
  // Stricter than for the strings: malformed XML or a bad integer discards the whole styles part,
  // and the formats stay as default-constructed.
  if (r.state == PartState::kOk && r.xmlOk && !styles.badInt) {
    out.formats = xlsx::BuildCellFormats(styles, theme.colors);
  }
  return out;
}

Result<xlsx::WorkbookInfo> readWorkbookPart(Package* pkg, const PartPaths& parts, uint64_t limit) {
  xlsx::WorkbookInfo wb;
  PartResult r = ReadPartXml(pkg, parts.workbook, limit, xlsx::WorkbookReader(&wb).get());
  TARVO_RETURN_IF_ERROR(r.status);
  if (r.state == PartState::kMissing) return Errorf("read workbook.xml: missing xl/workbook.xml");
  if (r.state == PartState::kUnreadable) {
    return Errorf("read workbook.xml: cannot read %s", parts.workbook);
  }
  if (!r.xmlOk) return Error(r.xmlError);
  return wb;
}

// Appends the sheets of the list to out. Each part is parsed once: a sheet
// naming a part that an earlier sheet named shares its cells (a copy,
// counted against the budget).
Status readSheets(Package* pkg, const PartPaths& parts, const xlsx::WorkbookInfo& wb,
                  const CellTables& tables, uint64_t limit, XlsxWorkbook* out) {
  const xlsx::Relationships& rels = parts.rels;
  std::shared_ptr<const std::string> pool = tables.sst.pool;
  struct Seen {
    bool read = false;
    size_t sheet = 0;
    uint64_t bytes = 0;
  };
  std::map<std::string, Seen> seen;
  for (size_t i = 0; i < wb.sheets.size(); ++i) {
    const xlsx::SheetMeta& meta = wb.sheets[i];
    auto it = rels.targets.find(meta.RelID);
    std::string target =
        xlsx::SheetTarget(parts.folder, it == rels.targets.end() ? "" : it->second, i + 1);
    // Lower case because the package matches part names without regard to ASCII case: "Sheet1.xml"
    // and "sheet1.xml" are one part.
    std::string key = AsciiLower(target);
    if (auto s = seen.find(key); s != seen.end()) {
      // The part was missing or unreadable the first time; skipping it here avoids a second
      // attempt and a repeated warning.
      if (!s->second.read) continue;
      if (!pkg->Charge(s->second.bytes)) return pkg->OverBudget();
      // A local copy is made before push_back, which may move the vector's elements. Date1904
      // comes along with it, so only the name and the hidden flag are set.
      XlsxSheet copy = out->Sheets[s->second.sheet];
      copy.Name = meta.Name;
      copy.Hidden = meta.Hidden;
      out->Sheets.push_back(std::move(copy));
      continue;
    }
    Seen& entry = seen[key];
    XlsxSheetBuilder builder(meta.Name, pool, tables.formats.styles);
    // Room for the cells a typical part of this size holds, so the store
    // does not grow by copying; only what fills becomes resident.
    uint64_t declared = std::min(pkg->DeclaredSize(target), limit);
    builder.Reserve(static_cast<size_t>(declared / 32), static_cast<size_t>(declared / 6));
    PartResult r = ReadPartXml(pkg, target, limit,
                               xlsx::SheetReader(&builder, tables.sst, tables.formats).get());
    TARVO_RETURN_IF_ERROR(r.status);
    if (r.state == PartState::kUnreadable) {
      out->Warnings.push_back(
          Format("sheet %q was left out: its part %s cannot be read", meta.Name, target));
    }
    if (r.state != PartState::kOk) continue;
    // A malformed sheet fails the whole workbook, whereas a missing or unreadable one is only left
    // out.
    if (!r.xmlOk) return Errorf("parse sheet %q: %s", meta.Name, r.xmlError);
    entry.read = true;
    // Taken before the push_back, so it is the new sheet's index. It can differ from i, as earlier
    // sheets may have been left out.
    entry.sheet = out->Sheets.size();
    // An unknown size is declared as 0; counting at least 1 makes each repeat cost something.
    entry.bytes = std::max<uint64_t>(declared, 1);
    out->Sheets.push_back(std::move(builder).Finish());
    out->Sheets.back().Date1904 = wb.date1904;
    out->Sheets.back().Hidden = meta.Hidden;
  }
  return Status::OK();
}

Result<XlsxWorkbook> parsePackage(const XlsxSource& bytes, std::string fileName,
                                  const XlsxReadOptions& options) {
  const uint64_t limit = options.maxPartBytes;
  Package pkg;
  TARVO_RETURN_IF_ERROR(pkg.Open(&bytes));
  pkg.SetBudget(options.maxWorkbookBytes);

  XlsxWorkbook out;
  out.FileName = std::move(fileName);
  Result<PartPaths> parts = xlsx::LocateParts(&pkg, limit, &out.Warnings);
  TARVO_RETURN_IF_ERROR(parts.status());
  Result<CellTables> tables = readCellTables(&pkg, *parts, limit, &out.Warnings);
  TARVO_RETURN_IF_ERROR(tables.status());
  Result<xlsx::WorkbookInfo> wb = readWorkbookPart(&pkg, *parts, limit);
  TARVO_RETURN_IF_ERROR(wb.status());
  TARVO_RETURN_IF_ERROR(readSheets(&pkg, *parts, *wb, *tables, limit, &out));
  // Covers both an empty sheet list and one whose parts were all left out.
  if (out.Sheets.empty()) return Errorf("no worksheets found in %s", out.FileName);
  return out;
}

}  // namespace

Result<XlsxWorkbook> ParseXlsxBytes(std::string_view bytes, std::string fileName,
                                    const XlsxReadOptions& options) {
  // The wrapper is a temporary that lives until parsePackage returns, and so outlives the Package
  // inside, as Open requires.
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
