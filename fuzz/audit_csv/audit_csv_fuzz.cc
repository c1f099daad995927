// Fuzzes the audit log reader: any bytes load without fault, and every record
// read is written and read again unchanged (but for CR LF inside a field).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_csv.h"
#include "audit/csv.h"

namespace {

// The reader folds CR LF into LF everywhere, so a written CR LF reads back
// as LF.
std::vector<std::string> folded(std::vector<std::string> fields) {
  for (std::string& f : fields) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == '\r' && i + 1 < f.size() && f[i + 1] == '\n') continue;
      out.push_back(f[i]);
    }
    f = out;
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tarvo::CsvReader reader(bytes);
  std::vector<std::string> fields;
  size_t lines = 1;
  for (char c : bytes) lines += c == '\n';
  size_t outcomes = 0;
  for (;;) {
    auto got = reader.Next(&fields);
    if (got == tarvo::CsvReader::Outcome::kEnd) break;
    if (++outcomes > lines) std::abort();  // every outcome starts on its own line
    if (got != tarvo::CsvReader::Outcome::kRecord) continue;
    if (fields.size() == 1 && fields[0].empty()) continue;  // written as an empty line
    std::string again;
    tarvo::AppendCsvRecord(&again, std::vector<std::string_view>(fields.begin(), fields.end()));
    tarvo::CsvReader back(again);
    std::vector<std::string> reread;
    if (back.Next(&reread) != tarvo::CsvReader::Outcome::kRecord || reread != folded(fields))
      std::abort();
    if (back.Next(&reread) != tarvo::CsvReader::Outcome::kEnd) std::abort();
  }
  int n = 0;
  tarvo::AuditCsvCounts counts = tarvo::ParseAuditCsv(bytes, "FUZZ", [&](tarvo::AuditEntry&& e) {
    if (e.MachineName.empty()) std::abort();
    ++n;
  });
  if (counts.loaded != n) std::abort();
  return 0;
}
