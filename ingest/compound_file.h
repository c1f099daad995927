// Office compound files (OLE2): what one holds, told by the streams its
// directory names, so that a file that is no ZIP package gets the right word.
#pragma once

#include <string_view>

#include "ingest/xlsx_reader.h"

namespace tarvo::xlsx {

// The first eight bytes of every compound file.
inline constexpr std::string_view kCompoundFileMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

enum class CompoundKind {
  kOther,             // no directory to follow, or neither stream below
  kEncryptedPackage,  // an "EncryptedPackage" stream: a workbook with a password
  kLegacyWorkbook,    // a "Workbook" or "Book" stream: the old Excel format (.xls)
};

bool IsCompoundFile(const XlsxSource& bytes);

// Walks the directory of a compound file, reading only its header, FAT
// and directory sectors, with bounded loops.
CompoundKind ClassifyCompoundFile(const XlsxSource& bytes);

}  // namespace tarvo::xlsx
