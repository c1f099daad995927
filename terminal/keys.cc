// Key string tokenizer and the attention-tag set.
#include "terminal/keys.h"

#include "base/text.h"

namespace tarvo {

std::vector<KeyToken> TokenizeKeys(std::string_view keys) {
  std::vector<KeyToken> out;
  size_t i = 0;
  while (i < keys.size()) {
    if (keys[i] == '[') {
      // The search takes the first "]" and ignores further "[" on the way, so "[[tab]" is one tag.
      // With no "]" the code falls through and emits "[" as a plain character.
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

bool IsAttentionTag(std::string_view tag) {
  if (tag == "[enter]" || tag == "[clear]" || tag == "[pgup]" || tag == "[pgdn]" ||
      tag == "[rollup]" || tag == "[rolldown]") {
    return true;
  }
  if (tag.size() < 5 || tag.substr(0, 3) != "[pf" || tag.back() != ']') return false;
  std::string_view num = tag.substr(3, tag.size() - 4);
  // At most two digits keeps n below 100, and refusing a leading zero rules out "[pf0]" and
  // "[pf01]". For "[pf12]" num is "12".
  if (num.empty() || num.size() > 2 || num[0] == '0') return false;
  int n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 24;
}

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
    i = close;
  }
  if (from < keys.size()) out.emplace_back(keys.substr(from));
  return out;
}

}  // namespace tarvo
