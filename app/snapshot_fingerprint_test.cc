/*
 * Hashes short lists of texts through fresh SnapshotFingerprint objects and compares the results.
 * One test changes single bytes at a range of lengths, the other moves the bounds between values
 * and checks that equal input gives equal output.
 */
#include "app/snapshot_fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

uint64_t of(const std::vector<std::string>& texts) {
  SnapshotFingerprint f;
  for (const std::string& t : texts) f.AddText(t);
  return f.Done();
}

// A change of any one byte, at any place of the word-wise reading and its
// tail, changes the fingerprint.
TEST(SnapshotFingerprintTest, EveryByteCounts) {
  // Lengths 1 to 20 reach each tail path of AddText: 1 to 3 bytes, 4 to 7 bytes, whole words at 8
  // and 16, and an overlapping last word at 9 to 15 and 17 to 20.
  for (size_t len = 1; len <= 20; ++len) {
    std::string base(len, 'a');
    for (size_t at = 0; at < len; ++at) {
      std::string changed = base;
      changed[at] = 'b';
      ASSERT_NE(of({"x", changed, "y"}), of({"x", base, "y"})) << len << " " << at;
    }
  }
}

TEST(SnapshotFingerprintTest, ValuesKeepTheirBounds) {
  const std::vector<std::string> pairs[][2] = {
      {{"ab", "c"}, {"a", "bc"}},
      {{"", "a"}, {"a", ""}},
      {{"a"}, {"a", ""}},
      {{std::string(1, '\0')}, {""}},
      {{"abcdefgh", "i"}, {"abcdefghi"}},
      {{"0123456789"}, {"01234567", "89"}},
  };
  for (const auto& p : pairs) {
    EXPECT_NE(of(p[0]), of(p[1])) << testing::PrintToString(p[0]);
    EXPECT_EQ(of(p[0]), of(p[0]));
  }
  SnapshotFingerprint one, two;
  one.AddNumber(1);
  two.AddNumber(2);
  EXPECT_NE(one.Done(), two.Done());
}

}  // namespace
}  // namespace tarvo
