// The workbook patterns, compiled once on first use and shared read-only.
#pragma once

#include <re2/re2.h>

namespace tarvo {

// A word, white space, then a three-digit service number (group 1 the word,
// group 2 the number).
const RE2& MeterTailPattern();
const RE2& ServicePattern();
const RE2& SequencePattern();
// Group 1 a month name, group 2 a year 20xx.
const RE2& MonthNamePattern();
// Group 1 a year 20xx, group 2 a two-digit month.
const RE2& YearMonthPattern();
// Group 1 year, group 2 month, group 3 day.
const RE2& DatePattern();
// Group 1 the reading, group 2 a keyword reason, group 3 a slash reason.
const RE2& CombinedCellPattern();
// Group 1 the one- or two-digit reason.
const RE2& ReasonPattern();
// Group 1 the digits before a lone trailing dot.
const RE2& TrailingDotPattern();

}  // namespace tarvo
