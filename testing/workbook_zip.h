// Workbooks built in memory: ZIP packages from (name, content) pairs, the
// package parts of a minimal workbook, and the clerks' interim report (meter,
// service, new reading and reason per row).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

// With store, the entries are stored rather than deflated, so the package
// is as large as its parts.
std::string MakeZip(const Entries& entries, bool store = false);

// Rewrites the inflated size that the local and central headers of the
// named entry declare.
std::string LieAboutSize(std::string zip, const std::string& name, uint32_t size);

// xl/workbook.xml naming these sheets, as rId1, rId2, ...
std::string WorkbookXml(const std::vector<std::string>& names);
// xl/_rels/workbook.xml.rels with one worksheet relationship per target.
std::string RelsXml(const std::vector<std::string>& targets);
// A worksheet around the given <sheetData> content.
std::string SheetXml(const std::string& sheetData);

// One sheet "S1"; empty sst or styles leave those parts out.
std::string MiniXlsx(const std::string& sheetData, const std::string& sst = "",
                     const std::string& styles = "");

// A cell with inline text.
std::string InlineCell(const std::string& ref, const std::string& text);

// {meter, service, new reading, reason}.
using InterimRow = std::array<std::string, 4>;

// An interim report's sheet data: a header row (Account, Meter, Service, New
// Reading, Reason in A, B, C, K and L), then each row with the account
// "ACC<n>" for its sheet row n. A title puts a row with it in A1 above the
// header.
std::string InterimSheetXml(const std::vector<InterimRow>& rows, const std::string& title = "");
// The same as a one-sheet workbook.
std::string InterimWorkbook(const std::vector<InterimRow>& rows, const std::string& title = "");

}  // namespace tarvo::testing
