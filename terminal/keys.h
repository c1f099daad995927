// The key-tag language of every key string: plain characters mixed with
// bracketed tags such as "[enter]" or "[pf3]".
#pragma once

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

// True for the attention tags: "[enter]", "[clear]", "[pgup]", "[pgdn]",
// "[rollup]", "[rolldown]" and "[pf1]" to "[pf24]". Expects a lower-cased tag.
bool IsAttentionTag(std::string_view tag);

// Cuts a key string after each attention tag, so that what follows one can
// wait for the host's answer. The pieces, joined, give the string back; an
// empty string gives no piece.
std::vector<std::string> SplitAfterAttentionKeys(std::string_view keys);

}  // namespace tarvo
