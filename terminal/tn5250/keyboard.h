// The operator's side of the screen buffer: typing, local edit keys, the AID
// of each attention key and the screen read-back. All of it runs with the
// driver mutex held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "terminal/screen.h"
#include "terminal/tn5250/data_stream.h"

namespace tarvo {

// The AID byte of an attention tag (lower-cased), nullopt for other tags.
std::optional<uint8_t> aidForTag(std::string_view tag);

// Types one byte at the cursor: dropped while the keyboard is locked or in
// error, or outside an input field.
void handleCharLocked(Tn5250Screen* s, char c);

// Applies a local key tag ("[tab]", "[fldext]", "[reset]", ...); unknown tags
// are ignored.
void handleLocalKeyTagLocked(Tn5250Screen* s, std::string_view tag);

// Fills text, letters, input fields, cursor and keyboard state of *out.
// Non-display fields never reveal their content.
void fillSnapshotLocked(const Tn5250Screen& s, ScreenSnapshot* out);

}  // namespace tarvo
