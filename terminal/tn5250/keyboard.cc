// Local keyboard handling and screen read-back.
#include "terminal/tn5250/keyboard.h"

#include <climits>

#include "records/key_tags.h"
#include "terminal/tn5250/codes.h"
#include "terminal/tn5250/ebcdic.h"

namespace tarvo {
namespace {

// Only these fields are stops for tab, home and field exit, and only these reach the snapshot.
bool eligible(const tn5250Field& f) { return !f.Bypass && f.Length > 0; }

// The first input field holding pos, table order.
tn5250Field* fieldAt(Tn5250Screen* s, int pos) {
  // Where fields overlap, the earlier table entry wins. An empty length matches no position, so a
  // field found here is also eligible.
  for (auto& f : s->fields) {
    if (!f.Bypass && pos >= f.StartPos && pos < f.StartPos + f.Length) return &f;
  }
  return nullptr;
}

int lastPos(const tn5250Field& f) { return f.StartPos + f.Length - 1; }

// Smallest eligible start after pos, else the smallest; -1 with no field.
int nextFieldStart(const Tn5250Screen& s, int pos) {
  int after = INT_MAX, first = INT_MAX;
  for (const auto& f : s.fields) {
    if (!eligible(f)) continue;
    if (f.StartPos > pos && f.StartPos < after) after = f.StartPos;
    if (f.StartPos < first) first = f.StartPos;
  }
  if (after != INT_MAX) return after;
  return first == INT_MAX ? -1 : first;
}

// Mirror of nextFieldStart. With the cursor past a field's start, that start is normally the
// nearest smaller one, so the first backtab goes to the beginning of the field and only the next
// one leaves it.
int prevFieldStart(const Tn5250Screen& s, int pos) {
  int before = -1, last = -1;
  for (const auto& f : s.fields) {
    if (!eligible(f)) continue;
    if (f.StartPos < pos && f.StartPos > before) before = f.StartPos;
    if (f.StartPos > last) last = f.StartPos;
  }
  return before >= 0 ? before : last;
}

uint8_t& cell(Tn5250Screen* s, int pos) {
  // The second modulo is for negative positions, since % keeps the sign in C++: with 1920 cells,
  // -1 becomes 1919 and 1920 becomes 0.
  return s->chars[((pos % kScreenSize) + kScreenSize) % kScreenSize];
}

// Closes the gap under the cursor by moving the rest of the field one cell left; the last cell
// becomes null. The cursor must lie in f and stays where it is.
void deleteAt(Tn5250Screen* s, tn5250Field* f) {
  for (int p = s->curPos; p < lastPos(*f); ++p) cell(s, p) = cell(s, p + 1);
  cell(s, lastPos(*f)) = 0;
  f->MDT = true;
}

// Clears from the cursor to the field's end, then right-adjusts what stands before the cursor if
// the field asks for it. With 42 typed in a zero-fill field of 7, n is 2: the digits go to offsets
// 5 and 6 and offsets 0 to 4 become zeros, giving 0000042.
void fieldExit(Tn5250Screen* s, tn5250Field* f) {
  for (int p = s->curPos; p <= lastPos(*f); ++p) cell(s, p) = 0;
  if (f->RightAdjust == kRightAdjustZeroFill || f->RightAdjust == kRightAdjustBlankFill) {
    const uint8_t fill = f->RightAdjust == kRightAdjustZeroFill ? kEbcdicZero : kEbcdicBlank;
    const int n = s->curPos - f->StartPos;
    // With the cursor at the field's start there is nothing to shift, so the field stays all null
    // instead of being filled.
    if (n > 0 && n < f->Length) {
      // Copies from the right end down, because source and target overlap once n is more than half
      // the length; going upward would overwrite cells not yet moved.
      for (int k = n - 1; k >= 0; --k) {
        cell(s, f->StartPos + f->Length - n + k) = cell(s, f->StartPos + k);
      }
      for (int k = 0; k < f->Length - n; ++k) cell(s, f->StartPos + k) = fill;
    }
  }
  f->MDT = true;
  // Searching from the field's last cell rather than from the cursor skips starts within the
  // field; after the last field it wraps to the first.
  int next = nextFieldStart(*s, lastPos(*f));
  if (next >= 0) s->curPos = next;
}

// The colour letters of the attributes (their low six bits) that have one.
constexpr struct {
  uint8_t attr;
  char letter;
} kColourLetters[] = {
    {0x22, 'w'}, {0x23, 'w'},                            // white
    {0x28, 'r'}, {0x29, 'r'}, {0x2A, 'r'}, {0x2B, 'r'},  // red
    {0x30, 'c'}, {0x31, 'c'},                            // turquoise
    {0x32, 'y'}, {0x33, 'y'},                            // yellow
    {0x38, 'p'}, {0x39, 'p'},                            // pink
    {0x3A, 'b'}, {0x3B, 'b'},                            // blue
};
constexpr uint8_t kAttrValueMask = 0x3F;
constexpr uint8_t kAttrReverse = 0x01;
constexpr uint8_t kAttrUnderline = 0x04;

// The tests stand in order of rank: non-display wins over everything, a colour beats reverse and
// underline, and reverse beats underline, so 0x23 gives w and 0x25 gives v.
char letterFor(uint8_t a) {
  if ((a & kAttrNonDisplayBits) == kAttrNonDisplayBits) return 'n';
  for (const auto& c : kColourLetters) {
    if ((a & kAttrValueMask) == c.attr) return c.letter;
  }
  if (a & kAttrReverse) return 'v';
  if (a & kAttrUnderline) return 'u';
  return 'g';
}

}  // namespace

std::optional<uint8_t> aidForTag(std::string_view tag) {
  std::optional<AttentionTag> key = ParseAttentionTag(tag);
  if (!key) return std::nullopt;
  switch (key->Key) {
    case AttentionKey::kEnter:
      return kAidEnter;
    case AttentionKey::kClear:
      return kAidClear;
    case AttentionKey::kRollUp:
      return kAidPageUp;
    case AttentionKey::kRollDown:
      return kAidPageDown;
    case AttentionKey::kFunction:
      break;
  }
  // The function keys lie in two separate runs of codes: F12 is 0x31 + 11 = 0x3C, F24 is 0xB1 + 11
  // = 0xBC.
  int n = key->Function;
  return static_cast<uint8_t>(n <= 12 ? kAidF1 + n - 1 : kAidF13 + n - 13);
}

void handleCharLocked(Tn5250Screen* s, char c) {
  if (s->keyboardLocked || s->inError) return;
  tn5250Field* f = fieldAt(s, s->curPos);
  if (f == nullptr) return;
  // Folding comes before translation because the range test is on ASCII letters.
  if (f->MonoCase && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  cell(s, s->curPos) = AsciiToEbcdic(static_cast<uint8_t>(c));
  f->MDT = true;
  // A field may claim more positions than the screen has; the cursor never
  // leaves the screen.
  if (s->curPos + 1 <= lastPos(*f) && s->curPos + 1 < kScreenSize) {
    ++s->curPos;
    return;
  }
  // Reached when the field is full or the screen ends. If no start lies further on, the search
  // wraps, and a lone field gets its own start back.
  int next = nextFieldStart(*s, s->curPos);
  if (next >= 0) s->curPos = next;
}

void handleLocalKeyTagLocked(Tn5250Screen* s, std::string_view tag) {
  if (tag == "[up]") {
    if (s->curPos >= kScreenCols) s->curPos -= kScreenCols;
  } else if (tag == "[down]") {
    if (s->curPos < kScreenSize - kScreenCols) s->curPos += kScreenCols;
  } else if (tag == "[left]") {
    if (s->curPos > 0) s->curPos -= 1;
  } else if (tag == "[right]") {
    if (s->curPos < 1919) s->curPos += 1;
  } else if (tag == "[tab]") {
    int next = nextFieldStart(*s, s->curPos);
    if (next >= 0) s->curPos = next;
  } else if (tag == "[backtab]") {
    int prev = prevFieldStart(*s, s->curPos);
    if (prev >= 0) s->curPos = prev;
  } else if (tag == "[home]") {
    // No start exceeds INT_MAX, so the search falls back to the smallest start.
    s->curPos = nextFieldStart(*s, INT_MAX);
  } else if (tag == "[erinp]") {
    for (auto& f : s->fields) {
      if (f.Bypass) continue;
      for (int k = 0; k < std::min(f.Length, kScreenSize); ++k) cell(s, f.StartPos + k) = 0;
      f.MDT = true;
    }
  } else if (tag == "[reset]") {
    s->keyboardLocked = false;
    s->inError = false;
  } else if (tag == "[delete]") {
    if (tn5250Field* f = fieldAt(s, s->curPos)) deleteAt(s, f);
  } else if (tag == "[backspace]") {
    tn5250Field* f = fieldAt(s, s->curPos);
    if (f != nullptr && s->curPos > f->StartPos) {
      // Steps first, since deleteAt removes the cell under the cursor.
      --s->curPos;
      deleteAt(s, f);
    }
  } else if (tag == "[eraseeof]") {
    if (tn5250Field* f = fieldAt(s, s->curPos)) {
      for (int p = s->curPos; p <= lastPos(*f); ++p) cell(s, p) = 0;
      f->MDT = true;
    }
  } else if (tag == "[fldext]" || tag == "[field+]") {
    if (tn5250Field* f = fieldAt(s, s->curPos)) fieldExit(s, f);
  }
}

void fillSnapshotLocked(const Tn5250Screen& s, ScreenSnapshot* out) {
  std::string text(kScreenSize, ' ');
  std::string letters(kScreenSize, 'g');
  uint8_t attr = kAttrNormal;
  for (int p = 0; p < kScreenSize; ++p) {
    if (s.chars[p] != 0) text[p] = static_cast<char>(EbcdicToAscii(s.chars[p]));
    // A zero byte means no attribute here, so the last one stays in force, also across row ends.
    if (s.attrs[p] != 0) attr = s.attrs[p];
    letters[p] = letterFor(attr);
  }
  out->Fields.clear();
  for (const auto& f : s.fields) {
    if (!eligible(f)) continue;
    std::string collected;
    for (int k = 0; k < std::min(f.Length, kScreenSize); ++k) {
      const int p = (f.StartPos + k) % kScreenSize;
      if (f.NonDisplay) {
        // Masking changes text itself, so it must come before Lines and Raw are taken from it.
        // Nulls stay blank.
        text[p] = s.chars[p] != 0 ? '*' : ' ';
        letters[p] = 'n';
      } else {
        collected.push_back(text[p]);
        letters[p] = 'u';
      }
    }
    ScreenField sf;
    const int start = f.StartPos < 0 ? 0 : f.StartPos % kScreenSize;
    sf.Row = start / kScreenCols + 1;
    sf.Col = start % kScreenCols + 1;
    sf.Len = f.Length;
    if (!f.NonDisplay) {
      size_t b = collected.find_first_not_of(" \t\r\n");
      size_t e = collected.find_last_not_of(" \t\r\n");
      // A field of blanks finds nothing; the test keeps npos out of substr.
      sf.Text = b == std::string::npos ? "" : collected.substr(b, e - b + 1);
    }
    sf.NonDisplay = f.NonDisplay;
    out->Fields.push_back(std::move(sf));
  }
  const int cur = s.curPos < 0 ? 0 : s.curPos % kScreenSize;
  out->CursorRow = cur / kScreenCols + 1;
  out->CursorCol = cur % kScreenCols + 1;
  for (int r = 0; r < kScreenRows; ++r) {
    // Rows have to be cut before text is moved into Raw below.
    out->Lines[r] = text.substr(r * kScreenCols, kScreenCols);
    out->CellAttrs[r] = letters.substr(r * kScreenCols, kScreenCols);
  }
  out->Raw = std::move(text);
  out->KeyboardLocked = s.keyboardLocked;
  out->InError = s.inError;
}

}  // namespace tarvo
