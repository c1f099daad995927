#include "audit/string_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

struct KeyOfList {
  const std::vector<std::string>* keys;
  std::string_view operator()(uint32_t i) const { return (*keys)[i]; }
};

TEST(StringIndexTest, InsertFindAssignAcrossGrowth) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("key-" + std::to_string(i));
  keys.push_back("key-7");  // record 1000 repeats record 7's key
  keys.push_back("");       // record 1001: the empty key is a key like any other
  StringIndex<KeyOfList> index(KeyOfList{&keys});
  EXPECT_EQ(index.Find("absent"), std::nullopt);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(index.Insert(i)) << i;
  EXPECT_EQ(index.size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(index.Find(keys[i]), i) << keys[i];
  EXPECT_EQ(index.Find("key-1000"), std::nullopt);
  EXPECT_EQ(index.Find(""), std::nullopt);

  // A second insert keeps the first record; assign replaces it.
  EXPECT_FALSE(index.Insert(1000));
  EXPECT_EQ(index.Find("key-7"), 7u);
  index.Assign(1000);
  EXPECT_EQ(index.Find("key-7"), 1000u);
  EXPECT_EQ(index.size(), 1000u);
  EXPECT_TRUE(index.Insert(1001));
  EXPECT_EQ(index.Find(""), 1001u);

  std::vector<int> seen(keys.size());
  index.ForEach([&](uint32_t record) { ++seen[record]; });
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(seen[i], i == 7 ? 0 : 1) << i;
  }
}

}  // namespace
}  // namespace tarvo
