// Keyable values and the room of a screen's input fields.
#include "automation/keyable.h"

#include <cctype>

#include "base/format.h"

namespace tarvo {

Status CheckReasonKeyable(std::string_view reason) {
  bool digits = !reason.empty() && reason.size() <= 2;
  // The flag starts from the length check and the loop can only clear it, so "07" stays true and
  // "1a" falls at the letter.
  for (char c : reason) digits = digits && c >= '0' && c <= '9';
  if (reason.empty() || digits) return Status::OK();
  return Errorf("%q is not a reason code (one or two digits)", reason);
}

Status CheckReadingKeyable(std::string_view reading) {
  if (reading.size() <= static_cast<size_t>(kNewReadingFieldLen)) return Status::OK();
  return Errorf("%q does not fit the New reading field (%d characters)", reading,
                kNewReadingFieldLen);
}

std::optional<int> FieldRoomAt(const ScreenSnapshot& snap, int row, int col) {
  for (const ScreenField& f : snap.Fields) {
    // The field covers columns Col to Col + Len - 1, and the room counts col itself: a field at 20
    // of length 9 gives 8 from column 21 and no match at 29.
    if (f.Row == row && col >= f.Col && col < f.Col + f.Len) return f.Col + f.Len - col;
  }
  return std::nullopt;
}

std::optional<LabelledKey> FindLabelledKey(const ScreenSnapshot& snap, std::string_view word) {
  for (size_t r = 19; r < snap.Lines.size() && r < 24; ++r) {
    const std::string& line = snap.Lines[r];
    // Each "F<digits>=" followed by the word, in any case.
    for (size_t at = 0; (at = line.find('=', at)) != std::string::npos; ++at) {
      size_t digits = at;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
      // Needs one or two digits with a character before them; the digits == 0 test also keeps the
      // index digits - 1 below in range.
      if (digits == at || at - digits > 2 || digits == 0) continue;
      if (std::toupper(static_cast<unsigned char>(line[digits - 1])) != 'F') continue;
      // A letter or digit ahead of the F makes it the tail of a longer word, as in "REF12=Cancel".
      if (digits >= 2 && std::isalnum(static_cast<unsigned char>(line[digits - 2]))) continue;
      std::string_view rest = std::string_view(line).substr(at + 1);
      if (rest.size() < word.size()) continue;
      bool same = true;
      for (size_t i = 0; i < word.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(rest[i])) ==
               std::tolower(static_cast<unsigned char>(word[i]));
      }
      if (!same) continue;
      std::string number = line.substr(digits, at - digits);
      // The label keeps the screen's own case and ends with the matched word: for "F12=Cancel" at
      // index 0, digits is 1 and at is 3, giving 10 characters from 0.
      return LabelledKey{line.substr(digits - 1, at + 1 + word.size() - (digits - 1)),
                         "[pf" + number + "]"};
    }
  }
  return std::nullopt;
}

}  // namespace tarvo
