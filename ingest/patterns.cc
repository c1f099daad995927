// The workbook patterns, compiled once on first use and shared read-only.
#include "ingest/patterns.h"

namespace tarvo {
namespace {

// Patterns are fixed texts; a failure to compile is a programming error.
const RE2& compile(const char* text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // The object is not deleted, so the reference each getter keeps in its static stays valid even
  // for code that runs while the process exits.
  auto* re = new RE2(text, opts);  // lives for the whole process
  return *re;
}

}  // namespace

// The anchors make even a partial match cover the whole text. "AB-12 0123" gives "AB-12" and
// "0123", while "AB 12 0123" fails because the word may hold no space.
const RE2& MeterTailPattern() {
  static const RE2& re = compile(R"(^([A-Za-z0-9\-/]+)\s+(0?\d{3})$)");
  return re;
}

const RE2& ServicePattern() {
  static const RE2& re = compile(R"(^0?\d{3}$)");
  return re;
}

const RE2& SequencePattern() {
  static const RE2& re = compile(R"(^\d{1,5}$)");
  return re;
}

const RE2& MonthNamePattern() {
  static const RE2& re =
      compile(R"((?i)(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|)"
              R"(aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?))"
              R"([_\-\s\.]*(20\d{2}))");
  return re;
}

// The word boundaries keep six digits from being cut out of a longer run: "202401" gives 2024 and
// 01, "20240115" does not match.
const RE2& YearMonthPattern() {
  static const RE2& re = compile(R"(\b(20\d{2})(0[1-9]|1[0-2])\b)");
  return re;
}

const RE2& DatePattern() {
  static const RE2& re = compile(R"((20\d{2})[/\-](0?[1-9]|1[0-2])[/\-](0?[1-9]|[12]\d|3[01]))");
  return re;
}

// The two reason groups are alternatives, so one of them is unset after a match: "1,234 code 5"
// fills group 2, "1,234/5" fills group 3. A bare "1234 56" has neither keyword nor slash and
// fails.
const RE2& CombinedCellPattern() {
  static const RE2& re = compile(
      R"((?i)^\s*(\d[\d,\s]*(?:\.\d+)?)\s*(?:[/\-,\s]+(?:code|cd|rsn|reason|c|r)\s*[:=\-]?\s*)"
      R"((\d{1,2})|[/]\s*(\d{1,2}))\s*$)");
  return re;
}

// Free text may follow the number only after a hyphen, en dash or slash: "Code: 07 - estimated"
// gives "07", and "5.0" gives "5".
const RE2& ReasonPattern() {
  static const RE2& re = compile(
      "(?i)^['\"]?(?:code|cd|rsn|reason|c|r)?\\s*[:=\\-]?\\s*(\\d{1,2})(?:\\.0+)?"
      "(?:\\s*[-\xE2\x80\x93/]\\s*.*)?['\"]?$");
  return re;
}

const RE2& TrailingDotPattern() {
  static const RE2& re = compile(R"(^(\d+)\.$)");
  return re;
}

}  // namespace tarvo
