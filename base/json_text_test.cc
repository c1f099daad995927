#include "base/json_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/json.h"

namespace tarvo {
namespace {

std::string dumped(const std::string& s) { return DumpJson(Json(s)); }

std::string written(std::string_view s) {
  JsonText t;
  t.String(s);
  return t.Take();
}

// Every byte that needs care, alone and inside words of plain text at every
// position of the eight-byte scan, comes out as DumpJson writes it.
TEST(JsonTextTest, StringsAsDumpJsonWritesThem) {
  const std::string specials[] = {
      std::string(1, '\0'),
      "\x01",
      "\x1f",
      "\x7f",
      "\"",
      "\\",
      "\b",
      "\t",
      "\n",
      "\f",
      "\r",
      " ",  // the lowest plain byte
      "\xC3\xA9",
      "\xE2\x80\x94",
      "\xF0\x9F\x98\x80",  // two, three and four bytes
      "\xFF",
      "\x80",
      "\xC3",
      "\xE2\x80",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "\xF4\x90\x80\x80",
  };
  for (const std::string& special : specials) {
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string s(len, 'a');
        s.insert(at, special);
        SCOPED_TRACE(testing::PrintToString(s));
        std::string want = dumped(s);
        ASSERT_EQ(written(s), want);
        std::string appended = "x";
        AppendJsonString(&appended, s);
        ASSERT_EQ(appended, "x" + want);
      }
    }
  }
  EXPECT_EQ(written(""), "\"\"");
  for (size_t len = 0; len <= 20; ++len) {
    std::string s(len, '~');
    EXPECT_EQ(written(s), dumped(s)) << len;
  }
}

TEST(JsonTextTest, NumbersAndLiterals) {
  JsonText t(1);  // too small: every piece grows it
  const int64_t ints[] = {0, 7, -1, 1234567890, INT_MIN, INT64_MAX, INT64_MIN};
  Json want = Json::array();
  t.Char('[');
  for (int64_t v : ints) {
    t.Int(v);
    t.Char(',');
    want.push_back(v);
  }
  t.Bool(true);
  t.Char(',');
  t.Bool(false);
  t.Char(',');
  t.Char('{');
  t.Key("a", true);
  t.Int(1);
  t.Key("bc", false);
  t.String("d");
  t.Char('}');
  t.Char(']');
  want.push_back(true);
  want.push_back(false);
  want.push_back(Json{{"a", 1}, {"bc", "d"}});
  EXPECT_EQ(t.View(), DumpJson(want));
}

// An object written member by member, growing many times on the way, is
// the tree's text; the text taken leaves room for the reply's new line.
TEST(JsonTextTest, LongObjectAcrossGrowth) {
  JsonText t;
  Json want = Json::object();
  t.Char('{');
  for (int i = 0; i < 5000; ++i) {
    std::string key = "k" + std::to_string(i);
    std::string value = i % 3 ? "v\"" + key : "value " + key;
    if (i > 0) t.Char(',');
    t.String(key);
    t.Char(':');
    t.String(value);
    want[key] = value;
  }
  t.Char('}');
  std::string text = t.Take();
  EXPECT_EQ(text, DumpJson(want));
  EXPECT_GT(text.capacity(), text.size());
  EXPECT_EQ(t.size(), 0u);

  JsonText more(std::string("[1"));
  more.Char(',');
  more.Int(2);
  more.Char(']');
  EXPECT_EQ(more.Take(), "[1,2]");
}

}  // namespace
}  // namespace tarvo
