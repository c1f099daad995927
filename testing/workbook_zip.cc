// Workbook packages through libzip, in memory.
#include "testing/workbook_zip.h"

#include <zip.h>

namespace tarvo::testing {

// Builds small xlsx packages in memory. Text builders make the workbook, relationship and sheet
// parts, MiniXlsx gathers them as named entries, and MakeZip packs the entries through libzip and
// reads the bytes back. The interim builders lay a table with fixed columns on top of that, while
// LieAboutSize changes the sizes recorded in a finished package. Names, targets and cell text
// enter the XML unescaped, so callers pass text that is already fit for XML.
std::string MakeZip(const Entries& entries, bool store) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the data with the caller. libzip reads it only in zip_close, so the
    // entries have to stay alive until then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (store && i >= 0)
      zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  // zip_close gives up the archive's reference to src; this extra one keeps the buffer for reading
  // back, and zip_source_free releases it.
  zip_source_keep(src);
  zip_close(za);
  std::string out;
  zip_source_open(src);
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_source_read(src, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

std::string LieAboutSize(std::string zip, const std::string& name, uint32_t size) {
  // Zip numbers are little-endian: 0x01020304 is stored as 04 03 02 01.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Without the unsigned casts a byte above 0x7F would be sign-extended and spoil the length.
  auto get16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at])) |
           (static_cast<size_t>(static_cast<unsigned char>(zip[at + 1])) << 8);
  };
  // A local header has the uncompressed size at offset 22, the name's length at 26 and the name
  // from 30.
  for (size_t p = zip.find("PK\x03\x04"); p != std::string::npos;
       p = zip.find("PK\x03\x04", p + 4)) {
    if (zip.compare(p + 30, get16(p + 26), name) == 0) put32(p + 22, size);
  }
  // The central directory repeats the size, at offset 24, with the name's length at 28 and the
  // name from 46. Both copies change, so they still agree with each other.
  for (size_t p = zip.find("PK\x01\x02"); p != std::string::npos;
       p = zip.find("PK\x01\x02", p + 4)) {
    if (zip.compare(p + 46, get16(p + 28), name) == 0) put32(p + 24, size);
  }
  return zip;
}

std::string WorkbookXml(const std::vector<std::string>& names) {
  std::string s =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  for (size_t i = 0; i < names.size(); ++i) {
    // Index 0 gives sheetId 1 and rId1. RelsXml numbers its targets the same way, so the lists
    // must be in the same order.
    s += "<sheet name=\"" + names[i] + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" +
         std::to_string(i + 1) + "\"/>";
  }
  return s + "</sheets></workbook>";
}

std::string RelsXml(const std::vector<std::string>& targets) {
  std::string s =
      "<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (size_t i = 0; i < targets.size(); ++i) {
    s += "<Relationship Id=\"rId" + std::to_string(i + 1) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "worksheet\" Target=\"" +
         targets[i] + "\"/>";
  }
  return s + "</Relationships>";
}

std::string SheetXml(const std::string& sheetData) {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" +
         sheetData + "</sheetData></worksheet>";
}

std::string MiniXlsx(const std::string& sheetData, const std::string& sst,
                     const std::string& styles) {
  // Targets are relative to xl/, so worksheets/sheet1.xml has to match the entry
  // xl/worksheets/sheet1.xml.
  Entries e = {{"xl/workbook.xml", WorkbookXml({"S1"})},
               {"xl/_rels/workbook.xml.rels", RelsXml({"worksheets/sheet1.xml"})},
               {"xl/worksheets/sheet1.xml", SheetXml(sheetData)}};
  // An empty argument leaves the part out altogether instead of adding an empty file.
  if (!sst.empty()) e.push_back({"xl/sharedStrings.xml", sst});
  if (!styles.empty()) e.push_back({"xl/styles.xml", styles});
  return MakeZip(e);
}

std::string InlineCell(const std::string& ref, const std::string& text) {
  // An inline string carries its text in the cell, so the package needs no shared strings part.
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

std::string InterimSheetXml(const std::vector<InterimRow>& rows, const std::string& title) {
  std::string data;
  int r = 1;
  if (!title.empty()) {
    data = "<row r=\"1\">" + InlineCell("A1", title) + "</row>";
    r = 2;
  }
  // The header takes row 1, or row 2 below a title.
  std::string h = std::to_string(r++);
  data += "<row r=\"" + h + "\">" + InlineCell("A" + h, "Account") + InlineCell("B" + h, "Meter") +
          InlineCell("C" + h, "Service") + InlineCell("K" + h, "New Reading") +
          InlineCell("L" + h, "Reason") + "</row>";
  for (const InterimRow& row : rows) {
    // Under a title the first data row is 3, with ACC3 as its account. The four fields go to B, C,
    // K and L; D to J have no cells, so a reader must place values by cell reference and not by
    // counting.
    std::string n = std::to_string(r++);
    data += "<row r=\"" + n + "\">" + InlineCell("A" + n, "ACC" + n) + InlineCell("B" + n, row[0]) +
            InlineCell("C" + n, row[1]) + InlineCell("K" + n, row[2]) +
            InlineCell("L" + n, row[3]) + "</row>";
  }
  return data;
}

std::string InterimWorkbook(const std::vector<InterimRow>& rows, const std::string& title) {
  return MiniXlsx(InterimSheetXml(rows, title));
}

}  // namespace tarvo::testing
