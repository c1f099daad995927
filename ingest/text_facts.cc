// What the row tests need to know about a cell text, found once per text.
#include "ingest/text_facts.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "ingest/column_detect.h"
#include "ingest/patterns.h"

namespace tarvo {
namespace {

// Bytes kept at each end of a long compact text: one less than the longest
// marker word, so that a marker reaching into the text from either side is
// still found.
constexpr size_t kCompactEdge = 19;
// Matched against compact text, so each word must be lower-case and free of spaces. The longest
// has 20 bytes, which is where kCompactEdge's 19 comes from; a longer word needs a larger edge.
constexpr std::string_view kMarkerWords[] = {
    "consumptiondeviation", "seqnome",          "interimread", "terimread",
    "accountnumber",        "property/account",
};
// Bit i belongs to word i above, so both tables must keep the same order and length.
constexpr uint8_t kMarkerBits[] = {
    kMarkerDeviation, kMarkerDeviation, kMarkerInterim,
    kMarkerInterim,   kMarkerAccount,   kMarkerAccount,
};

// Judges by the lead byte alone. Callers cap the result at the bytes left, so a rune cut off at
// the end of a text cannot carry them past it.
size_t runeLen(unsigned char c) { return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2; }

// Length of the white-space rune at s[i], or 0.
size_t spaceLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  size_t n = std::min(runeLen(c), s.size() - i);
  return TrimSpace(s.substr(i, n)).empty() ? n : 0;
}

// Drops only the plain space; tabs and line breaks stay. ASCII letters are lowered in the loop,
// and the Unicode pass runs only if a byte of 0x80 or more was seen.
std::string compactOf(std::string_view raw) {
  std::string s;
  bool ascii = true;
  for (char ch : raw) {
    if (ch == ' ') continue;
    if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
    s.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
  }
  return ascii ? s : UnicodeLower(s);
}

// The limit applies here to the compacted length, so a long raw text made mostly of spaces can
// still come back whole. A whole piece leaves markers at 0 even if it holds a marker word; that
// word is to be found in the text itself.
TextFacts::CompactPiece compactPiece(std::string_view raw) {
  TextFacts::CompactPiece p;
  p.text = compactOf(raw);
  if (p.text.size() <= kShortCellText) return p;
  // Must come before the cut, which drops the middle of the text and any marker there.
  p.markers = FindRowMarkers(p.text);
  std::string cut = p.text.substr(0, kCompactEdge);
  // Keeps the two edges from joining into a marker the text never had. The result is 19 + 1 + 19 =
  // 39 bytes.
  cut.push_back('\x01');
  cut.append(p.text, p.text.size() - kCompactEdge, kCompactEdge);
  p.text = std::move(cut);
  return p;
}

// The views point into s, so last is valid only as long as the cell text. For "SEQ 12  7" the
// words are "SEQ", "12" and "7": count is 2, last is "7", and "12" is tested as the sequence
// number.
TextWords wordsOf(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = spaceLen(s, i); n > 0) {
      i += n;
      continue;
    }
    size_t j = i;
    while (j < s.size() && spaceLen(s, j) == 0) {
      // Steps by whole runes, so that spaceLen is not asked about the middle of a multi-byte
      // character.
      j += std::min(runeLen(static_cast<unsigned char>(s[j])), s.size() - j);
    }
    words.push_back(s.substr(i, j - i));
    i = j;
  }
  TextWords w;
  w.count = std::min<size_t>(words.size(), 2);
  if (!words.empty()) w.last = words.back();
  if (words.size() >= 2) {
    w.secondLastIsSeq = RE2::PartialMatch(words[words.size() - 2], SequencePattern());
  }
  return w;
}

// The groups are copied into strings and do not depend on s afterwards. The two patterns are
// tested independently, so both flags can be set.
TailFacts tailOf(std::string_view s) {
  TailFacts t;
  re2::StringPiece tail, num;
  if (RE2::PartialMatch(s, MeterTailPattern(), &tail, &num)) {
    t.meterTail = true;
    t.tail = std::string(tail);
    t.num = std::string(num);
  }
  t.service = RE2::PartialMatch(s, ServicePattern());
  return t;
}

bool headerWordOf(std::string_view val) { return isHeaderWord(UnicodeLower(val)); }

}  // namespace

uint8_t FindRowMarkers(std::string_view compact) {
  uint8_t m = 0;
  for (size_t i = 0; i < std::size(kMarkerWords); ++i) {
    if (compact.find(kMarkerWords[i]) != std::string_view::npos) m |= kMarkerBits[i];
  }
  return m;
}

// An empty optional means not yet computed, which keeps a remembered false apart from a fact
// nobody has asked for.
struct TextFacts::Entry {
  std::optional<CompactPiece> compact;
  std::optional<CleanedReading> reading;
  std::optional<bool> cleanReading;
  std::optional<CleanedReason> reason;
  std::optional<bool> headerWord;
  std::optional<TextWords> words;
  std::optional<TailFacts> tail;
  std::optional<bool> hasSpace;
};

// Defined here, where Entry is complete, because destroying the map's unique_ptrs needs the full
// type.
TextFacts::TextFacts() = default;
TextFacts::~TextFacts() = default;

// The key is address and length, not content: equal texts at two addresses get two entries. The
// reference survives a rehash, since the map holds only a pointer to the entry.
TextFacts::Entry& TextFacts::entry(std::string_view text) {
  std::unique_ptr<Entry>& e = entries_[{text.data(), text.size()}];
  if (!e) e = std::make_unique<Entry>();
  return *e;
}

// Each getter: short texts directly, long ones through their entry.
#define TARVO_FACT(field, compute)                         \
  if (text.size() <= kShortCellText) return compute(text); \
  Entry& e = entry(text);                                  \
  if (!e.field) e.field = compute(text);                   \
  return *e.field

TextFacts::CompactPiece TextFacts::Compact(std::string_view text) {
  TARVO_FACT(compact, compactPiece);
}

CleanedReading TextFacts::Reading(std::string_view text) {
  TARVO_FACT(reading, parseCleanReadingOrCombined);
}

bool TextFacts::CleanReading(std::string_view text) {
  auto ok = [](std::string_view t) { return parseCleanReading(t).has_value(); };
  TARVO_FACT(cleanReading, ok);
}

CleanedReason TextFacts::Reason(std::string_view text) { TARVO_FACT(reason, cleanReasonCode); }

bool TextFacts::HeaderWord(std::string_view text) { TARVO_FACT(headerWord, headerWordOf); }

TextWords TextFacts::Words(std::string_view text) { TARVO_FACT(words, wordsOf); }

TailFacts TextFacts::Tail(std::string_view text) { TARVO_FACT(tail, tailOf); }

bool TextFacts::HasSpace(std::string_view text) {
  // Looks for the plain space only, whereas Words also splits at tabs and Unicode white space.
  auto has = [](std::string_view t) { return t.find(' ') != std::string_view::npos; };
  TARVO_FACT(hasSpace, has);
}

#undef TARVO_FACT

}  // namespace tarvo
