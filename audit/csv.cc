// CSV reading and writing over bytes in memory.
#include "audit/csv.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tarvo {

CsvReader::Outcome CsvReader::Next(std::vector<std::string>* fields) {
  for (;;) {
    if (skipLine_) {
      const char* nl =
          static_cast<const char*>(std::memchr(data_.data() + pos_, '\n', data_.size() - pos_));
      if (!nl) {
        pos_ = data_.size();
        return last_ ? Outcome::kEnd : Outcome::kMore;
      }
      pos_ = static_cast<size_t>(nl - data_.data()) + 1;
      skipLine_ = false;
    }
    if (pos_ >= data_.size()) return last_ ? Outcome::kEnd : Outcome::kMore;
    // Empty lines carry no record.
    if (data_[pos_] == '\n') {
      ++pos_;
      ++line_;
      continue;
    }
    if (data_[pos_] == '\r') {
      if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') {
        pos_ += 2;
        ++line_;
        continue;
      }
      if (pos_ + 1 == data_.size() && !atLast()) return Outcome::kMore;
    }
    size_t start = pos_;
    recordLine_ = line_;
    size_t count = 0;
    Parsed got = parseRecord(fields, &count);
    if (got == Parsed::kMore) {
      pos_ = start;
      line_ = recordLine_;
      return Outcome::kMore;
    }
    forceLast_ = false;
    if (got == Parsed::kRecord) {
      fields->resize(count);
      return Outcome::kRecord;
    }
    fields->resize(count);
    completeFields_ = count > 0 ? count - 1 : 0;
    // Resume on the line after the one where the damaged record began.
    size_t reached = line_;
    const char* nl =
        static_cast<const char*>(std::memchr(data_.data() + start, '\n', data_.size() - start));
    pos_ = nl ? static_cast<size_t>(nl - data_.data()) + 1 : data_.size();
    if (!nl && !last_) skipLine_ = true;
    line_ = recordLine_ + 1;
    bool inside = recordLine_ <= damagedThrough_;
    damagedThrough_ = std::max(damagedThrough_, reached);
    if (!inside) return Outcome::kDamaged;
  }
}

CsvReader::Parsed CsvReader::parseRecord(std::vector<std::string>* fields, size_t* count) {
  const char* d = data_.data();
  const size_t n = data_.size();
  // Running into the end of the bytes decides nothing while more may follow.
  const Parsed cut = atLast() ? Parsed::kDamaged : Parsed::kMore;
  size_t p = pos_;
  for (;;) {
    if (*count == fields->size()) fields->emplace_back();
    std::string& f = (*fields)[(*count)++];
    f.clear();
    if (p < n && d[p] == '"') {
      // Quoted field: runs to the next quote that is not doubled.
      ++p;
      for (;;) {
        const char* q = static_cast<const char*>(std::memchr(d + p, '"', n - p));
        if (!q) {  // unclosed quote: it covers every line to the end
          if (cut == Parsed::kMore) return cut;
          line_ += static_cast<size_t>(std::count(d + p, d + n, '\n'));
          return cut;
        }
        size_t qi = static_cast<size_t>(q - d);
        // Copy the run, folding CR LF line ends into LF.
        for (size_t i = p; i < qi; ++i) {
          if (d[i] == '\r' && i + 1 < qi && d[i + 1] == '\n') continue;
          if (d[i] == '\n') ++line_;
          f.push_back(d[i]);
        }
        p = qi + 1;
        if (p == n && cut == Parsed::kMore) return cut;  // a doubled quote may follow
        if (p < n && d[p] == '"') {
          f.push_back('"');
          ++p;
          continue;
        }
        break;
      }
      if (p >= n) return cut;  // unterminated last line
      if (d[p] == ',') {
        ++p;
        continue;
      }
      if (d[p] == '\n') {
        pos_ = p + 1;
        ++line_;
        return Parsed::kRecord;
      }
      if (d[p] == '\r' && p + 1 == n && cut == Parsed::kMore) return cut;
      if (d[p] == '\r' && p + 1 < n && d[p + 1] == '\n') {
        pos_ = p + 2;
        ++line_;
        return Parsed::kRecord;
      }
      return Parsed::kDamaged;  // stray quote inside a quoted field
    }
    // Unquoted field: runs to the next comma or line feed.
    size_t e = p;
    while (e < n && d[e] != ',' && d[e] != '\n') {
      if (d[e] == '"') return Parsed::kDamaged;  // bare quote
      ++e;
    }
    if (e >= n) {  // unterminated last line
      if (cut == Parsed::kDamaged) f.assign(d + p, e - p);
      return cut;
    }
    if (d[e] == ',') {
      f.assign(d + p, e - p);
      p = e + 1;
      continue;
    }
    size_t end = e;
    if (end > p && d[end - 1] == '\r') --end;
    f.assign(d + p, end - p);
    pos_ = e + 1;
    ++line_;
    return Parsed::kRecord;
  }
}

void CsvPieceReader::Feed(std::string_view piece) {
  buf_.erase(0, reader_.pos_);
  reader_.pos_ = 0;
  buf_.append(piece);
  reader_.data_ = buf_;
  reader_.last_ = false;
}

void CsvPieceReader::Finish() {
  reader_.data_ = buf_;
  reader_.last_ = true;
}

CsvReader::Outcome CsvPieceReader::Next(std::vector<std::string>* fields) {
  Outcome got = reader_.Next(fields);
  if (got == Outcome::kMore && buf_.size() - reader_.pos_ > maxRecord_) {
    reader_.forceLast_ = true;  // decided with what is there: damaged
    got = reader_.Next(fields);
  }
  return got;
}

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  std::string_view trimmed = TrimSpace(field);
  return trimmed.empty() || trimmed.data() != field.data();
}

void AppendCsvField(std::string* out, std::string_view field) {
  if (!CsvFieldNeedsQuotes(field)) {
    out->append(field);
    return;
  }
  out->push_back('"');
  for (char c : field) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

void AppendCsvRecord(std::string* out, const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendCsvField(out, fields[i]);
  }
  out->push_back('\n');
}

}  // namespace tarvo
