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
  // kMore only from a CsvPieceReader: the record needs bytes not fed yet.
  enum class Outcome { kRecord, kDamaged, kEnd, kMore };

  explicit CsvReader(std::string_view data) : data_(data) {}

  // Reads the next record into fields (resized to its field count; their
  // buffers are reused). After kDamaged the first CompleteFields() fields are
  // the whole fields read before the damage, and the one after them holds
  // what was read of the field the damage was found in (empty inside an
  // unclosed quote).
  Outcome Next(std::vector<std::string>* fields);
  size_t CompleteFields() const { return completeFields_; }

  // 1-based line on which the record last returned began.
  size_t RecordLine() const { return recordLine_; }
  // True when that line lies inside a damaged record reported before it:
  // the record may be a fragment of that one.
  bool InsideDamaged() const { return recordLine_ <= damagedThrough_; }

 private:
  friend class CsvPieceReader;
  enum class Parsed { kRecord, kDamaged, kMore };

  // Parses one record from pos_.
  Parsed parseRecord(std::vector<std::string>* fields, size_t* count);
  // True when the end of data_ is where the bytes end.
  bool atLast() const { return last_ || forceLast_; }

  std::string_view data_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t recordLine_ = 0;
  size_t damagedThrough_ = 0;  // last line covered by a damaged record
  size_t completeFields_ = 0;  // of the damaged record last returned
  bool last_ = true;           // false while more pieces may follow data_
  bool forceLast_ = false;     // the record at pos_ ends where data_ does
  bool skipLine_ = false;      // the rest of a damaged record's first line is still to come
};

// Longest record a CsvPieceReader waits for: one still open after this many
// bytes is damaged where it stands. Far above any record the audit log's
// writer produces.
inline constexpr size_t kMaxCsvRecord = 4 << 20;

// CsvReader over bytes that arrive in pieces, with the same records,
// outcomes and damage rules as one CsvReader over all the bytes (up to the
// record bound). Holds the bytes of one piece plus the record in progress.
class CsvPieceReader {
 public:
  using Outcome = CsvReader::Outcome;

  explicit CsvPieceReader(size_t maxRecord = kMaxCsvRecord) : maxRecord_(maxRecord) {
    reader_.last_ = false;
  }

  // Adds the next bytes; the records read so far are left behind.
  void Feed(std::string_view piece);
  // No more bytes: the end of what was fed is the end of the data.
  void Finish();
  // As CsvReader::Next; kMore once the bytes fed so far are used up (only
  // before Finish).
  Outcome Next(std::vector<std::string>* fields);

  size_t RecordLine() const { return reader_.RecordLine(); }
  bool InsideDamaged() const { return reader_.InsideDamaged(); }
  size_t CompleteFields() const { return reader_.CompleteFields(); }

 private:
  const size_t maxRecord_;
  std::string buf_;
  CsvReader reader_{std::string_view()};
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
