// CSV reading and writing over bytes in memory.
#include "audit/csv.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tarvo {

CsvReader::Outcome CsvReader::Next(std::vector<std::string>* fields) {
  for (;;) {
    if (pos_ >= data_.size()) return Outcome::kEnd;
    // Empty lines carry no record.
    if (data_[pos_] == '\n') {
      ++pos_;
      ++line_;
      continue;
    }
    if (data_[pos_] == '\r' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') {
      pos_ += 2;
      ++line_;
      continue;
    }
    size_t start = pos_;
    recordLine_ = line_;
    size_t count = 0;
    if (parseRecord(fields, &count)) {
      fields->resize(count);
      return Outcome::kRecord;
    }
    // Resume on the line after the one where the damaged record began.
    size_t reached = line_;
    const char* nl =
        static_cast<const char*>(std::memchr(data_.data() + start, '\n', data_.size() - start));
    pos_ = nl ? static_cast<size_t>(nl - data_.data()) + 1 : data_.size();
    line_ = recordLine_ + 1;
    bool inside = recordLine_ <= damagedThrough_;
    damagedThrough_ = std::max(damagedThrough_, reached);
    if (!inside) return Outcome::kDamaged;
  }
}

bool CsvReader::parseRecord(std::vector<std::string>* fields, size_t* count) {
  const char* d = data_.data();
  const size_t n = data_.size();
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
          line_ += static_cast<size_t>(std::count(d + p, d + n, '\n'));
          return false;
        }
        size_t qi = static_cast<size_t>(q - d);
        // Copy the run, folding CR LF line ends into LF.
        for (size_t i = p; i < qi; ++i) {
          if (d[i] == '\r' && i + 1 < qi && d[i + 1] == '\n') continue;
          if (d[i] == '\n') ++line_;
          f.push_back(d[i]);
        }
        p = qi + 1;
        if (p < n && d[p] == '"') {
          f.push_back('"');
          ++p;
          continue;
        }
        break;
      }
      if (p >= n) return false;  // unterminated last line
      if (d[p] == ',') {
        ++p;
        continue;
      }
      if (d[p] == '\n') {
        pos_ = p + 1;
        ++line_;
        return true;
      }
      if (d[p] == '\r' && p + 1 < n && d[p + 1] == '\n') {
        pos_ = p + 2;
        ++line_;
        return true;
      }
      return false;  // stray quote inside a quoted field
    }
    // Unquoted field: runs to the next comma or line feed.
    size_t e = p;
    while (e < n && d[e] != ',' && d[e] != '\n') {
      if (d[e] == '"') return false;  // bare quote
      ++e;
    }
    if (e >= n) return false;  // unterminated last line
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
    return true;
  }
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
