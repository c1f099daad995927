#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

TEST(DecodeJsonBounded, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string want;   // the value dumped again, when accepted
    std::string error;  // the start of the message, when refused
  } cases[] = {
      {R"({"a":1,"b":[true,null,"x"],"c":{"d":2.5}})",
       R"({"a":1,"b":[true,null,"x"],"c":{"d":2.5}})", ""},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})", ""},  // members keep their order
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", ""},
      {R"({"a":{"x":1},"a":[2]})", R"({"a":[2]})", ""},
      {" [1, [2, [3]]] ", "[1,[2,[3]]]", ""},
      {"\"text\"", "\"text\"", ""},
      {"{} garbage", "", "[json.exception.parse_error.101]"},
      {"{}{}", "", "[json.exception.parse_error.101]"},
      {std::string("{}\0garbage", 10), "", "json: invalid character NUL at offset 2"},
      {"", "", "[json.exception.parse_error.101]"},
      {"{\"a\":", "", "[json.exception.parse_error.101]"},
      {std::string(8, '[') + std::string(8, ']'), "[[[[[[[[]]]]]]]]", ""},
      {std::string(9, '[') + std::string(9, ']'), "", "json: nested deeper than 8 levels"},
      {"{\"a\":" + std::string(8, '[') + std::string(8, ']') + "}", "",
       "json: nested deeper than 8 levels"},
  };
  for (const auto& c : cases) {
    auto r = DecodeJsonBounded(c.text, 8);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_EQ(DumpJson(*r), c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << c.text << ": " << r.message();
    }
  }
}

// Deep nesting must fail cleanly instead of exhausting the stack.
TEST(DecodeJsonBounded, DeepNestingIsRefusedWithoutOverflow) {
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto r = DecodeJsonBounded(deep, 32);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "json: nested deeper than 32 levels");
}

// Many keys in one object: the members all arrive, in order, and the
// lookups see them.
TEST(DecodeJsonBounded, WideObject) {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"k5\":\"again\"}";
  auto r = DecodeJsonBounded(text, 32);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 200000u);
  EXPECT_EQ(r->begin().key(), "k0");
  EXPECT_EQ((*r)["k199999"], 199999);
  EXPECT_EQ((*r)["k5"], "again");
}

}  // namespace
}  // namespace tarvo
