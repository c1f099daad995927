// Inflating one ZIP entry into an XML parser: inline for small parts, and on
// a second thread through a small ring of buffers for large ones.
#pragma once

#include <zip.h>

#include <cstdint>

#include "ingest/xml_stream.h"

namespace tarvo::xlsx {

enum class InflateEnd {
  kDone,       // the entry's end, or the parser failed (its error tells)
  kReadError,  // the archive could not be read or the entry is damaged
  kTooLarge,   // more than limit bytes inflated; nothing past them was fed
};

// Feeds the inflated bytes of f to xml until the entry ends, the parser
// fails or more than limit bytes come; *got counts the bytes inflated.
InflateEnd InflateInline(zip_file_t* f, uint64_t limit, XmlStream* xml, uint64_t* got);

// The same with the inflating on a thread of its own while this one parses;
// memory stays at a few buffers. The thread is joined before the return;
// without a thread the entry is read inline.
InflateEnd InflateThreaded(zip_file_t* f, uint64_t limit, XmlStream* xml, uint64_t* got);

}  // namespace tarvo::xlsx
