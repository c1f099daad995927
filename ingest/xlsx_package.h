// The package of a workbook: a ZIP archive read in place through libzip,
// its parts looked up by name and streamed into an XML parser, under a size
// limit per part and a budget for the whole file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "ingest/xlsx_reader.h"
#include "ingest/xml_stream.h"

namespace tarvo::xlsx {

enum class PartState {
  kOk,          // read whole
  kMissing,     // no such part
  kUnreadable,  // there, but the archive or the part could not be read
  kDamaged,     // inflates past its declared size; read only up to it
};

// Whether the workbook can be read without the part when it is damaged.
enum class Need { kNeeded, kOptional };

// One package opened for reading. Part names compare without regard to
// ASCII case, with either separator and without a leading "/". One thread
// at a time.
class Package {
 public:
  Package();
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // Opens the archive in the bytes, which must outlive the package. Errors
  // begin "invalid xlsx zip: "; a compound file (an old-format or an
  // encrypted workbook) and a package naming one part twice are refused.
  Status Open(const XlsxSource* bytes);
  bool Has(std::string_view path) const;
  // The part's declared inflated size, 0 when unknown.
  uint64_t DeclaredSize(std::string_view path);
  // Streams the part into the parser. A part larger than the limit, by its
  // declared size or as inflated, is an error; missing and unreadable parts
  // are reported through state. Reading never goes past the declared size:
  // a part that inflates further is an error when needed, else kDamaged.
  Status Read(std::string_view path, uint64_t limit, bool needed, XmlStream* xml, PartState* state);

  // What all parts together may inflate to; Read fails past it.
  void SetBudget(uint64_t bytes);
  // Counts bytes against the budget that were not read through Read (a
  // sheet that repeats an earlier one); false past the budget.
  bool Charge(uint64_t bytes);
  // The error of a workbook past its budget.
  Status OverBudget() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// One part read wholly through events; state tells whether it was there.
struct PartResult {
  Status status;  // only the size limits and a needed damaged part fail here
  PartState state = PartState::kMissing;
  bool xmlOk = false;
  std::string xmlError;
};

PartResult ReadPartXml(Package* pkg, std::string_view path, uint64_t limit, XmlEvents* events,
                       Need need = Need::kNeeded);

// The warning for a part read past (damaged or unreadable), or empty when
// there is nothing to say; WarnAbout appends it to warnings.
std::string PartWarning(const PartResult& r, std::string_view path, uint64_t declared);
void WarnAbout(const PartResult& r, Package* pkg, std::string_view path,
               std::vector<std::string>* warnings);

}  // namespace tarvo::xlsx
