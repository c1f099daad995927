// Part paths of a workbook package: targets to part names, and the parts'
// places by the relationships.
#include "ingest/xlsx_paths.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace tarvo::xlsx {

// Turns the targets written in relationships into part names and finds the parts the reader starts
// from. LocateParts chains two reads: the package's relationships give the workbook part, whose
// own relationships give the shared strings, styles and theme. Their targets go through
// ResolveTarget, and a default path is replaced only when the package has the part.
std::string CleanPath(std::string_view p) {
  bool rooted = StartsWith(p, "/");
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // "a/../b" becomes "b". With nothing left to drop, a rooted path ignores "..", while a
      // relative one keeps it: "../a" stays as it is.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
    } else {
      out.push_back(el);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += "/";
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

std::string ResolveTarget(std::string_view base, std::string t) {
  // Comes first, as the prefix tests below look for "/" only.
  std::replace(t.begin(), t.end(), '\\', '/');
  if (StartsWith(t, "/")) return CleanPath(t.substr(1));
  if (StartsWith(t, "xl/")) return t;
  // An empty base adds no slash, since that would make the path rooted. Base "xl" with "../a.xml"
  // gives "a.xml".
  return CleanPath(base.empty() ? t : std::string(base) + "/" + t);
}

std::string SheetTarget(std::string_view base, const std::string& target, size_t position) {
  return ResolveTarget(base, target.empty() ? Format("worksheets/sheet%d.xml", position) : target);
}

// The result points into path and is valid only as long as those characters are; a path without a
// slash gives an empty folder.
std::string_view FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string RelsOf(std::string_view path) {
  std::string_view dir = FolderOf(path);
  std::string_view name = dir.empty() ? path : path.substr(dir.size() + 1);
  return (dir.empty() ? "" : std::string(dir) + "/") + "_rels/" + std::string(name) + ".rels";
}

Result<PartPaths> LocateParts(Package* pkg, uint64_t limit, std::vector<std::string>* warnings) {
  PartPaths out;
  Relationships root;
  PartResult r =
      ReadPartXml(pkg, "_rels/.rels", limit, RelationshipsReader(&root).get(), Need::kOptional);
  TARVO_RETURN_IF_ERROR(r.status);
  WarnAbout(r, pkg, "_rels/.rels", warnings);
  // Drops entries gathered before the read broke off, so a partial list never decides a path.
  if (r.state != PartState::kOk) root = Relationships();
  if (std::string t = root.OfType("officeDocument"); !t.empty()) {
    std::string path = ResolveTarget("", t);
    if (pkg->Has(path)) {
      out.workbook = path;
      out.folder = std::string(FolderOf(path));
    }
  }
  // Must follow the choice above, since the name is derived from the final workbook path.
  const std::string rels = RelsOf(out.workbook);
  r = ReadPartXml(pkg, rels, limit, RelationshipsReader(&out.rels).get(), Need::kOptional);
  TARVO_RETURN_IF_ERROR(r.status);
  WarnAbout(r, pkg, rels, warnings);
  if (r.state != PartState::kOk) out.rels = Relationships();
  auto typed = [&](std::string_view kind, std::string* path) {
    std::string t = out.rels.OfType(kind);
    if (t.empty()) return;
    std::string p = ResolveTarget(out.folder, t);
    if (pkg->Has(p)) *path = p;
  };
  typed("sharedStrings", &out.sharedStrings);
  typed("styles", &out.styles);
  typed("theme", &out.theme);
  return out;
}

}  // namespace tarvo::xlsx
