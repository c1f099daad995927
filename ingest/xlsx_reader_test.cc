// XLSX reader: colours, styles, cell values, numbering, package parts and limits.
#include "ingest/xlsx_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "ingest/xlsx_colors.h"
#include "ingest/xml_stream.h"
#include "platform/files.h"
#include "testing/workbook_zip.h"

namespace tarvo {
namespace {

using testing::Entries;
using testing::MakeZip;
using testing::MiniXlsx;
using testing::RelsXml;
using testing::SheetXml;
using testing::WorkbookXml;

// Parses bytes under the name t.xlsx and hands back a copy of the first sheet, which outlives the
// workbook it came from. EXPECT is used because the ASSERT macros return without a value and so
// cannot stand in a function that returns one. After a failure the caller gets an empty sheet and
// runs on, so a test that dereferences a cell should first assert that the cell is there.
XlsxSheet mustParseOne(const std::string& bytes) {
  Result<XlsxWorkbook> wb = ParseXlsxBytes(bytes, "t.xlsx");
  EXPECT_TRUE(wb.ok()) << wb.message();
  // An ok result may still hold no sheets, and index 0 would then be out of range.
  if (!wb.ok() || wb->Sheets.empty()) return XlsxSheet();
  return wb->Sheets[0];
}

// The cases sit on both sides of the limits, which are inclusive. Red needs a red channel of at
// least A0 with green and blue of at most 50: FFA05050 passes, while 9F in red or 51 in blue
// fails. Yellow needs at least C8 red, at least B4 green and at most 6E blue: FFC8B46E passes, and
// one step off in a single channel fails.
TEST(ColourTest, RedAndYellowThresholds) {
  // Six digits without alpha are accepted, but a leading # is not. FF-10000 has eight characters
  // and a sign where a hex digit belongs, so a number parser that takes signs would wrongly let it
  // through.
  struct Case {
    const char* rgb;
    bool red, yellow;
  } cases[] = {
      {"FFFF0000", true, false},  {"FF0000", true, false},    {"FFA00000", true, false},
      {"FF9F0000", false, false}, {"FFFF5100", false, false}, {"#FF0000", false, false},
      {"FFA05050", true, false},  {"FFA05051", false, false}, {"FFFFFF00", false, true},
      {"FFC8B46E", false, true},  {"FFC8B46F", false, false}, {"FFC7B46E", false, false},
      {"FFC8B36E", false, false}, {"FFGG0000", false, false}, {"", false, false},
      {"FF-10000", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rgb);
    EXPECT_EQ(isRedRGB(c.rgb), c.red);
    EXPECT_EQ(isYellowRGB(c.rgb), c.yellow);
  }
}

// One font or fill per case, applied to a cell holding "x" through xf 1.
TEST(StylesTest, FontAndFillFlags) {
  // fontRGB and fillRGB are the text the cell keeps, trimmed and in upper case, apart from the
  // flags. An index outranks rgb: indexed 10 is red although the kept text is black, FF000000.
  // Indexes 2 and 10 count as red, 5 and 13 as yellow. A fill counts only when its pattern is
  // solid, in either case of the word, and by its foreground; gray125 leaves even fillRGB empty.
  struct Case {
    const char* name;
    std::string font;  // <color .../> attributes
    std::string fill;  // <patternFill> element
    bool red, yellow;
    std::string fontRGB, fillRGB;
  } cases[] = {
      {"rgb red", "rgb=\"FFFF0000\"", "", true, false, "FFFF0000", ""},
      {"lower-case rgb padded", "rgb=\" ffff0000 \"", "", true, false, "FFFF0000", ""},
      {"indexed 10", "indexed=\"10\" rgb=\"FF000000\"", "", true, false, "FF000000", ""},
      {"indexed 2", "indexed=\"2\"", "", true, false, "", ""},
      {"indexed 12", "indexed=\"12\"", "", false, false, "", ""},
      {"theme only", "theme=\"5\"", "", false, false, "", ""},
      {"solid yellow", "",
       "<patternFill patternType=\"solid\"><fgColor rgb=\"FFFFFF00\"/></patternFill>", false, true,
       "", "FFFFFF00"},
      {"Solid capital", "",
       "<patternFill patternType=\"Solid\"><fgColor rgb=\"FFFFFF00\"/></patternFill>", false, true,
       "", "FFFFFF00"},
      {"gray125 yellow", "",
       "<patternFill patternType=\"gray125\"><fgColor rgb=\"FFFFFF00\"/></patternFill>", false,
       false, "", ""},
      {"indexed 13", "",
       "<patternFill patternType=\"solid\"><fgColor indexed=\"13\"/></patternFill>", false, true,
       "", ""},
      {"indexed 5", "", "<patternFill patternType=\"solid\"><fgColor indexed=\"5\"/></patternFill>",
       false, true, "", ""},
      {"background ignored", "",
       "<patternFill patternType=\"solid\"><fgColor rgb=\"FF0000FF\"/><bgColor rgb=\"FFFFFF00\"/>"
       "</patternFill>",
       false, false, "", "FF0000FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entry 0 of the fonts and fills stays plain, and xf 1 of cellXfs picks entry 1 of both. The
    // xf inside cellStyleXfs is there to be passed over: if it were counted, s="1" would land on
    // the first xf of cellXfs, which is plain, and the red and yellow cases would fail.
    std::string styles =
        "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<fonts count=\"2\"><font/><font>" +
        (c.font.empty() ? std::string() : "<color " + c.font + "/>") +
        "</font></fonts><fills count=\"2\"><fill/><fill>" + c.fill +
        "</fill></fills><cellStyleXfs><xf fontId=\"0\" fillId=\"0\"/></cellStyleXfs>"
        "<cellXfs><xf fontId=\"0\" fillId=\"0\"/><xf fontId=\"1\" fillId=\"1\"/></cellXfs>"
        "</styleSheet>";
    XlsxSheet s = mustParseOne(
        MiniXlsx("<row r=\"1\"><c r=\"A1\" s=\"1\" t=\"str\"><v>x</v></c></row>", "", styles));
    std::optional<XlsxCell> cell = s.Cell(1, 1);
    // The optional is dereferenced below, so a missing cell has to end the test here instead of
    // only being noted.
    ASSERT_TRUE(cell.has_value());
    EXPECT_EQ(cell->IsRedFont, c.red);
    EXPECT_EQ(cell->IsYellow, c.yellow);
    EXPECT_EQ(cell->FontRGB, c.fontRGB);
    EXPECT_EQ(cell->FillRGB, c.fillRGB);
  }
}

// Theme colours, with and without tints, resolved through the theme part.
TEST(StylesTest, ThemeColours) {
  // Theme indexes count from 0, so in this scheme 4 is accent1 C00000, 5 is accent2 FF0000 and 7
  // is accent4 FFC000. The scheme ends at accent4, so index 11 names no colour. The system colours
  // carry their value in lastClr, since their val is a name and not a colour.
  const std::string theme =
      "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
      "<a:themeElements><a:clrScheme name=\"T\">"
      "<a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
      "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>"
      "<a:dk2><a:srgbClr val=\"44546A\"/></a:dk2><a:lt2><a:srgbClr val=\"E7E6E6\"/></a:lt2>"
      "<a:accent1><a:srgbClr val=\"C00000\"/></a:accent1>"
      "<a:accent2><a:srgbClr val=\"FF0000\"/></a:accent2>"
      "<a:accent3><a:srgbClr val=\"A5A5A5\"/></a:accent3>"
      "<a:accent4><a:srgbClr val=\"FFC000\"/></a:accent4>"
      "</a:clrScheme></a:themeElements></a:theme>";
  // A tint moves the lightness towards black or white before the thresholds are applied. FF0000
  // darkened by a quarter is about BF0000, still above A0 and so red. Lightened by 40% it is about
  // FF6666, whose green and blue exceed 50, so it is not. FFC000 lightened by 80% gets a blue of
  // about CC, past the 6E that yellow allows.
  struct Case {
    const char* name;
    std::string font;  // <color .../> attributes
    std::string fill;  // fgColor attributes of a solid fill
    bool red, yellow;
  } cases[] = {
      {"accent 1 dark red", "theme=\"4\"", "", true, false},
      {"accent 2 red darker", "theme=\"5\" tint=\"-0.249977111117893\"", "", true, false},
      {"accent 2 red lighter 40%", "theme=\"5\" tint=\"0.39997558519241921\"", "", false, false},
      {"text 1 is dark 1", "theme=\"1\"", "", false, false},
      {"background 1 is light 1", "theme=\"0\"", "", false, false},
      {"index past the scheme", "theme=\"11\"", "", false, false},
      {"rgb wins over theme", "theme=\"4\" rgb=\"FF000000\"", "", false, false},
      {"accent 4 gold fill", "", "theme=\"7\"", false, true},
      {"accent 4 fill much lighter", "", "theme=\"7\" tint=\"0.79998168889431442\"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string styles =
        "<styleSheet><fonts><font/><font>" +
        (c.font.empty() ? std::string() : "<color " + c.font + "/>") +
        "</font></fonts><fills><fill/><fill>" +
        (c.fill.empty()
             ? std::string()
             : "<patternFill patternType=\"solid\"><fgColor " + c.fill + "/></patternFill>") +
        "</fill></fills><cellXfs><xf/><xf fontId=\"1\" fillId=\"1\"/></cellXfs></styleSheet>";
    // The theme part has to stay last in this list, because pop_back below takes it away and
    // leaves the rest of the package as it was.
    Entries e = {{"xl/workbook.xml", WorkbookXml({"S1"})},
                 {"xl/worksheets/sheet1.xml",
                  SheetXml("<row r=\"1\"><c r=\"A1\" s=\"1\" t=\"str\"><v>x</v></c></row>")},
                 {"xl/styles.xml", styles},
                 {"xl/theme/theme1.xml", theme}};
    XlsxSheet s = mustParseOne(MakeZip(e));
    ASSERT_TRUE(s.Cell(1, 1).has_value());
    EXPECT_EQ(s.Cell(1, 1)->IsRedFont, c.red);
    EXPECT_EQ(s.Cell(1, 1)->IsYellow, c.yellow);
    // Without the theme part a theme colour is neither.
    e.pop_back();
    s = mustParseOne(MakeZip(e));
    EXPECT_FALSE(s.Cell(1, 1)->IsRedFont);
    EXPECT_FALSE(s.Cell(1, 1)->IsYellow);
  }
}

// Number cells shown as dates or times carry IsDate; text cells never do.
TEST(StylesTest, DateFormats) {
  // The custom formats test which letters count. The h in the quoted "kWh" is literal text and the
  // d in [Red] belongs to a colour name, so 165 and 166 are numbers, while [h] is elapsed hours
  // and makes 167 a time. The cells refer to xf positions, not to format ids: xf 1 is built-in
  // date 14, xf 6 is the plain number format 2 and xf 7 is the time format 21.
  const std::string styles =
      "<styleSheet><numFmts count=\"4\"><numFmt numFmtId=\"164\" formatCode=\"d\\-mmm\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"#,##0.00 &quot;kWh&quot;\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"[Red][&lt;0]0;0\"/>"
      "<numFmt numFmtId=\"167\" formatCode=\"[h]:mm\"/></numFmts>"
      "<cellXfs><xf/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
      "<xf numFmtId=\"166\"/><xf numFmtId=\"167\"/><xf numFmtId=\"2\"/><xf numFmtId=\"21\"/>"
      "</cellXfs></styleSheet>";
  std::string row = "<row r=\"1\">";
  // xf 0 to 7 land in columns A to H with the same value, so only the style can make a difference
  // between them.
  for (int xf = 0; xf < 8; ++xf) {
    row += "<c r=\"" + ColIndexToLetters(xf + 1) + "1\" s=\"" + std::to_string(xf) +
           "\"><v>45759</v></c>";
  }
  // I1 has a date style but holds text, so it must not be marked. J1 spells out t="n", which has
  // to act like the missing type of the cells before it.
  row += "<c r=\"I1\" s=\"1\" t=\"str\"><v>4/12</v></c><c r=\"J1\" s=\"1\" t=\"n\"><v>1</v></c>";
  row += "</row>";
  XlsxSheet s = mustParseOne(MiniXlsx(row, "", styles));
  const bool want[] = {false, true, true, false, false, true, false, true, false, true};
  for (int col = 1; col <= 10; ++col) {
    SCOPED_TRACE(col);
    ASSERT_TRUE(s.Cell(1, col).has_value());
    EXPECT_EQ(s.Cell(1, col)->IsDate, want[col - 1]);
    // The flag can be reached through a single cell and through its row, and the two ways have to
    // agree.
    EXPECT_EQ(s.Row(1).IsDate(col), want[col - 1]);
  }
}

// In the 1900 system serial 1 is 1 January 1900. Excel counts a 29 February 1900 that never was as
// serial 60, so 59 is 28 February and 61 is 1 March. The 1904 system starts at 0 and runs 1462
// days behind: 44297 + 1462 = 45759, the same 12 April 2025. A fraction is a part of the day, so
// 0.5625 × 24 = 13.5 gives 13:30, without a date as there is no whole day. A negative serial gives
// empty text.
TEST(DateSerialTest, Table) {
  struct Case {
    double serial;
    bool date1904;
    const char* want;
  } cases[] = {
      {45759, false, "2025-04-12"}, {1, false, "1900-01-01"}, {59, false, "1900-02-28"},
      {61, false, "1900-03-01"},    {0.5625, false, "13:30"}, {45759.75, false, "2025-04-12 18:00"},
      {44297, true, "2025-04-12"},  {0, true, "1904-01-01"},  {-1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(DateSerialText(c.serial, c.date1904), c.want);
  }
}

// Styles are a part the reading can do without: if they are cut short or an xf names its font by
// something other than a number, the cell values still come through and no cell is marked red.
TEST(StylesTest, MalformedStylesGiveNoFlags) {
  // B1 has no value. It is stored only for the sake of its highlight, so it also shows whether the
  // style was applied: present with the sound styles, absent with the bad ones.
  const std::string sheet =
      "<row r=\"1\"><c r=\"A1\" s=\"0\"><v>1</v></c><c r=\"B1\" s=\"0\"/></row>";
  const std::string good =
      "<styleSheet><fonts><font><color rgb=\"FFFF0000\"/></font></fonts>"
      "<cellXfs><xf fontId=\"0\"/></cellXfs></styleSheet>";
  XlsxSheet s = mustParseOne(MiniXlsx(sheet, "", good));
  EXPECT_TRUE(s.Cell(1, 1)->IsRedFont);
  // An empty red cell is kept with an empty value.
  ASSERT_TRUE(s.Cell(1, 2).has_value());
  EXPECT_EQ(s.Cell(1, 2)->Value, "");

  // Cutting five characters leaves the part ending in the middle of its closing tag. The font and
  // the xf before the cut are complete, so this checks that flags gathered before the error are
  // thrown away too.
  for (std::string bad : {good.substr(0, good.size() - 5),
                          std::string("<styleSheet><fonts><font><color rgb=\"FFFF0000\"/></font>"
                                      "</fonts><cellXfs><xf fontId=\"x\"/></cellXfs>"
                                      "</styleSheet>")}) {
    SCOPED_TRACE(bad);
    XlsxSheet t = mustParseOne(MiniXlsx(sheet, "", bad));
    EXPECT_FALSE(t.Cell(1, 1)->IsRedFont);
    EXPECT_FALSE(t.Has(1, 2));
  }
}

TEST(CellsTest, ValuesByType) {
  // String 1 is two runs that must be joined to 12345. String 2 has both direct text and a run,
  // and the run wins. String 3 carries a phonetic reading in rPh, which is not part of the cell's
  // text. The space in front of string 0 has to survive, as Raw is expected to return it.
  const std::string sst =
      "<sst><si><t xml:space=\"preserve\"> lead</t></si>"
      "<si><r><t>12</t></r><r><rPr><b/></rPr><t>345</t></r></si>"
      "<si><t>direct</t><r><t>run</t></r></si>"
      "<si><t>\xE6\x9D\xB1</t><rPh sb=\"0\" eb=\"1\"><t>\xE3\x81\xB2</t></rPh></si></sst>";
  // B1 checks that spaces around a string index are ignored. The table has four strings, so index
  // 4 in E1 is one past the end and F1 is below the start; neither cell may be stored. M1 checks
  // that a formula cell reads as its saved result and not as the formula.
  const std::string rows =
      "<row r=\"1\">"
      "<c r=\"A1\" t=\"s\"><v>0</v></c>"
      "<c r=\"B1\" t=\"s\"><v> 1 </v></c>"
      "<c r=\"C1\" t=\"s\"><v>2</v></c>"
      "<c r=\"D1\" t=\"s\"><v>3</v></c>"
      "<c r=\"E1\" t=\"s\"><v>4</v></c>"
      "<c r=\"F1\" t=\"s\"><v>-1</v></c>"
      "<c r=\"G1\" t=\"b\"><v>1</v></c>"
      "<c r=\"H1\" t=\"b\"><v>0</v></c>"
      "<c r=\"I1\" t=\"b\"><v>true</v></c>"
      "<c r=\"J1\" t=\"inlineStr\"><is><t>inline</t></is></c>"
      "<c r=\"K1\" t=\"inlineStr\"><is><r><t>a</t></r><r><t>b</t></r></is></c>"
      "<c r=\"L1\" t=\"e\"><v>#DIV/0!</v></c>"
      "<c r=\"M1\"><f>1+1</f><v>2</v></c>"
      "<c r=\"N1\" t=\"str\"><v> spaced </v></c>"
      "<c r=\"O1\" t=\"d\"><v>2025-03-15</v></c>"
      "</row>";
  XlsxSheet s = mustParseOne(MiniXlsx(rows, sst));
  // A boolean reads TRUE for 1; the word true reads FALSE here, just like 0. Errors and t="d"
  // dates are kept as the text the sheet holds. Raw returns empty text for a cell that is not
  // stored, so Has is checked as well, to tell that from a stored empty value.
  struct Case {
    int col;
    const char* raw;
    bool stored;
  } cases[] = {
      {1, " lead", true},        {2, "12345", true},     {3, "run", true},
      {4, "\xE6\x9D\xB1", true}, {5, "", false},         {6, "", false},
      {7, "TRUE", true},         {8, "FALSE", true},     {9, "FALSE", true},
      {10, "inline", true},      {11, "ab", true},       {12, "#DIV/0!", true},
      {13, "2", true},           {14, " spaced ", true}, {15, "2025-03-15", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col);
    EXPECT_EQ(s.Raw(1, c.col), c.raw);
    EXPECT_EQ(s.Has(1, c.col), c.stored);
  }
  // Val trims the outer spaces that Raw keeps, as the table above shows for the same two cells.
  EXPECT_EQ(s.Val(1, 14), "spaced");
  EXPECT_EQ(s.Val(1, 1), "lead");
  EXPECT_EQ(s.MaxCol, 15);
  EXPECT_EQ(s.MaxRow, 1);
}

// A row without a number follows the row before it, and a cell reference may be a column letter
// alone, which takes the current row. A full reference such as E20 overrides the row it stands in,
// without moving the row count.
TEST(CellsTest, RowAndCellNumbering) {
  // The first cell has no reference and goes to A1, where the next one, A, replaces it. E20 stands
  // in row 11 but lands in row 20, and the row after it is still 12, not 21. 1A is dropped, not
  // placed after the cell before it, and XFE5 is column 16385, one past the last column of the
  // grid.
  const std::string rows =
      "<row><c t=\"str\"><v>no ref</v></c><c r=\"A\" t=\"str\"><v>a</v></c></row>"
      "<row><c r=\"B\" t=\"str\"><v>b</v></c></row>"
      "<row r=\"10\"><c r=\"C\" t=\"str\"><v>c</v></c></row>"
      "<row><c r=\"D\" t=\"str\"><v>d</v></c><c r=\"E20\" t=\"str\"><v>e</v></c></row>"
      "<row r=\"x\"><c r=\"F\" t=\"str\"><v>f</v></c></row>"
      "<row r=\"5\"><c r=\"C\" t=\"str\"><v>five</v></c><c r=\"1A\" t=\"str\"><v>bad</v></c>"
      "<c r=\"XFE5\" t=\"str\"><v>outside</v></c></row>"
      "<row r=\"5\"><c r=\"C5\" t=\"str\"><v>again</v></c></row>";
  XlsxSheet s = mustParseOne(MiniXlsx(rows));
  EXPECT_EQ(s.Val(1, 1), "a");
  EXPECT_EQ(s.Val(2, 2), "b");
  EXPECT_EQ(s.Val(10, 3), "c");
  EXPECT_EQ(s.Val(11, 4), "d");
  EXPECT_EQ(s.Val(20, 5), "e");
  EXPECT_EQ(s.Val(12, 6), "f");     // an unreadable "r" keeps counting
  EXPECT_EQ(s.Val(5, 3), "again");  // the later cell replaces the earlier one
  // The seven are A1, B2, C5, C10, D11, F12 and E20. The two cells that were replaced and the two
  // that were dropped leave no trace.
  EXPECT_EQ(s.CellCount(), 7u);
  EXPECT_EQ(s.MaxRow, 20);
  EXPECT_EQ(s.MaxCol, 6);
  // Row 5 comes after row 20 in the part, yet the numbers are listed in ascending order.
  EXPECT_EQ(s.RowNumbers(), (std::vector<int>{1, 2, 5, 10, 11, 12, 20}));
}

// A cell without "r" follows the previous cell of its row, whatever placed
// that one.
TEST(CellsTest, CellsWithoutReference) {
  // The empty cell in row 1 stores nothing but still takes column C, so the next one is D1. In row
  // 4 the count follows K4 to L4, then jumps back with C to D4. The row after it has no number and
  // becomes 5. XFD is column 16384, the last one, so the cell after XFD6 has no place.
  const std::string rows =
      "<row><c t=\"str\"><v>a1</v></c><c t=\"str\"><v>b1</v></c><c/><c "
      "t=\"str\"><v>d1</v></c></row>"
      "<row r=\"4\"><c r=\"K4\" t=\"str\"><v>k4</v></c><c t=\"str\"><v>l4</v></c>"
      "<c r=\"C\" t=\"str\"><v>c4</v></c><c t=\"str\"><v>d4</v></c></row>"
      "<row><c t=\"str\"><v>a5</v></c></row>"
      "<row r=\"6\"><c r=\"XFD6\" t=\"str\"><v>last</v></c><c t=\"str\"><v>past</v></c></row>";
  XlsxSheet s = mustParseOne(MiniXlsx(rows));
  struct Case {
    const char* ref;
    const char* raw;
  } cases[] = {{"A1", "a1"}, {"B1", "b1"}, {"C1", ""},   {"D1", "d1"}, {"K4", "k4"},
               {"L4", "l4"}, {"C4", "c4"}, {"D4", "d4"}, {"A5", "a5"}, {"XFD6", "last"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // The references used here are complete, so both numbers are set. C1 is looked up to show that
    // a cell never stored reads as empty text.
    auto [row, col] = parseCellRef(c.ref);
    EXPECT_EQ(s.Raw(row, col), c.raw);
  }
  EXPECT_EQ(s.CellCount(), 9u);  // the cell past the grid's last column is dropped
}

// Rows and sheets the clerk hid are read, and marked.
TEST(CellsTest, HiddenRowsAndSheets) {
  // The hidden mark accepts 1 and true, while 0 leaves the row shown. Row 4 has no cells and must
  // still be marked, and the last row takes its number, 5, from the row before it.
  const std::string sheet = SheetXml(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
      "<row r=\"2\" hidden=\"1\"><c r=\"A2\"><v>2</v></c></row>"
      "<row r=\"3\" hidden=\"0\"><c r=\"A3\"><v>3</v></c></row>"
      "<row r=\"4\" hidden=\"true\"/>"
      "<row hidden=\"1\"><c r=\"A5\"><v>5</v></c></row>");
  // Both hidden and veryHidden hide a sheet; a state of visible means the same as no state at all.
  const std::string workbook =
      "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Shown\" r:id=\"rId1\"/>"
      "<sheet name=\"Visible\" state=\"visible\" r:id=\"rId2\"/>"
      "<sheet name=\"Old\" state=\"hidden\" r:id=\"rId3\"/>"
      "<sheet name=\"Scratch\" state=\"veryHidden\" r:id=\"rId4\"/></sheets></workbook>";
  // The four sheets point at one part. The hidden rows come from the part and must be the same in
  // each sheet, while the hidden state of a sheet comes from its own entry in the workbook.
  Result<XlsxWorkbook> wb =
      ParseXlsxBytes(MakeZip({{"xl/workbook.xml", workbook},
                              {"xl/_rels/workbook.xml.rels",
                               RelsXml({"worksheets/sheet1.xml", "worksheets/sheet1.xml",
                                        "worksheets/sheet1.xml", "worksheets/sheet1.xml"})},
                              {"xl/worksheets/sheet1.xml", sheet}}),
                     "t.xlsx");
  ASSERT_TRUE(wb.ok()) << wb.message();
  std::vector<std::string> got;
  for (const XlsxSheet& s : wb->Sheets) {
    std::string line = s.Name + (s.Hidden ? " hidden:" : " shown:");
    for (int r = 1; r <= 5; ++r) {
      if (s.IsRowHidden(r)) line += " " + std::to_string(r);
    }
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Shown shown: 2 4 5", "Visible shown: 2 4 5",
                                           "Old hidden: 2 4 5", "Scratch hidden: 2 4 5"}));
  EXPECT_EQ(wb->Sheets[0].Val(2, 1), "2");
}

// A formula whose value was never calculated has no text; a formula whose
// text result is empty, and every saved value, read as before.
TEST(CellsTest, FormulasWithoutSavedValue) {
  // Only the case with s="1" uses the red font. It keeps its cell despite having no value, as the
  // highlight alone is a reason to store it.
  const std::string styles =
      "<styleSheet><fonts><font/><font><color rgb=\"FFFF0000\"/></font></fonts>"
      "<cellXfs><xf/><xf fontId=\"1\"/></cellXfs></styleSheet>";
  // A formula counts as unsaved when its v element is missing, or is empty for a number or a
  // boolean. For t="str" an empty v is a genuine saved result, the empty text. The unsaved mark
  // does not depend on the cell being stored: the first case has the mark and no cell. An empty v
  // without a formula is just an empty cell.
  struct Case {
    const char* name;
    const char* cell;  // in A1
    bool unsaved;
    const char* raw;
    bool stored;
  } cases[] = {
      {"no value", "<c r=\"A1\"><f>1+1</f></c>", true, "", false},
      {"empty number", "<c r=\"A1\"><f>1+1</f><v></v></c>", true, "", false},
      {"empty boolean", "<c r=\"A1\" t=\"b\"><f>1=1</f><v/></c>", true, "", false},
      {"text result without value", "<c r=\"A1\" t=\"str\"><f>\"a\"</f></c>", true, "", false},
      {"red, no value", "<c r=\"A1\" s=\"1\"><f>1+1</f></c>", true, "", true},
      {"empty text result", "<c r=\"A1\" t=\"str\"><f>\"\"</f><v></v></c>", false, "", false},
      {"saved number", "<c r=\"A1\"><f>1+1</f><v>2</v></c>", false, "2", true},
      {"saved zero", "<c r=\"A1\"><f>1-1</f><v>0</v></c>", false, "0", true},
      {"saved text", "<c r=\"A1\" t=\"str\"><f>\"a\"</f><v>a</v></c>", false, "a", true},
      {"no formula", "<c r=\"A1\"><v></v></c>", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XlsxSheet s =
        mustParseOne(MiniXlsx(std::string("<row r=\"1\">") + c.cell + "</row>", "", styles));
    EXPECT_EQ(s.HasUnsavedFormula(1, 1), c.unsaved);
    EXPECT_EQ(s.Raw(1, 1), c.raw);
    EXPECT_EQ(s.Has(1, 1), c.stored);
  }
}

// parseCellRef returns the row first and the column second, with 0 for a piece it cannot read.
// Letters alone give a column and row 0, which the sheet reader needs for references such as C. In
// A1x the column is kept and the row is lost; 1A loses both. Letters count in base 26 from A = 1,
// so AZ is 26 + 26 = 52 and BA is 2 × 26 + 1 = 53.
TEST(CellRefTest, Table) {
  struct Case {
    const char* ref;
    int row, col;
  } cases[] = {{"A1", 1, 1},  {" b12 ", 12, 2}, {"AA3", 3, 27}, {"C", 0, 3},   {"1A", 0, 0},
               {"A1x", 0, 1}, {"", 0, 0},       {"AZ7", 7, 52}, {"BA1", 1, 53}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto [row, col] = parseCellRef(c.ref);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(col, c.col);
  }
  // A column can be given as letters in either case or as a plain number, with spaces around it. A
  // mixture such as A1, zero and negative numbers give 0, which is no column.
  struct Col {
    const char* text;
    int col;
  } cols[] = {{"aa", 27}, {" 5 ", 5}, {"0", 0},  {"A1", 0}, {"", 0},
              {"K", 11},  {"11", 11}, {"-3", 0}, {"a b", 0}};
  for (const Col& c : cols) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LetterToColIndex(c.text), c.col);
  }
  // The letters have no digit for zero, so the multiples of 26 are where a conversion goes wrong:
  // 26 is Z, and 52 is AZ and not B followed by nothing. The last column is XFD, 24 × 676 + 6 × 26
  // + 4 = 16384.
  EXPECT_EQ(ColIndexToLetters(28), "AB");
  EXPECT_EQ(ColIndexToLetters(0), "");
  EXPECT_EQ(ColIndexToLetters(26), "Z");
  EXPECT_EQ(ColIndexToLetters(52), "AZ");
  EXPECT_EQ(ColIndexToLetters(16384), "XFD");
}

TEST(PackageTest, RelationshipTargetsAndMissingParts) {
  // The text in A1 tells the parts apart, so name=text shows which part a sheet was read from.
  auto sheet = [](const char* v) {
    return SheetXml(std::string("<row r=\"1\"><c r=\"A1\" t=\"str\"><v>") + v + "</v></c></row>");
  };
  // A target with a leading slash counts from the package root, others from the workbook's folder,
  // so ./worksheets/../x/s.xml is xl/x/s.xml. Without relationships the sheets go by position to
  // sheet1.xml, sheet2.xml and so on. A sheet whose part is missing keeps its number, so Three
  // still reads sheet3.xml, but a sheet without a name takes none, so N reads sheet1.xml. Missing
  // parts are skipped until no sheet is left; malformed ones refuse the file, and an empty part is
  // an empty sheet.
  struct Case {
    const char* name;
    Entries entries;
    std::vector<std::string> sheets;  // name=A1 of each sheet read
    std::string error;
  } cases[] = {
      {"absolute and relative targets",
       {{"xl/workbook.xml", WorkbookXml({"One", "Two", "Three"})},
        {"xl/_rels/workbook.xml.rels",
         RelsXml(
             {"/xl/worksheets/sheet3.xml", "worksheets/sheet3.xml", "./worksheets/../x/s.xml"})},
        {"xl/worksheets/sheet3.xml", sheet("three")},
        {"xl/x/s.xml", sheet("x")}},
       {"One=three", "Two=three", "Three=x"},
       ""},
      {"no relationships part",
       {{"xl/workbook.xml", WorkbookXml({"One", "Two"})},
        {"xl/worksheets/sheet1.xml", sheet("1")},
        {"xl/worksheets/sheet2.xml", sheet("2")}},
       {"One=1", "Two=2"},
       ""},
      {"one sheet part missing",
       {{"xl/workbook.xml", WorkbookXml({"One", "Two", "Three"})},
        {"xl/worksheets/sheet1.xml", sheet("1")},
        {"xl/worksheets/sheet3.xml", sheet("3")}},
       {"One=1", "Three=3"},
       ""},
      {"leading slash in zip names",
       {{"/xl/workbook.xml", WorkbookXml({"One"})}, {"/xl/worksheets/sheet1.xml", sheet("1")}},
       {"One=1"},
       ""},
      {"only missing parts",
       {{"xl/workbook.xml", WorkbookXml({"One"})}},
       {},
       "no worksheets found in t.xlsx"},
      {"no workbook part",
       {{"xl/worksheets/sheet1.xml", sheet("1")}},
       {},
       "read workbook.xml: missing xl/workbook.xml"},
      {"malformed workbook",
       {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"a\"></sheets>"}},
       {},
       "XML syntax error on line 1: mismatched tag"},
      {"malformed sheet",
       {{"xl/workbook.xml", WorkbookXml({"Bad &quot;one&quot;"})},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row></sheetData>"}},
       {},
       "parse sheet \"Bad \\\"one\\\"\": XML syntax error on line 1: mismatched tag"},
      {"truncated sheet",
       {{"xl/workbook.xml", WorkbookXml({"T"})},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row>"}},
       {},
       "parse sheet \"T\": XML syntax error on line 1: no element found"},
      {"empty sheet part",
       {{"xl/workbook.xml", WorkbookXml({"E"})}, {"xl/worksheets/sheet1.xml", ""}},
       {"E="},
       ""},
      {"sheet without a name is ignored",
       {{"xl/workbook.xml",
         "<workbook><sheets><sheet r:id=\"rId1\"/><sheet name=\"N\"/></sheets></workbook>"},
        {"xl/worksheets/sheet1.xml", sheet("1")}},
       {"N=1"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<XlsxWorkbook> wb = ParseXlsxBytes(MakeZip(c.entries), "t.xlsx");
    if (!c.error.empty()) {
      ASSERT_FALSE(wb.ok());
      EXPECT_EQ(wb.message(), c.error);
      continue;
    }
    ASSERT_TRUE(wb.ok()) << wb.message();
    std::vector<std::string> got;
    for (const XlsxSheet& s : wb->Sheets) got.push_back(s.Name + "=" + std::string(s.Val(1, 1)));
    EXPECT_EQ(got, c.sheets);
    EXPECT_EQ(wb->FileName, "t.xlsx");
  }
}

// Only the workbook's own properties set the date system; Excel's
// extension element of the same name does not.
TEST(PackageTest, DateSystemFromTheWorkbookProperties) {
  const std::string ext =
      "<extLst><ext uri=\"{140A7094-0E35-4892-8432-C4D2E57EDEB5}\" xmlns:x15=\"x15\">"
      "<x15:workbookPr chartTrackingRefBase=\"1\"%s/></ext></extLst>";
  // The %s is replaced by hand on a copy of the text, so the shared string keeps its placeholder
  // for the next call. An empty attribute simply removes it.
  auto ext15 = [&](const char* attr) {
    std::string e = ext;
    return e.replace(e.find("%s"), 2, attr);
  };
  // The fourth case is the telling one: the workbook's own properties name no date system, and the
  // extension's date1904="1" must not be taken in their place.
  struct Case {
    const char* name;
    std::string props;  // after the sheets
    bool date1904;
  } cases[] = {
      {"1904", "<workbookPr date1904=\"1\"/>", true},
      {"1904 written true", "<workbookPr date1904=\"true\"/>", true},
      {"1904 and the extension", "<workbookPr date1904=\"1\"/>" + ext15(""), true},
      {"1900 and an extension saying 1904", "<workbookPr/>" + ext15(" date1904=\"1\""), false},
      {"none", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wb = WorkbookXml({"S1"});
    // The properties go in front of the sheets and the extension behind them, as in a real
    // workbook. Without an extension find returns npos, and substr then takes the whole text. With
    // the extension last, a reader that lets the later workbookPr win would fail the cases where
    // the two differ.
    wb.insert(wb.find("<sheets>"), c.props.substr(0, c.props.find("<extLst>")));
    if (size_t at = c.props.find("<extLst>"); at != std::string::npos) {
      wb.insert(wb.find("</workbook>"), c.props.substr(at));
    }
    Result<XlsxWorkbook> got =
        ParseXlsxBytes(MakeZip({{"xl/workbook.xml", wb},
                                {"xl/worksheets/sheet1.xml",
                                 SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}}),
                       "t.xlsx");
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->Sheets[0].Date1904, c.date1904);
  }
}

// A damaged part that the reading can do without is left out with a
// warning; one it needs refuses the file; two entries of one name refuse it.
TEST(PackageTest, DamagedParts) {
  const std::string sheet = SheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>");
  const std::string sst = "<sst><si><t>shared</t></si></sst>";
  const std::string rels = RelsXml({"worksheets/sheet1.xml"});
  const std::string rootRels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  // The order matters: parts[2] is used below for the size of the workbook's relationships part.
  const Entries parts = {
      {"_rels/.rels", rootRels},
      {"xl/workbook.xml", WorkbookXml({"S1", "S2"})},
      {"xl/_rels/workbook.xml.rels", RelsXml({"worksheets/sheet1.xml", "worksheets/sheet2.xml"})},
      {"xl/sharedStrings.xml", sst},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/worksheets/sheet2.xml", sheet}};
  // The parts are stored without compression, so their text can be found and changed in the
  // archive's bytes.
  const std::string zip = MakeZip(parts, true);
  // A stored part with one character changed, still sound XML, fails its
  // checksum.
  auto corrupt = [&](const std::string& name, const std::string& from, const std::string& to) {
    // Works on a copy, so the cases do not affect one another. The search starts at the first
    // place the part's name occurs, and so reaches the part's own text. from and to must have the
    // same length, or the offsets and sizes recorded in the archive would no longer match.
    std::string z = zip;
    size_t at = z.find(from, z.find(name));  // after the local header's name
    return z.replace(at, from.size(), to);
  };
  // Declares a size two bytes below the true one, so the part inflates past it. The name must be
  // one of those in parts, as the result of the search is used without a check.
  auto shrink = [&](const std::string& name) {
    const std::string& data = std::find_if(parts.begin(), parts.end(), [&](const auto& e) {
                                return e.first == name;
                              })->second;
    return testing::LieAboutSize(zip, name, static_cast<uint32_t>(data.size() - 2));
  };
  // Part names are compared without regard to case, so this is a second entry for sheet1.xml
  // although the spelling differs.
  Entries twice = parts;
  twice.push_back({"XL/Worksheets/Sheet1.xml", sheet});
  // When a relationships part is left out, the sheets are found by position, so both still read.
  // The checksum has to be honoured there: taken at its word, the changed part would point S2 at
  // sheet9.xml, which does not exist. The shared strings cannot be left out in the same way, since
  // the cells would lose their text, so that case refuses the file.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> sheets;  // name=A1
    std::vector<std::string> warnings;
    std::string error;
  } cases[] = {
      {"sound", zip, {"S1=shared", "S2=shared"}, {}, ""},
      {"workbook relationships inflate past their size",
       shrink("xl/_rels/workbook.xml.rels"),
       {"S1=shared", "S2=shared"},
       {Format("part xl/_rels/workbook.xml.rels inflates past its declared size of %d bytes and "
               "was left unread",
               parts[2].second.size() - 2)},
       ""},
      {"package relationships inflate past their size",
       shrink("_rels/.rels"),
       {"S1=shared", "S2=shared"},
       {Format("part _rels/.rels inflates past its declared size of %d bytes and was left unread",
               rootRels.size() - 2)},
       ""},
      {"workbook relationships fail their checksum",
       corrupt("xl/_rels/workbook.xml.rels", "sheet2.xml", "sheet9.xml"),
       {"S1=shared", "S2=shared"},
       {"part xl/_rels/workbook.xml.rels cannot be read and was left out"},
       ""},
      {"a sheet fails its checksum",
       corrupt("xl/worksheets/sheet2.xml", "<v>0</v>", "<v>1</v>"),
       {"S1=shared"},
       {"sheet \"S2\" was left out: its part xl/worksheets/sheet2.xml cannot be read"},
       ""},
      {"shared strings inflate past their size",
       shrink("xl/sharedStrings.xml"),
       {},
       {},
       Format("invalid xlsx zip: part xl/sharedStrings.xml inflates past its declared size of %d "
              "bytes",
              sst.size() - 2)},
      {"one part twice, in other case",
       MakeZip(twice),
       {},
       {},
       "invalid xlsx zip: the package holds the part XL/Worksheets/Sheet1.xml twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<XlsxWorkbook> wb = ParseXlsxBytes(c.bytes, "t.xlsx");
    if (!c.error.empty()) {
      ASSERT_FALSE(wb.ok());
      EXPECT_EQ(wb.message(), c.error);
      continue;
    }
    ASSERT_TRUE(wb.ok()) << wb.message();
    std::vector<std::string> got;
    for (const XlsxSheet& s : wb->Sheets) got.push_back(s.Name + "=" + std::string(s.Val(1, 1)));
    EXPECT_EQ(got, c.sheets);
    // The whole list is compared, so a surplus warning fails too, and the sound package must give
    // none.
    EXPECT_EQ(wb->Warnings, c.warnings);
  }
}

TEST(PackageTest, NotAZip) {
  Result<XlsxWorkbook> wb = ParseXlsxBytes("this is not a zip", "notes.txt");
  ASSERT_FALSE(wb.ok());
  // Only the start of the message is fixed here; searching backwards from position 0 can match
  // nowhere but at the front.
  EXPECT_EQ(wb.message().rfind("invalid xlsx zip: ", 0), 0u) << wb.message();
}

TEST(PackageTest, PrefixedNamespacesReadLikePlainOnes) {
  // Elements and attributes are matched by their local names, whatever the prefix, and the strict
  // namespace addresses are taken like the usual ones. The relationship leads to data.xml, a name
  // that the search by position would not try, so the test also shows that rel:id is read. The red
  // font shows that x:fontId, x:s and x:rgb are read as well.
  Entries e = {
      {"xl/workbook.xml",
       "<x:workbook xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" "
       "xmlns:rel=\"http://purl.oclc.org/ooxml/officeDocument/relationships\"><x:sheets>"
       "<x:sheet name=\"P\" sheetId=\"1\" rel:id=\"rId7\"/></x:sheets></x:workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<pr:Relationships "
       "xmlns:pr=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<pr:Relationship Id=\"rId7\" Target=\"worksheets/data.xml\"/></pr:Relationships>"},
      {"xl/sharedStrings.xml",
       "<x:sst xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><x:si><x:t>shared</x:t>"
       "</x:si></x:sst>"},
      {"xl/styles.xml",
       "<x:styleSheet xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><x:fonts><x:font>"
       "<x:color x:rgb=\"FFFF0000\"/></x:font></x:fonts><x:cellXfs><x:xf x:fontId=\"0\"/>"
       "</x:cellXfs></x:styleSheet>"},
      {"xl/worksheets/data.xml",
       "<x:worksheet xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><x:sheetData>"
       "<x:row x:r=\"3\"><x:c x:r=\"B3\" x:t=\"s\" x:s=\"0\"><x:v>0</x:v></x:c></x:row>"
       "</x:sheetData></x:worksheet>"},
  };
  XlsxSheet s = mustParseOne(MakeZip(e));
  EXPECT_EQ(s.Name, "P");
  ASSERT_TRUE(s.Cell(3, 2).has_value());
  EXPECT_EQ(s.Cell(3, 2)->Value, "shared");
  EXPECT_TRUE(s.Cell(3, 2)->IsRedFont);
}

TEST(PackageTest, EntityReferencesAreRefused) {
  // Expanded, the reference would grow tenfold at each level: a is 10 characters, b is 100 and c
  // is 1000. The refusal does not wait for a size to be reached, as the external case below, which
  // has a single reference, gives the same message.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "]><worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&c;</t></is></c>"
      "</row></sheetData></worksheet>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&x;</t></is></c>"
      "</row></sheetData></worksheet>";
  for (const std::string& xml : {bomb, external}) {
    Result<XlsxWorkbook> wb = ParseXlsxBytes(
        MakeZip({{"xl/workbook.xml", WorkbookXml({"S"})}, {"xl/worksheets/sheet1.xml", xml}}),
        "t.xlsx");
    ASSERT_FALSE(wb.ok());
    EXPECT_EQ(wb.message(),
              "parse sheet \"S\": XML syntax error on line 1: entity references are not allowed");
  }
  // Declared and never used: the part reads as it stands, character and
  // predefined references included.
  XlsxSheet s = mustParseOne(
      MakeZip({{"xl/workbook.xml", WorkbookXml({"S"})},
               {"xl/worksheets/sheet1.xml",
                "<!DOCTYPE worksheet [<!ENTITY a \"aaaa\">]><worksheet><sheetData><row r=\"1\">"
                "<c r=\"A1\" t=\"inlineStr\"><is><t>x&amp;&#65;</t></is></c></row></sheetData>"
                "</worksheet>"}}));
  // x stays, &amp; becomes & and &#65; becomes A. A declaration alone is therefore no error; it
  // takes a reference to a declared entity.
  EXPECT_EQ(s.Val(1, 1), "x&A");
  // In the shared strings a reference ends reading: the strings before it
  // stay, the one holding it and those after are empty.
  s = mustParseOne(
      MiniXlsx("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
               "<c r=\"C1\" t=\"s\"><v>2</v></c></row>",
               "<!DOCTYPE sst [<!ENTITY a \"x\">]><sst><si><t>first</t></si><si><t>&a;</t></si>"
               "<si><t>third</t></si></sst>"));
  EXPECT_EQ(s.Val(1, 1), "first");
  // The string indexes do exist in the part, but their text is empty, and an empty cell without a
  // highlight is not stored.
  EXPECT_FALSE(s.Has(1, 2));
  EXPECT_FALSE(s.Has(1, 3));
}

// Packages that Excel opens although they differ from the usual layout.
TEST(PackageTest, PackagesExcelOpens) {
  const std::string sheet = SheetXml("<row r=\"1\"><c r=\"A1\"><v>42</v></c></row>");
  const std::string officeRel =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/officeDocument\" Target=\"/book/main.xml\"/></Relationships>";
  // The first case moves the whole workbook: its relationships are looked for beside it, in
  // book/_rels/main.xml.rels, and their targets count from book. If the named part is missing,
  // xl/workbook.xml is tried. Bytes in front of the archive leave the offsets inside it 1000 too
  // small, so they have to be shifted. The encrypted case is told by its leading bytes alone, as
  // nothing but zeros follows, and gets a message the sender can act on.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: A1 reads 42
  } cases[] = {
      {"workbook part named by the package relationship",
       MakeZip({{"_rels/.rels", officeRel},
                {"book/main.xml", WorkbookXml({"S"})},
                {"book/_rels/main.xml.rels", RelsXml({"sheets/one.xml"})},
                {"book/sheets/one.xml", sheet}}),
       ""},
      {"package relationship to a missing part: the usual place",
       MakeZip({{"_rels/.rels", officeRel},
                {"xl/workbook.xml", WorkbookXml({"S"})},
                {"xl/worksheets/sheet1.xml", sheet}}),
       ""},
      {"backslashes and other case",
       MakeZip({{"XL\\Workbook.xml", WorkbookXml({"S"})},
                {"xl\\_rels\\workbook.xml.rels", RelsXml({"Worksheets\\Sheet1.XML"})},
                {"Xl/WorkSheets/sheet1.xml", sheet}}),
       ""},
      {"bytes in front of the archive",
       std::string(1000, '#') +
           MakeZip({{"xl/workbook.xml", WorkbookXml({"S"})}, {"xl/worksheets/sheet1.xml", sheet}}),
       ""},
      {"encrypted", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") + std::string(600, '\0'),
       "invalid xlsx zip: the workbook is encrypted with a password; save it without a password "
       "and send it again"},
      {"no workbook part anywhere",
       MakeZip({{"_rels/.rels", officeRel}, {"xl/worksheets/sheet1.xml", sheet}}),
       "read workbook.xml: missing xl/workbook.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<XlsxWorkbook> wb = ParseXlsxBytes(c.bytes, "t.xlsx");
    if (!c.error.empty()) {
      ASSERT_FALSE(wb.ok());
      EXPECT_EQ(wb.message(), c.error);
      continue;
    }
    ASSERT_TRUE(wb.ok()) << wb.message();
    ASSERT_EQ(wb->Sheets.size(), 1u);
    EXPECT_EQ(wb->Sheets[0].Val(1, 1), "42");
  }
}

// Sheets that all name one part: it is parsed once, and the copies count
// against the whole-workbook budget.
TEST(PackageTest, SheetsSharingAPart) {
  std::string rows;
  for (int r = 1; r <= 100; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r) + "</v></c></row>";
  }
  const std::string sheet = SheetXml(rows);
  std::vector<std::string> names, targets;
  for (int i = 0; i < 50; ++i) {
    names.push_back("S" + std::to_string(i));
    targets.push_back("worksheets/sheet1.xml");
  }
  const std::string zip = MakeZip({{"xl/workbook.xml", WorkbookXml(names)},
                                   {"xl/_rels/workbook.xml.rels", RelsXml(targets)},
                                   {"xl/worksheets/sheet1.xml", sheet}});
  Result<XlsxWorkbook> wb = ParseXlsxBytes(zip, "t.xlsx");
  ASSERT_TRUE(wb.ok()) << wb.message();
  ASSERT_EQ(wb->Sheets.size(), 50u);
  EXPECT_EQ(wb->Sheets[49].Name, "S49");
  // The last cell of the last sheet shows that the copies are complete and not just named.
  EXPECT_EQ(wb->Sheets[49].Val(100, 1), "100");

  XlsxReadOptions opts;
  // Twenty times the sheet leaves ample room to read the part once, but not for fifty sheets of
  // that size. The error can therefore only come from counting the repeats.
  opts.maxWorkbookBytes = sheet.size() * 20;
  wb = ParseXlsxBytes(zip, "t.xlsx", opts);
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.message(), "workbook is larger than the limit of " +
                              std::to_string(sheet.size() * 20) +
                              " bytes for all its parts together");
  // All parts together, without repeats.
  opts.maxWorkbookBytes = sheet.size() / 2;
  wb = ParseXlsxBytes(MiniXlsx(rows), "t.xlsx", opts);
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.message(), "workbook is larger than the limit of " +
                              std::to_string(sheet.size() / 2) +
                              " bytes for all its parts together");
}

// A long comment reads; one past the item limit fails instead of being
// held whole in memory. Long texts are not single items.
TEST(PackageTest, LongComments) {
  // comment is the length of one XML comment, text the number of spaces added after the 7. Val
  // trims the spaces, so the cell reads 7 however long the text is.
  auto sheet = [](size_t comment, size_t text) {
    return MakeZip({{"xl/workbook.xml", WorkbookXml({"S"})},
                    {"xl/worksheets/sheet1.xml",
                     "<worksheet><!--" + std::string(comment, 'c') +
                         "--><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>7" +
                         std::string(text, ' ') + "</t></is></c></row></sheetData></worksheet>"}});
  };
  // Both lengths are tried at once: a comment of 4 MiB that is within the item limit, and a text
  // 1024 bytes beyond it that must still be read.
  XlsxSheet s = mustParseOne(sheet(4u << 20, kMaxXmlItemBytes + 1024));
  EXPECT_EQ(s.Val(1, 1), "7");
  Result<XlsxWorkbook> wb = ParseXlsxBytes(sheet(kMaxXmlItemBytes + (2u << 20), 0), "t.xlsx");
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.message(),
            "parse sheet \"S\": XML syntax error on line 1: an item of markup is longer than " +
                std::to_string(kMaxXmlItemBytes) + " bytes");
}

TEST(PackageTest, PartSizeLimit) {
  // 5000 spaces alone exceed the limit of 4096 bytes set below, whatever the markup around them
  // adds.
  std::string big(5000, ' ');
  Entries e = {{"xl/workbook.xml", WorkbookXml({"S"})},
               {"xl/worksheets/sheet1.xml", SheetXml(big)}};
  XlsxReadOptions small;
  small.maxPartBytes = 4096;
  Result<XlsxWorkbook> wb = ParseXlsxBytes(MakeZip(e), "t.xlsx", small);
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.message(), "part xl/worksheets/sheet1.xml is larger than the limit of 4096 bytes");
  // The shared strings are not silently dropped either.
  e.push_back({"xl/sharedStrings.xml", "<sst><si><t>" + big + "</t></si></sst>"});
  // The sheet is made small again so that the shared strings are the one part over the limit, and
  // the message must name them.
  e[1].second = SheetXml("");
  wb = ParseXlsxBytes(MakeZip(e), "t.xlsx", small);
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.message(), "part xl/sharedStrings.xml is larger than the limit of 4096 bytes");
  // The same package reads under the default limits, so the refusals above were due to the size
  // and nothing else.
  EXPECT_TRUE(ParseXlsxBytes(MakeZip(e), "t.xlsx").ok());
}

// Parts of a megabyte and more inflate on a second thread; the results and
// the limits are the same.
TEST(PackageTest, LargeParts) {
  std::string rows;
  for (int r = 1; r <= 30000; ++r) {
    std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>meter " + n +
            "</t></is></c><c r=\"B" + n + "\"><v>" + n + ".5</v></c></row>";
  }
  const std::string sheet = SheetXml(rows);
  // The limit set below is 2 MiB. If the rows were ever made shorter than that, the refusals would
  // no longer be tested, and this stops the test instead.
  ASSERT_GT(sheet.size(), 2u << 20);
  Entries e = {{"xl/workbook.xml", WorkbookXml({"Big"})}, {"xl/worksheets/sheet1.xml", sheet}};
  const std::string zip = MakeZip(e);

  XlsxSheet s = mustParseOne(zip);
  EXPECT_EQ(s.CellCount(), 60000u);
  EXPECT_EQ(s.MaxRow, 30000);
  EXPECT_EQ(s.Val(12345, 1), "meter 12345");
  EXPECT_EQ(s.Val(30000, 2), "30000.5");

  XlsxReadOptions opts;
  // The false size used next is 3 × 2^19 = 1572864 bytes, between the megabyte that brings in the
  // second thread and this limit. It passes the check of the declared size, so the excess is
  // caught only while inflating.
  opts.maxPartBytes = 2u << 20;
  // Declared within the limit but inflating beyond what it declares.
  Result<XlsxWorkbook> wb = ParseXlsxBytes(
      testing::LieAboutSize(zip, "xl/worksheets/sheet1.xml", 3u << 19), "big.xlsx", opts);
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.message(),
            "invalid xlsx zip: part xl/worksheets/sheet1.xml inflates past its declared size of "
            "1572864 bytes");
  // Declared beyond the limit: refused before inflating.
  wb = ParseXlsxBytes(zip, "big.xlsx", opts);
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.message(),
            "part xl/worksheets/sheet1.xml is larger than the limit of 2097152 bytes");

  // A large part that breaks early stops the inflater and fails.
  e[1].second = "<worksheet><sheetData></row>" + sheet;
  wb = ParseXlsxBytes(MakeZip(e), "big.xlsx");
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.message(), "parse sheet \"Big\": XML syntax error on line 1: mismatched tag");
}

// Every sheet's cells as text, to compare two reads of one package.
std::string dumpWorkbook(const Result<XlsxWorkbook>& wb) {
  // A failure becomes text as well, so two reads that should fail alike can be compared in the
  // same way as two that succeed.
  if (!wb.ok()) return "error: " + wb.message();
  std::string out;
  for (const XlsxSheet& sheet : wb->Sheets) {
    out += "sheet " + sheet.Name + " " + std::to_string(sheet.MaxRow) + "x" +
           std::to_string(sheet.MaxCol) + "\n";
    // The text covers the position, the value and three flags of a cell; a new field has to be
    // added here before the comparison of the two sources takes notice of it.
    sheet.ForEachCell([&](const XlsxCellView& c) {
      out += std::to_string(c.Row) + "," + std::to_string(c.Col) + " " + std::string(c.Value) +
             (c.IsRedFont ? " red" : "") + (c.IsYellow ? " yellow" : "") +
             (c.IsDate ? " date" : "") + "\n";
    });
  }
  return out;
}

// A package read from an open file gives what its bytes give: the same
// cells, the same errors, with bytes in front, in parts large enough to
// inflate on the second thread, and past the limits.
TEST(FileSourceTest, ReadsLikeBytes) {
  // Each row takes about 80 bytes, so the sheet comes to over 2 MB. That is enough for the second
  // thread, for the limit of 1 MiB in tight and for the false size of 1572864 bytes below.
  std::string rows;
  for (int r = 1; r <= 30000; ++r) {
    std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>meter " + n +
            "</t></is></c></row>";
  }
  const std::string large = MiniXlsx(rows);
  const std::string small =
      MiniXlsx("<row r=\"2\"><c r=\"B2\" t=\"s\" s=\"1\"><v>0</v></c></row>",
               "<sst><si><t>shared</t></si></sst>",
               "<styleSheet><fonts><font/><font><color rgb=\"FFFF0000\"/></font></fonts>"
               "<cellXfs><xf/><xf fontId=\"1\"/></cellXfs></styleSheet>");
  XlsxReadOptions tight;
  tight.maxPartBytes = 1u << 20;
  struct Case {
    std::string name;
    std::string bytes;
    XlsxReadOptions options;
  };
  // Expected results are not listed, because the read from bytes is the measure for the read from
  // the file. Cutting the archive in half removes its directory, which a zip keeps at the end, and
  // the broken zip has a correct signature with nothing usable after it.
  std::vector<Case> cases = {
      {"shared strings and styles", small, {}},
      {"bytes in front", std::string(70000, '#') + small, {}},
      {"large part", large, {}},
      {"large part past the part limit", large, tight},
      {"declared size a lie",
       testing::LieAboutSize(large, "xl/worksheets/sheet1.xml", 3u << 19),
       {}},
      {"cut in half", large.substr(0, large.size() / 2), {}},
      {"empty", "", {}},
      {"not a zip", "PK\x03\x04 broken", {}},
      {"encrypted", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") + std::string(600, '\0'), {}},
  };
  // These packages come from the source tree, so they are found only through TARVO_SOURCE_DIR. A
  // missing one ends the test with a message instead of being passed over.
  for (const char* name :
       {"openpyxl-deviation.xlsx", "exceljs-deviation-jan-2025.xlsx", "libreoffice-deviation.xlsx",
        "inline-descriptors-zip64.xlsx", "strict-namespaces.xlsx", "zip-bomb.xlsx",
        "malformed-sheet.xlsx", "missing-sheets.xlsx", "not-a-zip.xlsx"}) {
    auto bytes =
        platform::ReadFileBytes(std::string(TARVO_SOURCE_DIR) + "/ingest/testdata/" + name);
    ASSERT_TRUE(bytes.ok()) << bytes.message();
    cases.push_back({name, *bytes, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh file, so bytes from a longer case cannot remain behind a shorter one.
    auto file = platform::RandomAccessFile::CreateTemporary();
    ASSERT_TRUE(file.ok()) << file.message();
    ASSERT_TRUE((*file)->Append(c.bytes).ok());
    std::string fromBytes = dumpWorkbook(ParseXlsxBytes(c.bytes, "t.xlsx", c.options));
    EXPECT_EQ(dumpWorkbook(ParseXlsxFile(**file, "t.xlsx", c.options)), fromBytes);
    // Guards against two empty results counting as equal: an error gives text and so does a sheet,
    // so an empty dump would mean a workbook that read without error and has no sheets.
    EXPECT_NE(fromBytes, "");
  }
  // The cells themselves, for the cases that read.
  auto file = platform::RandomAccessFile::CreateTemporary();
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->Append(std::string(70000, '#') + small).ok());
  // 2x2 is the highest row and column in use, not a number of cells: the sheet holds B2 alone,
  // with shared string 0 and the red font of xf 1. The 70000 bytes in front have to be skipped
  // when reading from the file, too.
  EXPECT_EQ(dumpWorkbook(ParseXlsxFile(**file, "t.xlsx")), "sheet S1 2x2\n2,2 shared red\n");
}

}  // namespace
}  // namespace tarvo
