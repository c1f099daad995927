// Service codes: the table of texts that are and are not codes.
#include "records/service_code.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ServiceCodeTest, Table) {
  struct Case {
    std::string_view text;
    bool is;
    std::string_view padded;
  } cases[] = {
      {"123", true, "0123"},
      {"0123", true, "0123"},
      {"0456", true, "0456"},
      {" 999 ", true, "0999"},
      {"\xC2\xA0"
       "100\xC2\xA0",
       true, "0100"},  // no-break spaces around
      {"99", false, ""},
      {"099", false, ""},
      {"1000", false, ""},
      {"0000", false, ""},
      {"00123", false, ""},
      {"12a", false, ""},
      {"1 23", false, ""},
      {"+123", false, ""},
      {"", false, ""},
      {"\xD9\xA1\xD9\xA2\xD9\xA3", false, ""},  // Arabic-Indic digits are not digits here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(isServiceCode(c.text), c.is);
    EXPECT_EQ(padServiceCode(c.text), c.padded);
  }
}

}  // namespace
}  // namespace tarvo
