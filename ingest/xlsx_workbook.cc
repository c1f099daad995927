// The in-memory workbook: sheets of sparse 1-based cells with their text and
// red-font and yellow-fill flags, kept in a compact sorted store.
#include "ingest/xlsx_workbook.h"

#include <algorithm>
#include <climits>

#include "base/text.h"
#include "ingest/unicode.h"

namespace tarvo {
namespace {

bool before(int r1, int c1, int r2, int c2) { return r1 < r2 || (r1 == r2 && c1 < c2); }

// Base-26 column of A-Z letters, saturating just above Excel's grid.
int lettersToCol(std::string_view letters) {
  int64_t col = 0;
  for (char ch : letters) {
    col = col * 26 + (ch - 'A' + 1);
    if (col > kMaxSheetCol) col = kMaxSheetCol + 1;
  }
  return static_cast<int>(col);
}

int clampInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

std::pair<int, int> parseCellRef(std::string_view ref) {
  std::string r = UnicodeUpper(TrimSpace(ref));
  size_t n = 0;
  while (n < r.size() && r[n] >= 'A' && r[n] <= 'Z') ++n;
  int col = lettersToCol(std::string_view(r).substr(0, n));
  if (n == r.size()) return {0, col};
  std::optional<int64_t> row = ParseDecimalInt(std::string_view(r).substr(n));
  return {row ? clampInt(*row) : 0, col};
}

int LetterToColIndex(std::string_view text) {
  std::string t = UnicodeUpper(TrimSpace(text));
  if (t.empty()) return 0;
  if (std::optional<int64_t> v = ParseDecimalInt(t); v && *v > 0) return clampInt(*v);
  for (char ch : t) {
    if (ch < 'A' || ch > 'Z') return 0;
  }
  return lettersToCol(t);
}

std::string ColIndexToLetters(int col) {
  std::string out;
  while (col > 0) {
    int rem = (col - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return out;
}

const XlsxSheet::RowSpan* XlsxSheet::findRow(int row) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), row,
                             [](const RowSpan& r, int v) { return r.row < v; });
  if (it == rows_.end() || it->row != row) return nullptr;
  return &*it;
}

const XlsxSheet::Stored* XlsxSheet::find(int row, int col) const {
  const RowSpan* r = findRow(row);
  if (r == nullptr) return nullptr;
  auto b = cells_.begin() + r->begin, e = cells_.begin() + r->end;
  auto it = std::lower_bound(b, e, col, [](const Stored& s, int v) { return s.col < v; });
  if (it == e || it->col != col) return nullptr;
  return &*it;
}

std::string_view XlsxSheet::text(const Stored& c) const {
  if (c.len & kSharedFlag) {
    return std::string_view(*shared_).substr(c.off, c.len & ~kSharedFlag);
  }
  return std::string_view(pool_).substr(c.off, c.len);
}

XlsxCellView XlsxSheet::view(const Stored& c) const {
  XlsxCellView v;
  v.Row = c.row;
  v.Col = c.col;
  v.Value = text(c);
  if (c.style != kNoStyle) {
    v.IsRedFont = styles_[c.style].IsRedFont;
    v.IsYellow = styles_[c.style].IsYellow;
  }
  return v;
}

std::string_view XlsxSheet::Val(int row, int col) const {
  const Stored* c = find(row, col);
  return c == nullptr ? std::string_view() : TrimSpace(text(*c));
}

std::string_view XlsxSheet::Raw(int row, int col) const {
  const Stored* c = find(row, col);
  return c == nullptr ? std::string_view() : text(*c);
}

std::optional<XlsxCell> XlsxSheet::Cell(int row, int col) const {
  const Stored* c = find(row, col);
  if (c == nullptr) return std::nullopt;
  XlsxCell out;
  out.Value = std::string(text(*c));
  if (c->style != kNoStyle) {
    const XlsxStyle& s = styles_[c->style];
    out.IsRedFont = s.IsRedFont;
    out.IsYellow = s.IsYellow;
    out.FontRGB = s.FontRGB;
    out.FillRGB = s.FillRGB;
  }
  return out;
}

std::vector<int> XlsxSheet::RowNumbers() const {
  std::vector<int> out;
  out.reserve(rows_.size());
  for (const RowSpan& r : rows_) out.push_back(r.row);
  return out;
}

uint16_t XlsxSheet::styleIndex(const XlsxCell& cell) {
  XlsxStyle s{cell.IsRedFont, cell.IsYellow, cell.FontRGB, cell.FillRGB};
  if (s == XlsxStyle{}) return kNoStyle;
  for (size_t i = 0; i < styles_.size(); ++i) {
    if (styles_[i] == s) return static_cast<uint16_t>(i);
  }
  if (styles_.size() >= kNoStyle) return kNoStyle;
  styles_.push_back(std::move(s));
  return static_cast<uint16_t>(styles_.size() - 1);
}

void XlsxSheet::rebuildRows() {
  rows_.clear();
  for (uint32_t i = 0; i < cells_.size(); ++i) {
    if (rows_.empty() || rows_.back().row != cells_[i].row) {
      rows_.push_back(RowSpan{cells_[i].row, i, i + 1});
    } else {
      rows_.back().end = i + 1;
    }
  }
}

void XlsxSheet::SetCell(int row, int col, XlsxCell cell) {
  if (row < 1 || row > kMaxSheetRow || col < 1 || col > kMaxSheetCol) return;
  Stored s{row, static_cast<uint16_t>(col), styleIndex(cell), static_cast<uint32_t>(pool_.size()),
           static_cast<uint32_t>(cell.Value.size())};
  pool_ += cell.Value;
  MaxRow = std::max(MaxRow, row);
  MaxCol = std::max(MaxCol, col);
  if (cells_.empty() || before(cells_.back().row, cells_.back().col, row, col)) {
    cells_.push_back(s);
    if (rows_.empty() || rows_.back().row != row) {
      rows_.push_back(RowSpan{row, static_cast<uint32_t>(cells_.size() - 1),
                              static_cast<uint32_t>(cells_.size())});
    } else {
      rows_.back().end = static_cast<uint32_t>(cells_.size());
    }
    return;
  }
  auto it = std::lower_bound(cells_.begin(), cells_.end(), s, [](const Stored& a, const Stored& b) {
    return before(a.row, a.col, b.row, b.col);
  });
  if (it != cells_.end() && it->row == row && it->col == col) {
    *it = s;
    return;
  }
  cells_.insert(it, s);
  rebuildRows();
}

XlsxSheetBuilder::XlsxSheetBuilder(std::string name, std::shared_ptr<const std::string> shared,
                                   std::vector<XlsxStyle> styles) {
  sheet_.Name = std::move(name);
  sheet_.shared_ = std::move(shared);
  sheet_.styles_ = std::move(styles);
}

void XlsxSheetBuilder::add(int row, int col, uint32_t off, uint32_t len, int style) {
  uint16_t st = (style >= 0 && style < XlsxSheet::kNoStyle) ? static_cast<uint16_t>(style)
                                                            : XlsxSheet::kNoStyle;
  std::vector<XlsxSheet::Stored>& cells = sheet_.cells_;
  if (!cells.empty() && !before(cells.back().row, cells.back().col, row, col)) sorted_ = false;
  cells.push_back(XlsxSheet::Stored{row, static_cast<uint16_t>(col), st, off, len});
}

void XlsxSheetBuilder::AddShared(int row, int col, uint32_t off, uint32_t len, int style) {
  add(row, col, off, len | XlsxSheet::kSharedFlag, style);
}

void XlsxSheetBuilder::AddText(int row, int col, std::string_view value, int style) {
  add(row, col, static_cast<uint32_t>(sheet_.pool_.size()), static_cast<uint32_t>(value.size()),
      style);
  sheet_.pool_.append(value);
}

XlsxSheet XlsxSheetBuilder::Finish() && {
  std::vector<XlsxSheet::Stored>& cells = sheet_.cells_;
  if (!sorted_) {
    // Later cells replace earlier ones at the same place.
    std::stable_sort(cells.begin(), cells.end(),
                     [](const XlsxSheet::Stored& a, const XlsxSheet::Stored& b) {
                       return before(a.row, a.col, b.row, b.col);
                     });
    std::vector<XlsxSheet::Stored> out;
    out.reserve(cells.size());
    for (const XlsxSheet::Stored& c : cells) {
      if (!out.empty() && out.back().row == c.row && out.back().col == c.col) {
        out.back() = c;
      } else {
        out.push_back(c);
      }
    }
    cells.swap(out);
  }
  cells.shrink_to_fit();
  sheet_.pool_.shrink_to_fit();
  for (const XlsxSheet::Stored& c : cells) {
    sheet_.MaxRow = std::max(sheet_.MaxRow, static_cast<int>(c.row));
    sheet_.MaxCol = std::max(sheet_.MaxCol, static_cast<int>(c.col));
  }
  sheet_.rebuildRows();
  return std::move(sheet_);
}

}  // namespace tarvo
