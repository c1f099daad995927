// The worksheet part as push-parser events: cells placed by reference or,
// without one, after the previous cell of their row; values by type; the
// cell formats' flags; hidden rows and formulas never calculated.
#pragma once

#include <memory>

#include "ingest/xlsx_parts.h"
#include "ingest/xlsx_styles.h"
#include "ingest/xlsx_workbook.h"
#include "ingest/xml_stream.h"

namespace tarvo::xlsx {

// Adds the sheet's cells to out; sst and formats must outlive the reader.
std::unique_ptr<XmlEvents> SheetReader(XlsxSheetBuilder* out, const SharedStrings& sst,
                                       const CellFormats& formats);

}  // namespace tarvo::xlsx
