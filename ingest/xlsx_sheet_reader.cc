// The worksheet part as push-parser events into an XlsxSheetBuilder.
#include "ingest/xlsx_sheet_reader.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"

namespace tarvo::xlsx {
namespace {

// Turns the parser's events for a worksheet into calls on the builder, holding the state of one
// cell at a time. depth_ counts the open elements from "c" inwards and is 0 outside a cell.
// OnStart picks the string that text should go to, OnText appends to it, and the end of "c" runs
// endCell(), which decides from the gathered type, value and formula what to add. startCell()
// resets the per-cell state, while row_ and prevCol_ carry over to place cells that have no
// reference.
class SheetEvents : public XmlEvents {
 public:
  SheetEvents(XlsxSheetBuilder* out, const SharedStrings& sst, const CellFormats& formats)
      : out_(out), sst_(sst), formats_(formats) {}

  void OnStart(std::string_view local, const char** attrs) override {
    if (depth_ == 0) {
      if (local == "row") {
        // Counting on from the previous row places a row without a usable "r": after row 5 it
        // becomes row 6.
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
    // Unknown elements inside a cell are counted too, since OnEnd recognises the end of "c" by
    // coming back to depth 1.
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
      // A "t" below another child of "is", such as the phonetic "rPh", is not captured, because
      // inRun_ is false there.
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
    // Fixes the level whose text counts; text of elements nested inside the captured one has a
    // greater depth and is dropped by OnText.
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
      // Row 0 makes endCell() use row_. Once the row is full the column stays at kMaxSheetCol + 1,
      // which endCell() drops.
      cellRow_ = 0;
      cellCol_ = prevCol_ < kMaxSheetCol ? prevCol_ + 1 : kMaxSheetCol + 1;
    } else {
      std::tie(cellRow_, cellCol_) = parseCellRef(ref);
    }
    // A reference also moves the position for the cells after it: after C4, a cell without one
    // lands in column 4. Column 0, from a reference without letters, leaves the position alone.
    if (cellCol_ > 0) prevCol_ = cellCol_;
    std::string_view t(type);
    isStr_ = t == "str";
    // Formula text ("str") and unlisted types become kOther, which endCell() writes like a number
    // but which takes xfToStyle, without the date flag.
    cellType_ = t == "b"                            ? CellType::kBool
                : t == "s"                          ? CellType::kShared
                : t == "inlineStr"                  ? CellType::kInline
                : t.empty() || t == "n" || t == "d" ? CellType::kNumber
                                                    : CellType::kOther;
    cellStyle_ = -1;
    if (*style != '\0') {
      std::optional<int64_t> xf = ParseDecimalInt(style);
      // An index outside the cell formats leaves cellStyle_ at -1, which the builder stores as no
      // style.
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
    // Tested while r is still 64 bits wide, so that the cast to int below cannot change it, and
    // because the builder's add() checks no range.
    if (r < 1 || r > kMaxSheetRow || col < 1 || col > kMaxSheetCol) return;
    const int style = cellStyle_;
    bool flagged = style >= 0 && (formats_.styles[static_cast<size_t>(style)].IsRedFont ||
                                  formats_.styles[static_cast<size_t>(style)].IsYellow);
    int row32 = static_cast<int>(r);
    // A formula never calculated has no value, or an empty one where a
    // formula's text result would be the only empty value.
    if (hasF_ && (!hasV_ || (v_.empty() && !isStr_))) {
      // An "f" with an empty "v" lands here, but with type "str" the empty text is the formula's
      // result and the cell goes on below.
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
      // Declared out here because val may view it until AddText has copied the text. Runs take
      // precedence over a plain "t": "ab" and "c" give "abc".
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
  // Points at v_, isT_ or the last of runs_, or is null while text is ignored; runs_ must not grow
  // while it points into it.
  std::string* capture_ = nullptr;
  int cellRow_ = 0, cellCol_ = 0, cellStyle_ = -1;
  CellType cellType_ = CellType::kOther;
  std::string v_, isT_;
  std::vector<std::string> runs_;
};

}  // namespace

// The reader writes through out without owning it, so the builder must stay in place until parsing
// ends.
std::unique_ptr<XmlEvents> SheetReader(XlsxSheetBuilder* out, const SharedStrings& sst,
                                       const CellFormats& formats) {
  return std::make_unique<SheetEvents>(out, sst, formats);
}

}  // namespace tarvo::xlsx
