// The key-tag language of every key string: plain characters mixed with
// bracketed tags such as "[enter]" or "[pf3]", and the one test of which tags
// are attention keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One step of a key string: a tag (lower-cased, brackets included) or one
// plain byte.
struct KeyToken {
  bool IsTag = false;
  std::string Tag;
  char Ch = 0;
};

// Splits a key string left to right. A tag runs from "[" to the first "]"
// after it and is matched without regard to case; a "[" with no later "]" is
// a plain character.
std::vector<KeyToken> TokenizeKeys(std::string_view keys);

// The attention keys of a 5250 keyboard that the drivers send: they pass the
// screen's input to the host and lock the keyboard until it answers.
enum class AttentionKey { kEnter, kClear, kRollUp, kRollDown, kFunction };

struct AttentionTag {
  AttentionKey Key = AttentionKey::kEnter;
  int Function = 0;  // 1..24 for kFunction, else 0
};

// The attention key of a lower-cased tag: "[enter]", "[clear]", "[pgup]" or
// "[rollup]", "[pgdn]" or "[rolldown]", and "[pf1]" to "[pf24]" written
// without a leading zero. nullopt for every other tag, "[pf0]", "[pf25]",
// "[pf01]" and "[pfx]" included.
std::optional<AttentionTag> ParseAttentionTag(std::string_view tag);
bool IsAttentionTag(std::string_view tag);

// True when a tag of the key string, in any case, is an attention tag.
bool ContainsAttentionKey(std::string_view keys);

// Cuts a key string after each attention tag, so that what follows one can
// wait for the host's answer. The pieces, joined, give the string back; an
// empty string gives no piece.
std::vector<std::string> SplitAfterAttentionKeys(std::string_view keys);

}  // namespace tarvo
