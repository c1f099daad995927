// The style part: fonts, fills, number formats and cell formats, read as
// push-parser events and resolved to the highlight flags of each cell
// format.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ingest/xlsx_workbook.h"
#include "ingest/xml_stream.h"

namespace tarvo::xlsx {

// A colour as the style part writes it: attributes "rgb", "indexed",
// "theme" and "tint", as written.
struct Color {
  std::string rgb, indexed, theme, tint;
};

// The records of a style part that the highlight flags and the date test
// need, in the part's order.
struct StyleRecords {
  struct Font {
    Color color;
  };
  struct Fill {
    std::string patternType;
    Color fg;
  };
  struct Xf {
    int64_t fontId = 0, fillId = 0, numFmtId = 0;
  };

  std::map<int64_t, std::string> numFmts;  // custom number formats by id
  std::vector<Font> fonts;
  std::vector<Fill> fills;
  std::vector<Xf> xfs;
  bool badInt = false;  // a font or fill index that is no number: no flags at all
};

std::unique_ptr<XmlEvents> StylesReader(StyleRecords* out);

// The highlight flags of every cell format, deduplicated: xfToStyle maps a
// cell-format index to an index into styles, xfToNumberStyle to the style
// a number cell of that format gets (the same with IsDate for date formats).
struct CellFormats {
  std::vector<XlsxStyle> styles;
  std::vector<int> xfToStyle;
  std::vector<int> xfToNumberStyle;
};

// The flags of every cell format. A colour counts by its "rgb", its legacy
// indexed red or yellow, or else its theme colour in palette with the tint
// applied.
CellFormats BuildCellFormats(const StyleRecords& ev, const std::vector<std::string>& palette);

}  // namespace tarvo::xlsx
