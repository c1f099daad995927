#include "audit/csv.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Reads everything: each record as its fields joined by "|", a damaged one
// as "!" and its line.
std::vector<std::string> readAll(std::string_view data) {
  CsvReader reader(data);
  std::vector<std::string> fields, out;
  for (;;) {
    auto got = reader.Next(&fields);
    if (got == CsvReader::Outcome::kEnd) return out;
    if (got == CsvReader::Outcome::kDamaged) {
      out.push_back("!" + std::to_string(reader.RecordLine()));
      continue;
    }
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) joined += (i ? "|" : "") + fields[i];
    out.push_back("[" + joined + "]");
  }
}

struct ReadCase {
  const char* name;
  std::string data;
  std::vector<std::string> want;
};
const ReadCase kReadCases[] = {
    {"plain", "a,b,c\nd\n", {"[a|b|c]", "[d]"}},
    {"empty fields", ",,\n", {"[||]"}},
    {"quoted comma and quote", "\"a,b\",\"say \"\"hi\"\"\"\n", {"[a,b|say \"hi\"]"}},
    {"quoted line feed", "\"x\ny\",z\nnext\n", {"[x\ny|z]", "[next]"}},
    {"crlf line ends", "a,b\r\n\"c\r\nd\"\r\n", {"[a|b]", "[c\nd]"}},
    {"lone carriage return kept", "a\rb,c\n", {"[a\rb|c]"}},
    {"empty lines skipped", "\n\r\na\n\n", {"[a]"}},
    {"space before quote is not quoting", " \"\n", {"!1"}},
    {"bare quote", "a,b\"c,d\ne,f\n", {"!1", "[e|f]"}},
    {"stray quote in quoted field", "\"ab\"c,d\ne\n", {"!1", "[e]"}},
    {"two damaged lines", "a\"\nb\"\nc\n", {"!1", "!2", "[c]"}},
    {"unterminated last line", "a,b\nc,d", {"[a|b]", "!2"}},
    {"unterminated quoted last line", "a\n\"c\"", {"[a]", "!2"}},
    {"unclosed quote at end", "a\nb,\"c,d\n", {"[a]", "!2"}},
    // A torn line glued above later records: they are read again.
    {"torn line above records", "a,\"tor\nb,c\nd,\"e,f\"\n", {"!1", "[b|c]", "[d|e,f]"}},
    // The torn line's open quote covers the line below; not counted twice.
    {"torn multi-line record", "a,\"x\ny", {"!1"}},
    {"empty input", "", {}},
};

TEST(CsvReaderTest, RecordsAndDamage) {
  for (const ReadCase& c : kReadCases) {
    EXPECT_EQ(readAll(c.data), c.want) << c.name;
  }
}

// Every outcome with the line it began on and whether it lies inside a
// damaged record, from a reader over the whole data or, with pieceSize, from
// a CsvPieceReader fed pieces of that size.
std::vector<std::string> trace(std::string_view data, size_t pieceSize = 0,
                               size_t maxRecord = kMaxCsvRecord) {
  std::vector<std::string> fields, out;
  auto note = [&](CsvReader::Outcome got, size_t line, bool inside) {
    std::string s = got == CsvReader::Outcome::kDamaged ? "!" : "[";
    for (size_t i = 0; got == CsvReader::Outcome::kRecord && i < fields.size(); ++i) {
      s += (i ? "|" : "") + fields[i];
    }
    out.push_back(s + " line " + std::to_string(line) + (inside ? " inside" : ""));
  };
  if (pieceSize == 0) {
    CsvReader reader(data);
    for (auto got = reader.Next(&fields); got != CsvReader::Outcome::kEnd;
         got = reader.Next(&fields)) {
      note(got, reader.RecordLine(), reader.InsideDamaged());
    }
    return out;
  }
  CsvPieceReader reader(maxRecord);
  auto drain = [&] {
    for (;;) {
      auto got = reader.Next(&fields);
      if (got == CsvReader::Outcome::kEnd || got == CsvReader::Outcome::kMore) return got;
      note(got, reader.RecordLine(), reader.InsideDamaged());
    }
  };
  for (size_t at = 0; at < data.size(); at += pieceSize) {
    reader.Feed(data.substr(at, pieceSize));
    if (drain() != CsvReader::Outcome::kMore) out.push_back("early end");
  }
  reader.Finish();
  if (drain() != CsvReader::Outcome::kEnd) out.push_back("no end");
  return out;
}

// Pieces cut anywhere, inside a quoted field, between a carriage return and
// its line feed, between a doubled quote's halves, give what the whole data
// gives.
TEST(CsvPieceReaderTest, PiecesOfEverySizeReadAsTheWhole) {
  std::vector<ReadCase> cases(std::begin(kReadCases), std::end(kReadCases));
  cases.push_back({"crlf everywhere", "a,\"b\r\n\"\"c\"\r\n\r\n\"d\"\"\"\r\ne\r", {}});
  cases.push_back({"damage at a piece end", "ab\"cd\nx,\"y\"z\nlast\n", {}});
  for (const ReadCase& c : cases) {
    std::vector<std::string> whole = trace(c.data);
    for (size_t piece = 1; piece <= c.data.size() + 1; ++piece) {
      EXPECT_EQ(trace(c.data, piece), whole) << c.name << ", pieces of " << piece;
    }
  }
}

// A record still open past the bound is damaged where it stands; reading
// goes on with the line after the one it began on.
TEST(CsvPieceReaderTest, RecordPastTheBoundIsDamaged) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"open quote over many lines",
       "a\n\"0123\n4567\n89ab\ncdef\nghij\n",
       {"[a line 1", "! line 2 inside", "[4567 line 3 inside", "[89ab line 4", "[cdef line 5",
        "[ghij line 6"}},
      {"one long line",
       "a\n0123456789abcdefghij,k\nnext\n",
       {"[a line 1", "! line 2 inside", "[next line 3"}},
      {"within the bound", "a\n\"01\n2\"\n", {"[a line 1", "[01\n2 line 2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace(c.data, 3, 8), c.want) << c.name;
  }
}

TEST(CsvReaderTest, RecordLineCountsLinesInsideQuotes) {
  CsvReader reader("\"a\nb\"\n\nc\n");
  std::vector<std::string> f;
  ASSERT_EQ(reader.Next(&f), CsvReader::Outcome::kRecord);
  EXPECT_EQ(reader.RecordLine(), 1u);
  ASSERT_EQ(reader.Next(&f), CsvReader::Outcome::kRecord);
  EXPECT_EQ(reader.RecordLine(), 4u);
  EXPECT_EQ(reader.Next(&f), CsvReader::Outcome::kEnd);
}

TEST(CsvWriterTest, QuotingRule) {
  struct Case {
    std::string field, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"   ", "\"   \""},
      {"trail ", "trail "},
      {"in side", "in side"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"=1+2", "=1+2"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvField(&out, c.field);
    EXPECT_EQ(out, c.want) << "field " << c.field;
  }
  std::string rec;
  AppendCsvRecord(&rec, {"a", "", "b,c"});
  EXPECT_EQ(rec, "a,,\"b,c\"\n");
}

TEST(CsvWriterTest, WrittenRecordsReadBack) {
  std::vector<std::vector<std::string>> records = {
      {"x", "", " y", "a,b", "q\"q", "l1\nl2", "cr\r", "\\."},
      {""},
      {"\"", ",", "\n"},
  };
  std::string data;
  for (const auto& r : records) {
    AppendCsvRecord(&data, std::vector<std::string_view>(r.begin(), r.end()));
  }
  CsvReader reader(data);
  std::vector<std::string> f;
  // A record of one empty field is an empty line, which carries no record.
  ASSERT_EQ(reader.Next(&f), CsvReader::Outcome::kRecord);
  EXPECT_EQ(f, records[0]);
  ASSERT_EQ(reader.Next(&f), CsvReader::Outcome::kRecord);
  EXPECT_EQ(f, records[2]);
  EXPECT_EQ(reader.Next(&f), CsvReader::Outcome::kEnd);
}

}  // namespace
}  // namespace tarvo
