// The style part's records and the highlight flags of each cell format.
#include "ingest/xlsx_styles.h"

#include <tuple>

#include "base/text.h"
#include "base/unicode.h"
#include "ingest/xlsx_colors.h"

namespace tarvo::xlsx {
namespace {

// Collects fonts, fills, cell formats and number formats into StyleRecords, then resolves them to
// a small table of highlight styles. StylesReader() supplies the event sink that fills the
// records; BuildCellFormats() needs them complete, as a cell format refers to fonts and fills by
// position and to number formats by id. Records are recognised by depth and by the names of their
// open parents, so like-named elements elsewhere, such as a font under "dxfs", are passed over.
class StylesEvents : public XmlEvents {
 public:
  explicit StylesEvents(StyleRecords* out) : out_(out) {}

  void OnStart(std::string_view local, const char** attrs) override {
    ++depth_;
    // Names deeper than the array are not stored, but depth_ still counts them, so the tests below
    // hold again once they close.
    if (depth_ < static_cast<int>(sizeof(path_) / sizeof(path_[0]))) path_[depth_] = local;
    if (depth_ == 3 && path_[2] == "fonts" && local == "font") {
      // Added even if no colour follows, since fontId counts positions in this list.
      out_->fonts.emplace_back();
    } else if (depth_ == 4 && path_[2] == "fonts" && path_[3] == "font" && local == "color") {
      if (!out_->fonts.empty()) out_->fonts.back().color = color(attrs);
    } else if (depth_ == 3 && path_[2] == "fills" && local == "fill") {
      out_->fills.emplace_back();
    } else if (depth_ == 4 && path_[2] == "fills" && path_[3] == "fill" && local == "patternFill") {
      if (!out_->fills.empty()) {
        const char* pt = FindAttr(attrs, "patternType");
        out_->fills.back().patternType = pt ? pt : "";
      }
    } else if (depth_ == 5 && path_[2] == "fills" && path_[3] == "fill" &&
               path_[4] == "patternFill" && local == "fgColor") {
      if (!out_->fills.empty()) out_->fills.back().fg = color(attrs);
    } else if (depth_ == 3 && path_[2] == "cellXfs" && local == "xf") {
      StyleRecords::Xf xf;
      xf.fontId = intAttr(attrs, "fontId");
      xf.fillId = intAttr(attrs, "fillId");
      // A bad number format id only loses the date test, never the colours.
      bool bad = out_->badInt;
      xf.numFmtId = intAttr(attrs, "numFmtId");
      out_->badInt = bad;
      out_->xfs.push_back(xf);
    } else if (depth_ == 3 && path_[2] == "numFmts" && local == "numFmt") {
      const char* id = FindAttr(attrs, "numFmtId");
      const char* code = FindAttr(attrs, "formatCode");
      std::optional<int64_t> n = id ? ParseDecimalInt(TrimSpace(id)) : std::nullopt;
      if (n && code != nullptr) out_->numFmts[*n] = code;
    }
  }
  void OnEnd(std::string_view) override { --depth_; }
  void OnText(std::string_view) override {}

 private:
  // An absent attribute leaves its string empty, which the colour tests take as not given.
  static Color color(const char** attrs) {
    Color c;
    if (const char* v = FindAttr(attrs, "rgb")) c.rgb = v;
    if (const char* v = FindAttr(attrs, "indexed")) c.indexed = v;
    if (const char* v = FindAttr(attrs, "theme")) c.theme = v;
    if (const char* v = FindAttr(attrs, "tint")) c.tint = v;
    return c;
  }
  // A missing or empty attribute gives 0, the first record. Text that is no number gives 0 as well
  // but also sets badInt.
  int64_t intAttr(const char** attrs, std::string_view name) {
    const char* v = FindAttr(attrs, name);
    if (v == nullptr || *v == '\0') return 0;
    std::optional<int64_t> n = ParseDecimalInt(TrimSpace(v));
    if (!n) {
      out_->badInt = true;
      return 0;
    }
    return *n;
  }

  StyleRecords* out_;
  int depth_ = 0;
  std::string path_[8];  // names of the open elements at depths 1..7
};

// The RGB a colour stands for, for the colour tests: its "rgb" attribute,
// else its theme colour with the tint applied.
std::string testedRGB(const Color& c, const std::vector<std::string>& palette) {
  std::string rgb = UnicodeUpper(TrimSpace(c.rgb));
  // A given "rgb" wins over the theme; with neither the result is empty.
  if (!rgb.empty() || c.theme.empty()) return rgb;
  return ResolveThemeColor(palette, c.theme, c.tint).value_or("");
}

}  // namespace

std::unique_ptr<XmlEvents> StylesReader(StyleRecords* out) {
  return std::make_unique<StylesEvents>(out);
}

CellFormats BuildCellFormats(const StyleRecords& ev, const std::vector<std::string>& palette) {
  CellFormats out;
  std::map<std::tuple<bool, bool, std::string, std::string, bool>, int> seen;
  // Returns the index of an equal style or appends s. The size passed to emplace is the index that
  // push_back then fills.
  auto intern = [&](const XlsxStyle& s) {
    auto key = std::make_tuple(s.IsRedFont, s.IsYellow, s.FontRGB, s.FillRGB, s.IsDate);
    auto [it, inserted] = seen.emplace(key, static_cast<int>(out.styles.size()));
    if (inserted) out.styles.push_back(s);
    return it->second;
  };
  for (const StyleRecords::Xf& xf : ev.xfs) {
    XlsxStyle s;
    // An index outside the fonts leaves the font flags unset; the format still gets its entry, so
    // later indexes do not shift.
    if (xf.fontId >= 0 && xf.fontId < static_cast<int64_t>(ev.fonts.size())) {
      const Color& c = ev.fonts[static_cast<size_t>(xf.fontId)].color;
      // Keeps just the "rgb" attribute: a red from the theme or an index sets IsRedFont while this
      // stays empty.
      s.FontRGB = UnicodeUpper(TrimSpace(c.rgb));
      s.IsRedFont = isRedRGB(testedRGB(c, palette)) || c.indexed == "10" || c.indexed == "2";
    }
    if (xf.fillId >= 0 && xf.fillId < static_cast<int64_t>(ev.fills.size())) {
      const StyleRecords::Fill& f = ev.fills[static_cast<size_t>(xf.fillId)];
      // For a solid fill fgColor colours the whole cell; other patterns give neither FillRGB nor
      // the flag.
      if (EqualsIgnoreCase(f.patternType, "solid")) {
        s.FillRGB = UnicodeUpper(TrimSpace(f.fg.rgb));
        s.IsYellow =
            isYellowRGB(testedRGB(f.fg, palette)) || f.fg.indexed == "13" || f.fg.indexed == "5";
      }
    }
    // Interned before IsDate is set, so that text cells share the colours without the date flag. A
    // plain format followed by a plain date format gives xfToStyle 0, 0 and xfToNumberStyle 0, 1,
    // with two styles in all.
    out.xfToStyle.push_back(intern(s));
    auto code = ev.numFmts.find(xf.numFmtId);
    s.IsDate = IsDateFormat(xf.numFmtId, code == ev.numFmts.end() ? "" : code->second);
    out.xfToNumberStyle.push_back(intern(s));
  }
  return out;
}

}  // namespace tarvo::xlsx
