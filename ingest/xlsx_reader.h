// The XLSX reader: one .xlsx file, as bytes or as an open file, to an
// XlsxWorkbook. No state between calls, no network access; only the given
// bytes or file are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "ingest/xlsx_workbook.h"
#include "platform/files.h"

namespace tarvo {

// No package part may inflate to more than this; a larger part fails the
// whole file before it is held in memory.
inline constexpr uint64_t kMaxXlsxPartBytes = 256ull * 1024 * 1024;

// All parts together, and every sheet that repeats an earlier sheet's part,
// may not inflate to more than this.
inline constexpr uint64_t kMaxXlsxWorkbookBytes = 512ull * 1024 * 1024;

struct XlsxReadOptions {
  uint64_t maxPartBytes = kMaxXlsxPartBytes;
  uint64_t maxWorkbookBytes = kMaxXlsxWorkbookBytes;
};

// Reads the workbook, its sheets in workbook order with their cells and
// highlight flags. fileName is the name the file came under. Errors:
// "invalid xlsx zip: ...", "read workbook.xml: missing ...",
// "parse sheet \"Name\": ...", "no worksheets found in <file>",
// "part <path> is larger than the limit of <n> bytes" and "workbook is
// larger than the limit of <n> bytes for all its parts together". A package
// holding one part name twice is refused; a damaged relationships part or
// an unreadable sheet is read past with a line in Warnings, while any other
// part that inflates past its declared size refuses the file.
Result<XlsxWorkbook> ParseXlsxBytes(std::string_view bytes, std::string fileName,
                                    const XlsxReadOptions& options = {});
// The bytes of a package, read at any offset; one thread at a time.
class XlsxSource {
 public:
  virtual ~XlsxSource() = default;
  virtual uint64_t Size() const = 0;
  // Up to len bytes at offset; fewer only at the end.
  virtual Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const = 0;
};
// The same from bytes held elsewhere, read a buffer at a time.
Result<XlsxWorkbook> ParseXlsxSource(const XlsxSource& source, std::string fileName,
                                     const XlsxReadOptions& options = {});
// The same from an open file, read in place: the needed parts are inflated
// from it a buffer at a time, and the file is never held in memory whole.
// A failed read of the file reads as a damaged package.
Result<XlsxWorkbook> ParseXlsxFile(const platform::RandomAccessFile& file, std::string fileName,
                                   const XlsxReadOptions& options = {});

}  // namespace tarvo
