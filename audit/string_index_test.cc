#include "audit/string_index.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace tarvo {
namespace {

TEST(StringIndexTest, InsertFindAssignAcrossGrowth) {
  std::deque<std::string> keys;
  StringIndex<std::string> index;
  EXPECT_EQ(index.Find("absent"), nullptr);
  for (int i = 0; i < 1000; ++i) {
    const std::string* k = &keys.emplace_back("key-" + std::to_string(i));
    ASSERT_TRUE(index.Insert(*k, k)) << i;
  }
  EXPECT_EQ(index.size(), 1000u);
  for (const std::string& k : keys) {
    ASSERT_EQ(index.Find(k), &k) << k;
  }
  EXPECT_EQ(index.Find("key-1000"), nullptr);
  EXPECT_EQ(index.Find(""), nullptr);

  // A second insert keeps the first value; assign replaces it.
  std::string other = "key-7";
  EXPECT_FALSE(index.Insert(other, &other));
  EXPECT_EQ(index.Find("key-7"), &keys[7]);
  index.Assign(other, &other);
  EXPECT_EQ(index.Find("key-7"), &other);
  EXPECT_EQ(index.size(), 1000u);

  size_t seen = 0;
  index.ForEach([&](std::string_view key, const std::string* value) {
    EXPECT_EQ(key, *value);
    ++seen;
  });
  EXPECT_EQ(seen, 1000u);
}

}  // namespace
}  // namespace tarvo
