// Key string tokenizer and the attention-tag set.
#include "records/key_tags.h"

#include "base/text.h"

namespace tarvo {

// Each pass takes either a whole tag or one byte, so the scan ends and no character is dropped.
// The search for "]" ignores any further "[", which makes "[[tab]" a single tag.
std::vector<KeyToken> TokenizeKeys(std::string_view keys) {
  std::vector<KeyToken> out;
  size_t i = 0;
  while (i < keys.size()) {
    if (keys[i] == '[') {
      size_t close = keys.find(']', i + 1);
      if (close != std::string_view::npos) {
        KeyToken t;
        t.IsTag = true;
        t.Tag = AsciiLower(keys.substr(i, close - i + 1));
        out.push_back(std::move(t));
        i = close + 1;
        continue;
      }
    }
    KeyToken t;
    t.Ch = keys[i];
    out.push_back(std::move(t));
    ++i;
  }
  return out;
}

std::optional<AttentionTag> ParseAttentionTag(std::string_view tag) {
  if (tag == "[enter]") return AttentionTag{AttentionKey::kEnter, 0};
  if (tag == "[clear]") return AttentionTag{AttentionKey::kClear, 0};
  if (tag == "[pgup]" || tag == "[rollup]") return AttentionTag{AttentionKey::kRollUp, 0};
  if (tag == "[pgdn]" || tag == "[rolldown]") return AttentionTag{AttentionKey::kRollDown, 0};
  if (tag.size() < 5 || tag.substr(0, 3) != "[pf" || tag.back() != ']') return std::nullopt;
  // The length check above guarantees at least one character here, which keeps num[0] valid:
  // "[pf3]" has 5 characters, so 5 - 4 = 1 is taken from index 3.
  std::string_view num = tag.substr(3, tag.size() - 4);
  if (num.size() > 2 || num[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 24) return std::nullopt;
  return AttentionTag{AttentionKey::kFunction, n};
}

bool IsAttentionTag(std::string_view tag) { return ParseAttentionTag(tag).has_value(); }

// Finds tags by the same rule as TokenizeKeys but cuts the original text, so the pieces keep their
// case. from marks the start of the current piece, and tags that are not attention keys leave it
// where it is.
std::vector<std::string> SplitAfterAttentionKeys(std::string_view keys) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != '[') continue;
    size_t close = keys.find(']', i + 1);
    if (close == std::string_view::npos) break;
    if (IsAttentionTag(AsciiLower(keys.substr(i, close - i + 1)))) {
      out.emplace_back(keys.substr(from, close + 1 - from));
      from = close + 1;
    }
    // Skips the whole tag. Without this, "[[enter]" would be searched again from its second "["
    // and cut as if it held "[enter]".
    i = close;
  }
  if (from < keys.size()) out.emplace_back(keys.substr(from));
  return out;
}

bool ContainsAttentionKey(std::string_view keys) {
  for (const KeyToken& t : TokenizeKeys(keys)) {
    if (t.IsTag && IsAttentionTag(t.Tag)) return true;
  }
  return false;
}

}  // namespace tarvo
