// CSV records as bytes: a strict reader that reports damaged records and
// carries on after them, and the writer's quoting rule. No file work here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Reads comma-separated records from a byte buffer that must outlive it.
// Records may have any number of fields; a field is quoted only when it
// starts with a double quote, and a quote is doubled inside it. A bare quote
// in an unquoted field, a quote inside a quoted field that is neither doubled
// nor followed by a comma or line end, an unclosed quote and an unterminated
// last line make the record damaged. After a damaged record reading resumes
// on the line after the one where that record began, so that records glued
// under a torn line survive; a damaged record that begins on a line the one
// before it covered is part of that one and is not reported again. Empty
// lines are skipped; a carriage return before a line feed belongs to the
// line end.
class CsvReader {
 public:
  enum class Outcome { kRecord, kDamaged, kEnd };

  explicit CsvReader(std::string_view data) : data_(data) {}

  // Reads the next record into fields (resized to its field count; their
  // buffers are reused). Fields are unspecified after kDamaged.
  Outcome Next(std::vector<std::string>* fields);

  // 1-based line on which the record last returned began.
  size_t RecordLine() const { return recordLine_; }
  // True when that line lies inside a damaged record reported before it:
  // the record may be a fragment of that one.
  bool InsideDamaged() const { return recordLine_ <= damagedThrough_; }

 private:
  // Parses one record from pos_; false when it is damaged.
  bool parseRecord(std::vector<std::string>* fields, size_t* count);

  std::string_view data_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t recordLine_ = 0;
  size_t damagedThrough_ = 0;  // last line covered by a damaged record
};

// True when the writer must put the field in double quotes: it holds a comma,
// a double quote, a carriage return or a line feed, begins with white space,
// or is exactly a backslash followed by a point.
bool CsvFieldNeedsQuotes(std::string_view field);

// Appends one field, quoted when needed, without a separator.
void AppendCsvField(std::string* out, std::string_view field);

// Appends fields separated by commas and ended by a single line feed.
void AppendCsvRecord(std::string* out, const std::vector<std::string_view>& fields);

}  // namespace tarvo
