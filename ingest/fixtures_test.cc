// The committed workbooks from several writers, read as tarvo-inspect reads
// them: reader, then rows, notes, months and detection texts.
#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "base/format.h"
#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"
#include "platform/files.h"

namespace tarvo {
namespace {

std::string fixture(const std::string& name) {
  return std::string(TARVO_SOURCE_DIR) + "/ingest/testdata/" + name;
}

// The bare name, not the path, goes to the parser, because error texts quote it, as in "no
// worksheets found in missing-sheets.xlsx".
Result<XlsxWorkbook> load(const std::string& name) {
  Result<std::string> bytes = platform::ReadFileBytes(fixture(name));
  if (!bytes.ok()) return bytes.status();
  return ParseXlsxBytes(*bytes, name);
}

// "row section service meter reading reason | warning"
std::vector<std::string> summarize(const ParsedWorkbooks& p) {
  // Rows come first, then skipped notes, then sheets, and the expected lists must keep that order.
  // An empty field still leaves its separators: a note without service and meter shows three
  // spaces before the quoted value.
  std::vector<std::string> out;
  for (const WorkRow& r : p.Rows) {
    out.push_back(Format("%s %d %s %s %s %s %s | %s", r.ID, r.ExcelRow, r.Section, r.Service,
                         r.Meter, r.NewReading, r.Reason, r.Warning));
  }
  for (const SkippedNote& n : p.Skipped) {
    out.push_back(Format("skip %d %s %s %s %q | %s", n.ExcelRow, n.Section, n.Service, n.Meter,
                         n.RawValue, n.Note));
  }
  for (const SheetProfile& s : p.Profiles) {
    // The four columns are new reading, reason, interim meter and interim service. "K/L/A/" has no
    // service column, and "///" is a sheet in which none of them was found.
    out.push_back(Format("sheet %s %s/%s/%s/%s %s rows=%d skipped=%d dev=%v", s.SheetName,
                         s.NewReadingCol, s.ReasonCol, s.InterimMeter, s.InterimService,
                         s.DetectedBy, s.RowCount, s.SkippedCount, s.HasDeviation));
  }
  return out;
}

// The escaped bytes are a dash in UTF-8. As this is a variable and not a literal, the lists below
// join it to their text with std::string and a plus sign.
const char* kNoMeter =
    "Could not extract Meter or Service code \xE2\x80\x94 use Per-Sheet Overrides";

// Each list is the complete result for one workbook, so an extra, missing or reordered row fails
// the test. The IDs count only the rows that were kept: in the first workbook row 7 is skipped,
// and row 8 becomes R0003.
TEST(FixturesTest, WritersAndReports) {
  // Some expected values show rules that are easy to break. "990 reason=4" is noted as split into
  // 990 and 4, yet the row's reason is 11, so the split-off reason does not always win. The red
  // cell counts include text cells: "K, 5 cells" is two rows and three skipped notes.
  struct Case {
    const char* file;
    const char* month;
    // What summarize must return, line by line. The rows= and skipped= figures in the sheet lines
    // have to agree with the row and skip lines above them.
    std::vector<std::string> want;
  } cases[] = {
      {"openpyxl-deviation.xlsx",
       "202503",
       {
           "R0001 5 DEVIATION 0123 ABC45678 1234 5 | ",
           "R0002 6 DEVIATION 0123 AB12345 4521 07 | Split combined cell \"4521/07\" -> 4521 / 07",
           "R0003 8 DEVIATION 0789 QQ9 1234 5 | Split combined cell \"1234 code 5\" -> 1234 / 5",
           "R0004 9 DEVIATION 0789 ZZ1 990 11 | Split combined cell \"990 reason=4\" -> 990 / 4",
           "R0005 10 DEVIATION 0789 ZZ2 1234 7 | Cleaned reading \"1 234\" -> 1234; "
           "Auto-cleaned reason \"Code 7\" -> 7",
           "R0006 12 DEVIATION 0222 RR1 12.5 05 | ",
           "R0007 13 DEVIATION 0333 RR2 812 123 | Cleaned reading \"812.\" -> 812; "
           "Check reason code \"123\" (expected 2 digits)",
           "skip 7 DEVIATION 0456 XY1 \"meter broken\" | Non-numeric text note (\"meter broken\")",
           std::string("skip 15 DEVIATION   \"99\" | ") + kNoMeter,
           "sheet Deviation K/L/A/ header \"New Reading\" at K4 rows=7 skipped=2 dev=true",
       }},
      {"xlsxwriter-interim-202411.xlsx",
       "202411",
       {
           "R0001 4 INTERIM 0101 M-100 700 3 | ",
           "R0002 5 INTERIM 0102 M-200 801 12 | ",
           "skip 6 INTERIM 0103 M-300 \"gone\" | Non-numeric text note (\"gone\")",
           std::string("skip 7 INTERIM   \"950\" | ") + kNoMeter,
           std::string("skip 8 INTERIM   \"333\" | ") + kNoMeter,
           "sheet Interim K/M/B/C red-font auto-detect (K, 5 cells) rows=2 skipped=3 dev=false",
       }},
      {"exceljs-deviation-jan-2025.xlsx",
       "202501",
       {
           "R0001 3 DEVIATION 0345 KX7001 5120 04 | ",
           "R0002 4 DEVIATION 0345 KX7002 5230 4 | ",
           "R0003 6 DEVIATION 0345 KX7004 5400  | Blank reason in workbook",
           "skip 5 DEVIATION 0345 KX7003 \"n/a\" | Non-numeric text note (\"n/a\")",
           "sheet Report K/M// red-font auto-detect (K, 4 cells) rows=3 skipped=1 dev=true",
       }},
      {"libreoffice-deviation.xlsx",
       "202504",
       {
           "R0001 4 DEVIATION 0410 LX5001 6100 3 | ",
           "R0002 5 DEVIATION 0410 LX5002 6200 03 | ",
           "R0003 6 DEVIATION 0410 LX5003 6300 9 | Split combined cell \"6300 / 9\" -> 6300 / 9",
           "skip 7 DEVIATION 0410 LX5004 \"see note\" | Non-numeric text note (\"see note\")",
           "sheet Deviation L/N// red-font auto-detect (L, 4 cells) rows=3 skipped=1 dev=true",
       }},
      {"openpyxl-numeric.xlsx",
       "202503",
       {
           "R0001 3 DEVIATION 0555 MX1 4100 2 | ",
           "R0002 4 DEVIATION 0555 MX2 4200.75 21 | ",
           "sheet Numbers K/L// numeric column auto-detect (K) rows=2 skipped=0 dev=true",
           "sheet Notes ///  rows=0 skipped=0 dev=false",
       }},
      {"strict-namespaces.xlsx",
       "",
       {
           "R0001 4 DEVIATION 0123 ABC45678 1500 7 | ",
           "sheet Strict K/L// header \"New Reading\" at K3 rows=1 skipped=0 dev=true",
       }},
      {"inline-descriptors-zip64.xlsx",
       "",
       {
           "R0001 3 DEVIATION 0640 BQ7 2200 08 | ",
           "R0002 4 DEVIATION 0640 BQ8 2300 9 | ",
           "skip 5 DEVIATION 0640 BQ9 \"x\" | Non-numeric text note (\"x\")",
           "sheet Inline K/M// red-font auto-detect (K, 3 cells) rows=2 skipped=1 dev=true",
       }},
  };
  for (const Case& c : cases) {
    // All cases share the same checks, so the trace is what tells which workbook a failure belongs
    // to.
    SCOPED_TRACE(c.file);
    Result<XlsxWorkbook> wb = load(c.file);
    // This has to stop the test, since the lines below dereference the result. The cases after a
    // workbook that fails to load are then not run.
    ASSERT_TRUE(wb.ok()) << wb.message();
    EXPECT_EQ(detectWorkbookMonth(*wb), c.month);
    // The last argument is the month for rows whose workbook names none. No workbook in the table
    // has the month 209912, so a row that took it by mistake would show.
    ParsedWorkbooks p = ParseWorkbooks({*wb}, {}, "209912");
    EXPECT_EQ(summarize(p), c.want);
    // An empty expected month means that none was detected, and the rows must then carry the month
    // passed in.
    for (const WorkRow& r : p.Rows) EXPECT_EQ(r.Month, *c.month ? c.month : "209912");
  }
}

// Workbooks in which the clerk hid rows or sheets, left a formula unsaved,
// or that a program wrote without references or with a damaged part.
// "row sheet meter reading selected | warning", notes and reader warnings.
TEST(FixturesTest, WhatTheClerkHidOrLeftUnsaved) {
  // Hidden rows stay in the result but unselected: hidden-rows.xlsx has rows=5, three of them
  // unselected with a warning. The same holds for whole hidden sheets. In date1904-extension.xlsx
  // the value 44297 is counted from 1 January 1904, which gives 12 April 2025; counted the usual
  // way from 1900 it would be a day in 2021.
  struct Case {
    const char* file;
    std::vector<std::string> want;
  } cases[] = {
      {"hidden-rows.xlsx",
       {
           "5 Readings HR1 1001 selected | ",
           "6 Readings HR2 1002 unselected | Hidden row in workbook",
           "7 Readings HR3 1003 unselected | Hidden row in workbook",
           "8 Readings HR4 1004 selected | ",
           "9 Readings HR5 1005 unselected | Hidden row in workbook",
           "sheet Readings rows=5 skipped=0",
       }},
      {"hidden-sheets.xlsx",
       {
           "5 March HS1 2001 selected | ",
           "5 February HS2 2002 unselected | Hidden sheet in workbook",
           "6 February HS3 2003 unselected | Hidden sheet in workbook",
           "5 Scratch HS4 2004 unselected | Hidden sheet in workbook",
           "sheet March rows=1 skipped=0",
           "sheet February rows=2 skipped=0",
           "sheet Scratch rows=1 skipped=0",
       }},
      {"unsaved-formula.xlsx",
       {
           "5 Readings UF1 3001 selected | ",
           "7 Readings UF3 3003 selected | ",
           "skip 6 UF2 \"\" | Reading cell K6 holds a formula whose value was never saved: open "
           "the "
           "workbook in Excel and save it, so that its values are stored",
           "sheet Readings rows=2 skipped=1",
       }},
      {"without-references.xlsx",
       {
           "5 Readings NR1 4001 selected | ",
           "6 Readings NR2 4002 selected | ",
           "7 Readings NR3 4003 selected | ",
           "8 Readings NR4 4004 selected | ",
           "sheet Readings rows=4 skipped=0",
       }},
      {"date1904-extension.xlsx",
       {
           "6 Readings DT2 5002 selected | ",
           "skip 5 DT1 \"44297\" | Reading cell K5 holds a date (2025-04-12), not a reading: "
           "Excel changed what was typed",
           "sheet Readings rows=1 skipped=1",
       }},
      {"damaged-relationships.xlsx",
       {
           "5 Readings DR1 6001 selected | ",
           "sheet Readings rows=1 skipped=0",
           "warning part xl/_rels/workbook.xml.rels inflates past its declared size of 502 bytes "
           "and was left unread",
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<XlsxWorkbook> wb = load(c.file);
    ASSERT_TRUE(wb.ok()) << wb.message();
    // No month is passed in, so the 202503 expected below cannot have come from this call's last
    // argument.
    ParsedWorkbooks p = ParseWorkbooks({*wb}, {}, "");
    std::vector<std::string> got;
    // The order of these loops is the order of the expected lists: rows, skipped notes, sheets,
    // and the reader's warnings last.
    for (const WorkRow& r : p.Rows) {
      got.push_back(Format("%d %s %s %s %s | %s", r.ExcelRow, r.SheetName, r.Meter, r.NewReading,
                           r.Selected ? "selected" : "unselected", r.Warning));
      // The month is the same for all of these workbooks, so it is checked here and left out of
      // the expected lines.
      EXPECT_EQ(r.Month, "202503");
    }
    for (const SkippedNote& n : p.Skipped) {
      got.push_back(Format("skip %d %s %q | %s", n.ExcelRow, n.Meter, n.RawValue, n.Note));
    }
    for (const SheetProfile& s : p.Profiles) {
      got.push_back(Format("sheet %s rows=%d skipped=%d", s.SheetName, s.RowCount, s.SkippedCount));
    }
    // These warnings belong to the workbook as read, not to the parsed rows. A damaged
    // relationships part ends up here while the sheet's row is still read.
    for (const std::string& w : wb->Warnings) got.push_back("warning " + w);
    EXPECT_EQ(got, c.want);
  }
}

// The same workbook with and without cell and row references reads alike.
TEST(FixturesTest, ReferencesLeftOutPlaceCellsInOrder) {
  // Both workbooks are loaded afresh, and the one without references is the same file that the
  // test above checks line by line.
  Result<XlsxWorkbook> with = load("with-references.xlsx");
  Result<XlsxWorkbook> without = load("without-references.xlsx");
  ASSERT_TRUE(with.ok()) << with.message();
  ASSERT_TRUE(without.ok()) << without.message();
  // The two files have different names. Giving both the same one keeps anything derived from the
  // name from making the results differ.
  without->FileName = with->FileName;
  ParsedWorkbooks a = ParseWorkbooks({*with}, {}, "");
  ParsedWorkbooks b = ParseWorkbooks({*without}, {}, "");
  // Without this count, two empty results would compare equal and the test would prove nothing.
  ASSERT_EQ(a.Rows.size(), 4u);
  EXPECT_EQ(summarize(b), summarize(a));
  // The row keys are not part of the text that summarize builds, so they need a comparison of
  // their own.
  for (size_t i = 0; i < a.Rows.size(); ++i) EXPECT_EQ(b.Rows[i].Key, a.Rows[i].Key);
}

// The start of each message tells how far the reader came: "invalid xlsx zip" for the package
// itself, "parse sheet" for the XML of one worksheet. A worksheet that inflates past its declared
// size fails the whole workbook here, while the same damage in the relationships part above gives
// only a warning.
TEST(FixturesTest, HostilePackagesFail) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"not-a-zip.xlsx", "invalid xlsx zip: Not a zip archive"},
      {"malformed-sheet.xlsx",
       "parse sheet \"Broken\": XML syntax error on line 1: mismatched tag"},
      {"missing-sheets.xlsx", "no worksheets found in missing-sheets.xlsx"},
      {"entity-bomb.xlsx",
       "parse sheet \"Laughs\": XML syntax error on line 1: entity references are not allowed"},
      {"external-entity.xlsx",
       "parse sheet \"Outside\": XML syntax error on line 1: entity references are not allowed"},
      {"zip-bomb.xlsx",
       "invalid xlsx zip: part xl/worksheets/sheet1.xml inflates past its declared size of 1024 "
       "bytes"},
      {"duplicate-part.xlsx",
       "invalid xlsx zip: the package holds the part xl/worksheets/sheet1.xml twice"},
      {"legacy-format.xlsx",
       "invalid xlsx zip: the workbook is in the old Excel format (.xls); open it in Excel, save "
       "it as .xlsx and send it again"},
      {"password-protected.xlsx",
       "invalid xlsx zip: the workbook is encrypted with a password; save it without a password "
       "and send it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<XlsxWorkbook> wb = load(c.file);
    // A workbook that loads has no error to compare, so the test stops here instead of going on to
    // the message.
    ASSERT_FALSE(wb.ok());
    // The whole text is compared, so a change of wording in the reader has to be made in this
    // table too.
    EXPECT_EQ(wb.message(), c.error);
  }
}

TEST(FixturesTest, ZipBombStopsAtASmallerLimit) {
  // The headers claim 1 KiB; below that the limit speaks first.
  Result<std::string> bytes = platform::ReadFileBytes(fixture("zip-bomb.xlsx"));
  ASSERT_TRUE(bytes.ok());
  XlsxReadOptions opts;
  // Half of the 1024 bytes that the part declares. With the default limits the same file fails in
  // the test above with the message about its declared size.
  opts.maxPartBytes = 512;
  Result<XlsxWorkbook> wb = ParseXlsxBytes(*bytes, "zip-bomb.xlsx", opts);
  ASSERT_FALSE(wb.ok());
  // The message names the limit in force and comes without the "invalid xlsx zip" prefix, which
  // tells a part over the limit from a damaged package.
  EXPECT_EQ(wb.message(), "part xl/worksheets/sheet1.xml is larger than the limit of 512 bytes");
}

}  // namespace
}  // namespace tarvo
