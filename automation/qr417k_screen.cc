// Recognition of the billing session's screens: one pass over the 24 lines,
// one over the field list.
#include "automation/qr417k_screen.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "ingest/service_code.h"

namespace tarvo {
namespace {

// The label expressions, compiled once and only read afterwards.
struct LabelPatterns {
  RE2 service{R"((?i)Service\s+type\.+\s*(\d{3,4}))"};
  RE2 meter{R"((?i)Meter\s+number\.+\s*([A-Za-z0-9\-/]+))"};
  RE2 meterType{R"((?i)Meter\s+type\.+\s*([A-Za-z0-9]+))"};
  RE2 month{R"((?i)Month\.+\s*(\d{6}))"};
};

const LabelPatterns& labelPatterns() {
  static const LabelPatterns* p = new LabelPatterns();  // lives for the whole process
  return *p;
}

// Compiles the expressions while the program starts, before any request.
[[maybe_unused]] const LabelPatterns& gCompiledAtStart = labelPatterns();

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Group 1 of the first match of re in text, or nullopt.
std::optional<std::string> group1(const RE2& re, std::string_view text) {
  std::string g;
  if (!RE2::PartialMatch(text, re, &g)) return std::nullopt;
  return g;
}

bool isBlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first blank-separated word of s; empty when s holds none.
std::string_view firstWord(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && isBlankChar(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !isBlankChar(s[e])) ++e;
  return s.substr(b, e - b);
}

// A character of the screen; positions beyond a short line read as blanks.
char cellAt(const std::string& line, int index0) {
  if (index0 < 0 || static_cast<size_t>(index0) >= line.size()) return ' ';
  return line[static_cast<size_t>(index0)];
}

// Some drivers report a field at its attribute position: a non-blank just
// before the field and a blank first character move the start one column on.
int adjustedFieldCol(const ScreenField& f, const std::array<std::string, kScreenRows>& lines) {
  if (f.Row < 1 || f.Row > kScreenRows || f.Col < 2 || f.Col > kScreenCols - 1) return f.Col;
  const std::string& line = lines[static_cast<size_t>(f.Row - 1)];
  if (cellAt(line, f.Col - 2) != ' ' && cellAt(line, f.Col - 1) == ' ') return f.Col + 1;
  return f.Col;
}

}  // namespace

int findInputStartAfterLabel(std::string_view line, std::string_view label) {
  std::string low = AsciiLower(line);
  size_t at = low.find(AsciiLower(label));
  if (at == std::string::npos) return 0;
  size_t p = at + label.size();
  while (p < line.size() && line[p] == '.') ++p;
  return static_cast<int>(p) + 2;
}

QR417KCoords refineCoordsFromFields(const QR417KCoords& coords,
                                    const std::vector<ScreenField>& fields,
                                    const std::array<std::string, kScreenRows>& lines,
                                    bool lookupFound) {
  QR417KCoords out = coords;
  if (lookupFound) {
    // The prompt's service, meter and month fields, in list order.
    const ScreenField* onRow[3] = {nullptr, nullptr, nullptr};
    size_t n = 0;
    for (const ScreenField& f : fields) {
      if (f.Row != coords.LookupSvcRow) continue;
      onRow[n++] = &f;
      if (n == 3) break;
    }
    if (n >= 2) {
      out.LookupSvcCol = adjustedFieldCol(*onRow[0], lines);
      out.LookupMeterCol = adjustedFieldCol(*onRow[1], lines);
    }
    if (n == 3) out.LookupMonthCol = adjustedFieldCol(*onRow[2], lines);
    return out;
  }
  int onNRRow = 0;
  for (const ScreenField& f : fields) {
    if (f.Row == coords.EditMTypeRow && f.Col >= 15 && f.Col <= 30) {
      out.EditMTypeCol = adjustedFieldCol(f, lines);
    }
    if (f.Row == coords.EditNRRow) {
      ++onNRRow;
      if (onNRRow == 1) {
        out.EditNRCol = adjustedFieldCol(f, lines);
      } else if (onNRRow == 2) {
        out.EditReasonCol = adjustedFieldCol(f, lines);
        if (f.Len > 0) out.EditReasonLen = f.Len;
      }
    }
  }
  return out;
}

QR417KScreen ParseQR417KScreen(const ScreenSnapshot& snap) {
  const LabelPatterns& re = labelPatterns();
  QR417KScreen s;
  s.State = kStateDisconnected;
  if (!snap.Connected) return s;
  if (snap.WaitingForHost) {
    s.State = kStateWaitingForHost;
    return s;
  }
  QR417KCoords& c = s.Coords;

  const auto& lines = snap.Lines;
  s.ScreenTitle = TrimSpaceCopy(lines[0]);
  if (s.ScreenTitle.empty()) s.ScreenTitle = TrimSpaceCopy(lines[1]);

  std::string top = AsciiUpper(lines[0] + " " + lines[1]);
  s.IsQR417K = contains(top, "QR417K") || contains(top, "CORRECT UNPROCESSED READINGS");

  // Whole-screen words: none of them holds a line break, so a match in the
  // joined text is a match within one line.
  bool sawSignOn = false, sawUser = false, sawPassword = false, sawMessages = false;
  // Sign-on positions from the dotted labels, used when the field list is short.
  int userRow = 0, userCol = 0, passRow = 0, passCol = 0;

  for (int r = 1; r <= kScreenRows; ++r) {
    const std::string& text = lines[static_cast<size_t>(r - 1)];
    const std::string low = AsciiLower(text);

    sawSignOn = sawSignOn || contains(low, "sign on");
    sawUser = sawUser || contains(low, "user");
    sawPassword = sawPassword || contains(low, "password");
    sawMessages = sawMessages || contains(low, "display program messages");
    bool dotted = contains(text, ".");
    if (userRow == 0 && dotted && contains(low, "user")) {
      if (int col = findInputStartAfterLabel(text, "user"); col > 0) userRow = r, userCol = col;
    }
    if (passRow == 0 && dotted && contains(low, "password")) {
      if (int col = findInputStartAfterLabel(text, "password"); col > 0) passRow = r, passCol = col;
    }

    if (contains(low, "data updated")) {
      s.HasDataUpdated = true;
      s.StatusMessage = TrimSpaceCopy(text);
    }

    if (r >= 2 && r <= 8) {
      if (s.DisplayedService.empty()) {
        if (auto g = group1(re.service, text)) s.DisplayedService = padServiceCode(*g);
      }
      if (s.DisplayedMeter.empty()) {
        if (auto g = group1(re.meter, text)) s.DisplayedMeter = TrimSpaceCopy(*g);
      }
    }

    if (contains(low, "new reading")) {
      c.EditNRRow = r;
      if (int col = findInputStartAfterLabel(text, "new reading"); col > 0) c.EditNRCol = col;
      size_t from = c.EditNRCol >= 1 ? static_cast<size_t>(c.EditNRCol - 1) : 0;
      std::string_view tail = std::string_view(text).substr(std::min(from, text.size()));
      size_t cut = AsciiLower(tail).find("reason");
      if (cut != std::string::npos && cut > 0) tail = tail.substr(0, cut);
      s.DisplayedNewRead = TrimSpaceCopy(tail);
    }

    if (r >= 15 && r <= 20 && contains(low, "reason")) {
      c.EditReasonRow = r;
      if (int col = findInputStartAfterLabel(text, "reason"); col > 0) c.EditReasonCol = col;
      if (c.EditReasonCol >= 1 && static_cast<size_t>(c.EditReasonCol - 1) < text.size()) {
        std::string_view word =
            firstWord(std::string_view(text).substr(static_cast<size_t>(c.EditReasonCol - 1)));
        if (!word.empty()) s.DisplayedReason = std::string(word);
      }
    }

    if (r >= 16 && r <= 20 && contains(low, "meter type")) {
      c.EditMTypeRow = r;
      if (int col = findInputStartAfterLabel(text, "meter type"); col > 0) c.EditMTypeCol = col;
      if (auto g = group1(re.meterType, text)) s.DisplayedMeterType = TrimSpaceCopy(*g);
    }

    if (r >= 20 && r <= 23) {
      if (contains(low, "service type") && contains(low, "meter number")) {
        s.IsLookupReady = true;
        c.LookupSvcRow = c.LookupMeterRow = c.LookupMonthRow = r;
        if (int col = findInputStartAfterLabel(text, "service type"); col > 0) c.LookupSvcCol = col;
        if (int col = findInputStartAfterLabel(text, "meter number"); col > 0) {
          c.LookupMeterCol = col;
        }
        if (int col = findInputStartAfterLabel(text, "month"); col > 0) c.LookupMonthCol = col;
        if (auto g = group1(re.month, text)) s.DisplayedMonth = *g;
      }
      if (contains(low, "f7=")) s.IsEditMode = true;
    }

    if ((r == 23 || r == 24) && s.StatusMessage.empty()) {
      std::string t = TrimSpaceCopy(text);
      std::string tl = AsciiLower(t);
      if (!t.empty() && !StartsWith(tl, "f7=") && !StartsWith(tl, "f3=")) s.StatusMessage = t;
    }
  }

  if (!s.IsQR417K) {
    if (sawSignOn && sawUser && sawPassword) {
      s.IsSignOn = true;
    } else if (sawMessages) {
      s.IsProgramMessages = true;
    }
  }

  if (s.IsSignOn) {
    if (snap.Fields.size() >= 2) {
      c.SignOnUserRow = snap.Fields[0].Row;
      c.SignOnUserCol = snap.Fields[0].Col;
      c.SignOnPassRow = snap.Fields[1].Row;
      c.SignOnPassCol = snap.Fields[1].Col;
      for (const ScreenField& f : snap.Fields) {
        if (!f.NonDisplay) continue;
        c.SignOnPassRow = f.Row;
        c.SignOnPassCol = f.Col;
        break;
      }
    } else {
      c.SignOnUserRow = userRow, c.SignOnUserCol = userCol;
      c.SignOnPassRow = passRow, c.SignOnPassCol = passCol;
    }
    if (c.SignOnUserRow == 0) c.SignOnUserRow = 6, c.SignOnUserCol = 53;
    if (c.SignOnPassRow == 0) c.SignOnPassRow = 7, c.SignOnPassCol = 53;
  }

  if (s.IsQR417K && !snap.Fields.empty()) {
    c = refineCoordsFromFields(c, snap.Fields, lines, s.IsLookupReady);
  }

  if (s.IsQR417K) {
    if (s.HasDataUpdated) {
      s.State = kStateDataUpdated;
    } else if (s.IsLookupReady) {
      s.State = kStateLookupReady;
    } else if (s.IsEditMode) {
      s.State = kStateEditMode;
    } else {
      s.State = kStateUnknown;
    }
  } else if (s.IsSignOn) {
    s.State = kStateSignOn;
  } else if (s.IsProgramMessages) {
    s.State = kStateProgramMessages;
  } else {
    s.State = kStateMainMenu;
  }
  return s;
}

}  // namespace tarvo
