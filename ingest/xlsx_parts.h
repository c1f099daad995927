// The workbook's small XML parts as push-parser events: the shared strings,
// the workbook part's sheet list and date system, and relationships.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/xml_stream.h"

namespace tarvo::xlsx {

// The shared-string table: every string's text lies in one pool, which the
// sheets' cells share.
struct SharedStrings {
  std::shared_ptr<std::string> pool = std::make_shared<std::string>();
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length
};

// Appends each "si" of a shared-strings part: its runs joined, or its
// direct text; phonetic runs are left out. Strings before an XML error stay.
std::unique_ptr<XmlEvents> SharedStringsReader(SharedStrings* out);

// One entry of the workbook's sheet list.
struct SheetMeta {
  std::string Name, RelID;
  bool Hidden = false;  // state "hidden" or "veryHidden"
};

struct WorkbookInfo {
  std::vector<SheetMeta> sheets;  // in workbook order; sheets without a name left out
  bool date1904 = false;          // the workbook's own properties, not an extension's
};

std::unique_ptr<XmlEvents> WorkbookReader(WorkbookInfo* out);

// A relationships part: targets by Id (a later Id replaces an earlier one)
// and every typed relationship in order.
struct Relationships {
  std::map<std::string, std::string> targets;
  std::vector<std::pair<std::string, std::string>> typed;  // type, target

  // The target of the first relationship whose type ends in "/kind".
  std::string OfType(std::string_view kind) const;
};

std::unique_ptr<XmlEvents> RelationshipsReader(Relationships* out);

}  // namespace tarvo::xlsx
