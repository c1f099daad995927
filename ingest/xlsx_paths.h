// Part paths of a workbook package: relationship targets resolved to part
// names, and where the workbook part and the parts it names lie.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "ingest/xlsx_package.h"
#include "ingest/xlsx_parts.h"

namespace tarvo::xlsx {

// Lexical clean of a slash-separated path: drops "." and empty elements and
// resolves ".." against earlier elements.
std::string CleanPath(std::string_view p);

// A relationship target as a part path: from the package root when it
// starts with "/", else from the folder of the part that names it ("xl" for
// the usual workbook part); one starting with "xl/" is taken as it stands.
std::string ResolveTarget(std::string_view base, std::string t);

// A sheet's part by its target, or by its position (from 1) in the sheet
// list when the target is empty.
std::string SheetTarget(std::string_view base, const std::string& target, size_t position);

std::string_view FolderOf(std::string_view path);

// The relationships part of a part: "xl/workbook.xml" has
// "xl/_rels/workbook.xml.rels".
std::string RelsOf(std::string_view path);

// The package's parts that the reader needs, by its relationships: where a
// relationship is missing, the usual place.
struct PartPaths {
  std::string workbook = "xl/workbook.xml";
  std::string folder = "xl";  // the workbook part's folder
  Relationships rels;         // the workbook part's relationships
  std::string sharedStrings = "xl/sharedStrings.xml";
  std::string styles = "xl/styles.xml";
  std::string theme = "xl/theme/theme1.xml";
};

// Reads the package's and the workbook part's relationships. Both can be
// done without: a damaged or unreadable one is left out with a line in
// warnings, and the usual places stand in. Errors: the size limits.
Result<PartPaths> LocateParts(Package* pkg, uint64_t limit, std::vector<std::string>* warnings);

}  // namespace tarvo::xlsx
