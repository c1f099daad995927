/*
 * Runs the line reader over small texts with a bound of 8 bytes, cutting each text into pieces of
 * every size from one byte to more than the whole. The lines must be the same wherever the cuts
 * fall. One test covers reading that ends at a long line, the other reading that skips long lines
 * and counts them.
 */
#include "audit/line_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo {
namespace {

TEST(LineReaderTest, LinesFromPiecesOfEverySize) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> want;
    bool fed = true;  // what the last Feed returned
  };
  const Case cases[] = {
      {"plain", "ab\ncd\n", {"ab", "cd"}},
      {"last line without a line feed", "ab\ncd", {"ab", "cd"}},
      {"crlf", "ab\r\ncd\r\n", {"ab", "cd"}},
      {"lone carriage return kept inside", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\nab\n", {"", "", "ab"}},
      {"line at the bound", "12345678\nx\n", {"12345678", "x"}},
      {"line past the bound ends the file", "ab\n123456789\nx\n", {"ab"}, false},
      {"last line past the bound", "ab\n123456789", {"ab"}, false},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    for (size_t piece = 1; piece <= c.data.size() + 1; ++piece) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      std::vector<std::string> got;
      LineReader reader(8, [&](std::string_view line) { got.emplace_back(line); });
      // Starts true for the empty text, for which Feed is never called.
      bool fed = true;
      // Feeding goes on after a false return, so the final value also shows that the reader stays
      // ended.
      for (size_t at = 0; at < c.data.size(); at += piece) {
        fed = reader.Feed(std::string_view(c.data).substr(at, piece));
      }
      reader.Finish();
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(fed, c.fed);
    }
  }
}

TEST(LineReaderTest, LongLinesSkippedWhenAsked) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> want;
    // Calls of onLong: one per long line, however many pieces it spans.
    int skipped;
  };
  const Case cases[] = {
      {"long line between", "ab\n123456789\nx\n", {"ab", "x"}, 1},
      {"two long lines", "123456789\n1234567890123\ncd\n", {"cd"}, 2},
      {"long last line without a line feed", "ab\n123456789", {"ab"}, 1},
      {"line at the bound", "12345678\n", {"12345678"}, 0},
  };
  for (const Case& c : cases) {
    for (size_t piece = 1; piece <= c.data.size() + 1; ++piece) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      std::vector<std::string> got;
      int skipped = 0;
      LineReader reader(
          8, [&](std::string_view line) { got.emplace_back(line); }, [&] { ++skipped; });
      // In pieces of 4, the first case arrives as "ab\n1", "2345", "6789" and "\nx\n". The third
      // piece would make 5 + 4 = 9 bytes, so the line is reported and dropped; the fourth ends the
      // skipping and delivers "x".
      for (size_t at = 0; at < c.data.size(); at += piece) {
        EXPECT_TRUE(reader.Feed(std::string_view(c.data).substr(at, piece)));
      }
      reader.Finish();
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(skipped, c.skipped);
    }
  }
}

}  // namespace
}  // namespace tarvo
