#include "records/work_row.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(MeterKeyTest, PadsServiceTrimsAndUpperCases) {
  struct Case {
    const char *service, *meter, *month, *want;
  };
  const Case cases[] = {
      {"123", " ab-12 ", "202601 ", "0123|AB-12|202601"},
      {"0456", "m1", "202512", "0456|M1|202512"},
      {"12", "m1", "202512", "|M1|202512"},
      {"", "", "", "||"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makeMeterKey(c.service, c.meter, c.month), c.want) << c.service << "/" << c.meter;
  }
}

}  // namespace
}  // namespace tarvo
