// The in-memory workbook: sheets of sparse 1-based cells with their text and
// red-font and yellow-fill flags, kept in a compact sorted store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// Excel's grid: cells outside it are never stored.
inline constexpr int kMaxSheetRow = 1048576;
inline constexpr int kMaxSheetCol = 16384;

struct XlsxCell {
  std::string Value;  // untrimmed
  bool IsRedFont = false;
  bool IsYellow = false;
  std::string FontRGB;  // trimmed, upper-cased; empty if none
  std::string FillRGB;  // set only for solid fills
  bool IsDate = false;  // a number shown as a date or time
};

// A cheap view of one stored cell; valid while its sheet lives unchanged.
struct XlsxCellView {
  int Row = 0;
  int Col = 0;
  std::string_view Value;
  bool IsRedFont = false;
  bool IsYellow = false;
  bool IsDate = false;
};

// The style flags shared by the cells of one cell format.
struct XlsxStyle {
  bool IsRedFont = false;
  bool IsYellow = false;
  std::string FontRGB;
  std::string FillRGB;
  bool IsDate = false;
  bool operator==(const XlsxStyle&) const = default;
};

class XlsxSheet;

// One row of a sheet, found once for several lookups; valid while its sheet
// lives unchanged.
class XlsxRow {
 public:
  // The cell's text trimmed, or raw; empty when absent.
  std::string_view Val(int col) const;
  std::string_view Raw(int col) const;
  // The cell holds a number shown as a date or time.
  bool IsDate(int col) const;

 private:
  friend class XlsxSheet;
  const XlsxSheet* sheet_ = nullptr;
  uint32_t begin_ = 0, end_ = 0;
};

class XlsxSheet {
 public:
  std::string Name;
  int MaxRow = 0;         // highest row of any stored cell (0 if none)
  int MaxCol = 0;         // highest column of any stored cell (0 if none)
  bool Date1904 = false;  // date serials count from 1904 (the workbook's setting)
  bool Hidden = false;    // the clerk hid the sheet ("hidden" or "veryHidden")

  // The cell's text with surrounding Unicode white space removed; empty when
  // the cell is absent.
  std::string_view Val(int row, int col) const;
  // The cell's text untrimmed; empty when absent.
  std::string_view Raw(int row, int col) const;
  std::optional<XlsxCell> Cell(int row, int col) const;
  bool Has(int row, int col) const { return find(row, col) != nullptr; }
  XlsxRow Row(int row) const;

  // Stores a cell, replacing any earlier one there; raises MaxRow/MaxCol.
  // Cells outside 1..kMaxSheetRow x 1..kMaxSheetCol are ignored. Appending
  // in row-major order is cheap; other orders cost a shift of the store.
  void SetCell(int row, int col, const XlsxCell& cell);

  size_t CellCount() const { return cells_.size(); }

  // The clerk hid the row.
  bool IsRowHidden(int row) const;
  void SetRowHidden(int row);
  // The cell holds a formula whose value was never saved (the workbook was
  // written by a program and not yet opened and saved in Excel); such a
  // cell has no text and is not stored as a cell.
  bool HasUnsavedFormula(int row, int col) const;
  void SetUnsavedFormula(int row, int col);
  // The rows holding an unsaved formula in this column, ascending.
  std::vector<int> UnsavedFormulaRows(int col) const;
  // The rows that hold at least one stored cell, ascending.
  std::vector<int> RowNumbers() const;
  // Calls fn(const XlsxCellView&) for every stored cell in row-major order.
  template <typename F>
  void ForEachCell(F&& fn) const {
    for (const RowSpan& r : rows_) {
      for (uint32_t i = r.begin; i < r.end; ++i) fn(view(cells_[i], r.row));
    }
  }
  // The stored cells of one row, left to right.
  template <typename F>
  void ForEachCellInRow(int row, F&& fn) const {
    const RowSpan* r = findRow(row);
    if (r == nullptr) return;
    for (uint32_t i = r->begin; i < r->end; ++i) fn(view(cells_[i], row));
  }

 private:
  friend class XlsxSheetBuilder;
  friend class XlsxRow;
  static constexpr uint32_t kSharedFlag = 0x80000000u;
  static constexpr uint16_t kNoStyle = 0xFFFF;

  // 12 bytes a cell; the row is that of the RowSpan holding it.
  struct Stored {
    uint16_t col;
    uint16_t style;  // index into styles_, or kNoStyle
    uint32_t off;    // into pool_ or, with kSharedFlag in len, into shared_
    uint32_t len;
  };
  struct RowSpan {
    int32_t row;
    uint32_t begin, end;  // indices into cells_
  };

  const Stored* find(int row, int col) const;
  const Stored* findIn(uint32_t begin, uint32_t end, int col) const;
  const RowSpan* findRow(int row) const;
  std::string_view text(const Stored& c) const;
  XlsxCellView view(const Stored& c, int row) const;
  // Sorts cells by (row, col) keeping the last of duplicates and rebuilds
  // rows_; rowOf holds each cell's row.
  void sortCells(std::vector<int32_t> rowOf);
  uint16_t styleIndex(const XlsxCell& cell);

  std::vector<Stored> cells_;                  // sorted by (row, col), no duplicates
  std::vector<RowSpan> rows_;                  // one per row holding cells, ascending
  std::string pool_;                           // texts of this sheet's own cells
  std::shared_ptr<const std::string> shared_;  // the workbook's shared strings
  std::vector<XlsxStyle> styles_;
  std::vector<int> hiddenRows_;                       // ascending, no duplicates
  std::vector<std::pair<int, int>> unsavedFormulas_;  // (row, col) ascending
};

struct XlsxWorkbook {
  std::string FileName;
  std::vector<XlsxSheet> Sheets;
  // What was read past without refusing the file (a damaged part that the
  // reading can do without), one operator's sentence each.
  std::vector<std::string> Warnings;
};

// Splits a reference such as "B12" into (row, column). Letters only give row
// 0; a reference starting with a non-letter gives column 0; a row part that
// is not a decimal integer gives row 0.
std::pair<int, int> parseCellRef(std::string_view ref);

// Column letters ("AA") or a number ("27") to a column number; 0 when empty
// or unreadable.
int LetterToColIndex(std::string_view text);

// Column number to letters by bijective base 26 (1 is A, 27 is AA); 0 gives
// the empty text.
std::string ColIndexToLetters(int col);

// Builds a sheet from cells that may arrive in any order; the parser's path.
class XlsxSheetBuilder {
 public:
  XlsxSheetBuilder(std::string name, std::shared_ptr<const std::string> shared,
                   std::vector<XlsxStyle> styles);
  // A cell whose text lies in the shared-string pool.
  void AddShared(int row, int col, uint32_t off, uint32_t len, int style);
  // A cell with its own text.
  void AddText(int row, int col, std::string_view value, int style);
  void AddHiddenRow(int row);
  void AddUnsavedFormula(int row, int col);
  // Room for this many cells and text bytes.
  void Reserve(size_t cells, size_t textBytes);
  // Sorts the cells, keeps the last of duplicates and returns the sheet.
  XlsxSheet Finish() &&;
  size_t PoolBytes() const { return sheet_.pool_.size(); }

 private:
  void add(int row, int col, uint32_t off, uint32_t len, int style);
  XlsxSheet sheet_;
  // Filled only once a cell arrives out of order: every cell's row.
  std::vector<int32_t> rowOf_;
  bool sorted_ = true;
};

}  // namespace tarvo
