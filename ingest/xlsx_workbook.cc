// The in-memory workbook: sheets of sparse 1-based cells with their text and
// red-font and yellow-fill flags, kept in a compact sorted store.
#include "ingest/xlsx_workbook.h"

#include <algorithm>
#include <climits>

#include "base/text.h"
#include "base/unicode.h"

namespace tarvo {
namespace {

// Keeps a sheet's cells in one array sorted by row and column, with rows_ giving each row's range
// in it, so a lookup is two binary searches. A cell holds a style index and the offset and length
// of its text in the shared string or the sheet's own pool; the views handed out point into these
// buffers. SetCell() restores the order on each call, whereas the builder accepts cells in any
// order and sorts once in Finish(). Cell references are parsed here too, with 0 for a missing row
// or column.
bool before(int r1, int c1, int r2, int c2) { return r1 < r2 || (r1 == r2 && c1 < c2); }

// Base-26 column of A-Z letters, saturating just above Excel's grid.
int lettersToCol(std::string_view letters) {
  // "BC" gives 2 * 26 + 3 = 55, and no letters give 0. Clamping at each letter keeps a long run
  // from overflowing, and the result stays past the grid once it is there. Callers pass A to Z
  // alone.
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
  // The usual form, upper-case letters then digits, needs no copy.
  size_t n = 0;
  while (n < ref.size() && ref[n] >= 'A' && ref[n] <= 'Z') ++n;
  size_t d = n;
  while (d < ref.size() && ref[d] >= '0' && ref[d] <= '9') ++d;
  // Nine digits are at most 999999999, which fits an int; longer numbers take the path below,
  // which clamps. "BC12" gives row 12 and column 55, and "B" gives row 0 and column 2.
  if (n > 0 && d == ref.size() && d - n <= 9) {
    int row = 0;
    for (size_t i = n; i < d; ++i) row = row * 10 + (ref[i] - '0');
    return {row, lettersToCol(ref.substr(0, n))};
  }
  // Handles lower case and surrounding space: " b7 " becomes "B7" and gives row 7, column 2. A row
  // that does not parse becomes 0.
  std::string r = UnicodeUpper(TrimSpace(ref));
  n = 0;
  while (n < r.size() && r[n] >= 'A' && r[n] <= 'Z') ++n;
  int col = lettersToCol(std::string_view(r).substr(0, n));
  if (n == r.size()) return {0, col};
  std::optional<int64_t> row = ParseDecimalInt(std::string_view(r).substr(n));
  return {row ? clampInt(*row) : 0, col};
}

int LetterToColIndex(std::string_view text) {
  std::string t = UnicodeUpper(TrimSpace(text));
  if (t.empty()) return 0;
  // A positive number is taken as the column itself, so "3" and "C" both give 3. It is limited to
  // the range of int, not to the grid.
  if (std::optional<int64_t> v = ParseDecimalInt(t); v && *v > 0) return clampInt(*v);
  for (char ch : t) {
    // Mixed text such as "A1" is no column, and neither is "0", which fails the test for a
    // positive number above.
    if (ch < 'A' || ch > 'Z') return 0;
  }
  return lettersToCol(t);
}

std::string ColIndexToLetters(int col) {
  std::string out;
  while (col > 0) {
    // The letters have no zero digit, hence the col - 1 in both steps: 52 gives remainder 25, "Z",
    // then 51 / 26 = 1, "A", so "AZ". Zero or less gives an empty string.
    int rem = (col - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return out;
}

// Relies on rows_ being ascending by row. The pointer is good until rows_ next changes.
const XlsxSheet::RowSpan* XlsxSheet::findRow(int row) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), row,
                             [](const RowSpan& r, int v) { return r.row < v; });
  if (it == rows_.end() || it->row != row) return nullptr;
  return &*it;
}

// The range must lie within a single row, because columns ascend only there.
const XlsxSheet::Stored* XlsxSheet::findIn(uint32_t begin, uint32_t end, int col) const {
  auto b = cells_.begin() + begin, e = cells_.begin() + end;
  auto it = std::lower_bound(b, e, col, [](const Stored& s, int v) { return s.col < v; });
  if (it == e || it->col != col) return nullptr;
  return &*it;
}

const XlsxSheet::Stored* XlsxSheet::find(int row, int col) const {
  const RowSpan* r = findRow(row);
  return r == nullptr ? nullptr : findIn(r->begin, r->end, col);
}

// The result refers to this sheet and to positions in cells_, so it must not be used after the
// sheet is gone or its cells have been rearranged.
XlsxRow XlsxSheet::Row(int row) const {
  XlsxRow out;
  out.sheet_ = this;
  if (const RowSpan* r = findRow(row)) {
    out.begin_ = r->begin;
    out.end_ = r->end;
  }
  return out;
}

// Searches the row's own range, which saves the row search that XlsxSheet::Raw() makes for each
// cell.
std::string_view XlsxRow::Raw(int col) const {
  if (sheet_ == nullptr || begin_ == end_) return {};
  const XlsxSheet::Stored* c = sheet_->findIn(begin_, end_, col);
  return c == nullptr ? std::string_view() : sheet_->text(*c);
}

std::string_view XlsxRow::Val(int col) const { return TrimSpace(Raw(col)); }

bool XlsxRow::IsDate(int col) const {
  if (sheet_ == nullptr || begin_ == end_) return false;
  const XlsxSheet::Stored* c = sheet_->findIn(begin_, end_, col);
  return c != nullptr && c->style != XlsxSheet::kNoStyle && sheet_->styles_[c->style].IsDate;
}

std::string_view XlsxSheet::text(const Stored& c) const {
  // The kSharedFlag bit in len tells which buffer off refers to, and has to be masked out to get
  // the length.
  if (c.len & kSharedFlag) {
    return std::string_view(*shared_).substr(c.off, c.len & ~kSharedFlag);
  }
  return std::string_view(pool_).substr(c.off, c.len);
}

// The row is passed in because a stored cell does not hold it; it is known from the RowSpan.
XlsxCellView XlsxSheet::view(const Stored& c, int row) const {
  XlsxCellView v;
  v.Row = row;
  v.Col = c.col;
  v.Value = text(c);
  if (c.style != kNoStyle) {
    v.IsRedFont = styles_[c.style].IsRedFont;
    v.IsYellow = styles_[c.style].IsYellow;
    v.IsDate = styles_[c.style].IsDate;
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

// Unlike Raw(), this tells an absent cell (nullopt) from an empty one, and it copies the strings,
// so the result does not depend on the sheet.
std::optional<XlsxCell> XlsxSheet::Cell(int row, int col) const {
  const Stored* c = find(row, col);
  if (c == nullptr) return std::nullopt;
  XlsxCell out;
  out.Value = std::string(text(*c));
  if (c->style != kNoStyle) {
    const XlsxStyle& s = styles_[c->style];
    out.IsRedFont = s.IsRedFont;
    out.IsYellow = s.IsYellow;
    out.IsDate = s.IsDate;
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

namespace {

// Inserts v into the ascending vector, keeping it free of duplicates; cheap
// when values arrive in order.
template <typename T>
void insertSorted(std::vector<T>* v, const T& x) {
  if (v->empty() || v->back() < x) {
    v->push_back(x);
    return;
  }
  auto it = std::lower_bound(v->begin(), v->end(), x);
  if (it == v->end() || *it != x) v->insert(it, x);
}

template <typename T>
void sortUnique(std::vector<T>* v) {
  // Sorting comes first because std::unique drops equal neighbours only.
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
  v->shrink_to_fit();
}

}  // namespace

// The binary search needs ascending rows: SetRowHidden() inserts in place, and the builder sorts
// its list in Finish().
bool XlsxSheet::IsRowHidden(int row) const {
  return std::binary_search(hiddenRows_.begin(), hiddenRows_.end(), row);
}

void XlsxSheet::SetRowHidden(int row) {
  if (row >= 1 && row <= kMaxSheetRow) insertSorted(&hiddenRows_, row);
}

bool XlsxSheet::HasUnsavedFormula(int row, int col) const {
  return std::binary_search(unsavedFormulas_.begin(), unsavedFormulas_.end(),
                            std::make_pair(row, col));
}

void XlsxSheet::SetUnsavedFormula(int row, int col) {
  if (row < 1 || row > kMaxSheetRow || col < 1 || col > kMaxSheetCol) return;
  insertSorted(&unsavedFormulas_, std::make_pair(row, col));
}

// The list is ordered by row and then column without duplicates, so the rows come out ascending,
// each once.
std::vector<int> XlsxSheet::UnsavedFormulaRows(int col) const {
  std::vector<int> out;
  for (const auto& [r, c] : unsavedFormulas_) {
    if (c == col) out.push_back(r);
  }
  return out;
}

uint16_t XlsxSheet::styleIndex(const XlsxCell& cell) {
  XlsxStyle s{cell.IsRedFont, cell.IsYellow, cell.FontRGB, cell.FillRGB, cell.IsDate};
  // A cell with default attributes takes no slot in styles_.
  if (s == XlsxStyle{}) return kNoStyle;
  for (size_t i = 0; i < styles_.size(); ++i) {
    if (styles_[i] == s) return static_cast<uint16_t>(i);
  }
  // kNoStyle itself cannot serve as an index, so once the table has that many entries a cell with
  // a new style is stored without one.
  if (styles_.size() >= kNoStyle) return kNoStyle;
  styles_.push_back(std::move(s));
  return static_cast<uint16_t>(styles_.size() - 1);
}

// Sorts cells_ and rebuilds rows_ from scratch. rowOf[i] is the row of cells_[i], so both must
// have the same length; the old rows_ is not read.
void XlsxSheet::sortCells(std::vector<int32_t> rowOf) {
  std::vector<uint32_t> order(cells_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Must be stable, so that cells of one position stay in arrival order and the last one wins.
  // Cells x at A2, y at A1 and z at A2 are visited as y, x, z; z replaces x, leaving two cells and
  // the rows 1 (0 to 1) and 2 (1 to 2).
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return before(rowOf[a], cells_[a].col, rowOf[b], cells_[b].col);
  });
  std::vector<Stored> cells;
  cells.reserve(cells_.size());
  rows_.clear();
  for (uint32_t i : order) {
    int32_t row = rowOf[i];
    if (!rows_.empty() && rows_.back().row == row && cells.back().col == cells_[i].col) {
      cells.back() = cells_[i];  // a later cell replaces an earlier one
      continue;
    }
    if (rows_.empty() || rows_.back().row != row) {
      rows_.push_back(
          RowSpan{row, static_cast<uint32_t>(cells.size()), static_cast<uint32_t>(cells.size())});
    }
    cells.push_back(cells_[i]);
    rows_.back().end = static_cast<uint32_t>(cells.size());
  }
  cells_.swap(cells);
}

void XlsxSheet::SetCell(int row, int col, const XlsxCell& cell) {
  if (row < 1 || row > kMaxSheetRow || col < 1 || col > kMaxSheetCol) return;
  // The offset is the pool's size before the text is appended. Replacing a cell leaves its former
  // text in the pool.
  Stored s{static_cast<uint16_t>(col), styleIndex(cell), static_cast<uint32_t>(pool_.size()),
           static_cast<uint32_t>(cell.Value.size())};
  pool_ += cell.Value;
  MaxRow = std::max(MaxRow, row);
  MaxCol = std::max(MaxCol, col);
  // A cell past the last one is simply appended. One at the same position is not "before" and
  // takes the sorting path, where it replaces the old cell.
  if (rows_.empty() || before(rows_.back().row, cells_.back().col, row, col)) {
    if (rows_.empty() || rows_.back().row != row) {
      rows_.push_back(
          RowSpan{row, static_cast<uint32_t>(cells_.size()), static_cast<uint32_t>(cells_.size())});
    }
    cells_.push_back(s);
    rows_.back().end = static_cast<uint32_t>(cells_.size());
    return;
  }
  std::vector<int32_t> rowOf;
  rowOf.reserve(cells_.size() + 1);
  // Spells out the row of each stored cell for sortCells(): a row 3 with two cells adds 3, 3. This
  // must precede the push_back, as rows_ does not cover the new cell.
  for (const RowSpan& r : rows_) rowOf.insert(rowOf.end(), r.end - r.begin, r.row);
  cells_.push_back(s);
  rowOf.push_back(row);
  sortCells(std::move(rowOf));
}

// The offsets given to AddShared() refer to shared, and the style numbers of the Add calls are
// indexes into styles.
XlsxSheetBuilder::XlsxSheetBuilder(std::string name, std::shared_ptr<const std::string> shared,
                                   std::vector<XlsxStyle> styles) {
  sheet_.Name = std::move(name);
  sheet_.shared_ = std::move(shared);
  sheet_.styles_ = std::move(styles);
}

void XlsxSheetBuilder::Reserve(size_t cells, size_t textBytes) {
  sheet_.cells_.reserve(cells);
  sheet_.pool_.reserve(textBytes);
}

// The caller keeps row and col within the grid, as col is narrowed to 16 bits here. A style that
// is negative or not below kNoStyle is stored as none.
void XlsxSheetBuilder::add(int row, int col, uint32_t off, uint32_t len, int style) {
  uint16_t st = (style >= 0 && style < XlsxSheet::kNoStyle) ? static_cast<uint16_t>(style)
                                                            : XlsxSheet::kNoStyle;
  std::vector<XlsxSheet::Stored>& cells = sheet_.cells_;
  std::vector<XlsxSheet::RowSpan>& rows = sheet_.rows_;
  XlsxSheet::Stored s{static_cast<uint16_t>(col), st, off, len};
  // A repeated position also counts as out of order, so that sortCells() gets to drop the earlier
  // cell.
  if (sorted_ && !rows.empty() && !before(rows.back().row, cells.back().col, row, col)) {
    // Out of order: from now on every cell's row is kept, sorted at the end.
    sorted_ = false;
    rowOf_.reserve(cells.capacity());
    for (const XlsxSheet::RowSpan& r : rows) rowOf_.insert(rowOf_.end(), r.end - r.begin, r.row);
  }
  // rows_ is no longer kept up from here on; rowOf_ grows in step with cells_ until sortCells()
  // rebuilds it.
  if (!sorted_) {
    cells.push_back(s);
    rowOf_.push_back(row);
    return;
  }
  if (rows.empty() || rows.back().row != row) {
    rows.push_back(XlsxSheet::RowSpan{row, static_cast<uint32_t>(cells.size()),
                                      static_cast<uint32_t>(cells.size())});
  }
  cells.push_back(s);
  rows.back().end = static_cast<uint32_t>(cells.size());
}

void XlsxSheetBuilder::AddShared(int row, int col, uint32_t off, uint32_t len, int style) {
  add(row, col, off, len | XlsxSheet::kSharedFlag, style);
}

void XlsxSheetBuilder::AddText(int row, int col, std::string_view value, int style) {
  // Takes the offset before the text is appended: with two bytes in the pool, "abc" gets offset 2
  // and length 3.
  add(row, col, static_cast<uint32_t>(sheet_.pool_.size()), static_cast<uint32_t>(value.size()),
      style);
  sheet_.pool_.append(value);
}

void XlsxSheetBuilder::AddHiddenRow(int row) {
  // Rows may come repeated and in any order, as Finish() sorts them and removes duplicates.
  if (row >= 1 && row <= kMaxSheetRow) sheet_.hiddenRows_.push_back(row);
}

void XlsxSheetBuilder::AddUnsavedFormula(int row, int col) {
  if (row < 1 || row > kMaxSheetRow || col < 1 || col > kMaxSheetCol) return;
  sheet_.unsavedFormulas_.emplace_back(row, col);
}

// Call it once, after the last Add call: it moves the sheet out of the builder. The lookups by
// binary search depend on the sorting done here.
XlsxSheet XlsxSheetBuilder::Finish() && {
  sortUnique(&sheet_.hiddenRows_);
  sortUnique(&sheet_.unsavedFormulas_);
  if (!sorted_) sheet_.sortCells(std::move(rowOf_));
  std::vector<XlsxSheet::Stored>& cells = sheet_.cells_;
  // Give back a reservation that is mostly unused; a close fit stays, as
  // copying it would double the peak.
  if (cells.capacity() > cells.size() * 2 + 1024) cells.shrink_to_fit();
  // With 100000 bytes of text, a capacity of up to 265536 is kept.
  if (sheet_.pool_.capacity() > sheet_.pool_.size() * 2 + 65536) sheet_.pool_.shrink_to_fit();
  sheet_.rows_.shrink_to_fit();
  // Runs after sortCells(), which rebuilds rows_. The limits come from stored cells, so hidden
  // rows and uncalculated formulas without a cell do not raise them.
  for (const XlsxSheet::RowSpan& r : sheet_.rows_) {
    sheet_.MaxRow = std::max(sheet_.MaxRow, static_cast<int>(r.row));
    for (uint32_t i = r.begin; i < r.end; ++i) {
      sheet_.MaxCol = std::max(sheet_.MaxCol, static_cast<int>(cells[i].col));
    }
  }
  // sheet_ is a member, so without std::move it would be copied.
  return std::move(sheet_);
}

}  // namespace tarvo
