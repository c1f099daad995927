// Cleaning of reading and reason texts.
#include "ingest/cleaning.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Runs each text through parseCleanReadingOrCombined, which tries the combined form first and then
// the whole text as a plain reading. That is why "1234 code 123" fails: it does not split, and the
// full text is no number. The literal with 987 is broken in two because a hex escape would swallow
// the digits after it.
TEST(CleaningTest, Readings) {
  struct Case {
    const char* text;
    bool ok;
    const char* reading;
    const char* reason;
    // Compared word for word. A space or a trailing dot earns a note but a removed comma does not,
    // so "1,234" expects an empty message and "1 234" a full one.
    const char* message;
  } cases[] = {
      {"1234", true, "1234", "", ""},
      {"1,234", true, "1234", "", ""},
      {"1 234", true, "1234", "", "Cleaned reading \"1 234\" -> 1234"},
      {"1234.", true, "1234", "", "Cleaned reading \"1234.\" -> 1234"},
      {"12.50", true, "12.5", "", ""},
      {"1234.0", true, "1234", "", ""},
      {"0.1", true, "0.1", "", ""},
      {"\xC2\xA0"
       "987\xC2\xA0",
       true, "987", "", ""},  // no-break spaces trimmed
      {"1e3", true, "1000", "", ""},
      {"-5", false, "", "", ""},
      {"0x1A", false, "", "", ""},
      {"0x1p3", false, "", "", ""},
      {"inf", false, "", "", ""},
      {"NaN", false, "", "", ""},
      {"1e999", false, "", "", ""},
      {"12a", false, "", "", ""},
      {"", false, "", "", ""},
      {".", false, "", "", ""},
      {"4521/07", true, "4521", "07", "Split combined cell \"4521/07\" -> 4521 / 07"},
      {"4521 / 7", true, "4521", "7", "Split combined cell \"4521 / 7\" -> 4521 / 7"},
      {"1234 code 5", true, "1234", "5", "Split combined cell \"1234 code 5\" -> 1234 / 5"},
      {"990 reason=4", true, "990", "4", "Split combined cell \"990 reason=4\" -> 990 / 4"},
      {"1,234 - R:12", true, "1234", "12", "Split combined cell \"1,234 - R:12\" -> 1234 / 12"},
      {"1234 code 123", false, "", "", ""},
      {"meter broken", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CleanedReading r = parseCleanReadingOrCombined(c.text);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.reading, c.reading);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.message, c.message);
  }
}

// cleanReasonCode tries a whole number from 0 to 99 first, then the pattern, and finally hands the
// text back with a warning. So 5.0 becomes 5 without a note, while 123 is over 99 and comes back
// unchanged under the check message.
TEST(CleaningTest, Reasons) {
  struct Case {
    const char* text;
    // A two-character code keeps its leading zero: 05 stays 05 and 00 stays 00, though their
    // values are 5 and 0.
    const char* reason;
    const char* message;
  } cases[] = {
      {"5", "5", ""},
      {"05", "05", ""},
      {"5.0", "5", ""},
      {"12", "12", ""},
      {"0", "0", ""},
      {"00", "00", ""},
      {"99", "99", ""},
      {"", "", ""},
      {"  ", "", ""},
      {"Code 7", "7", "Auto-cleaned reason \"Code 7\" -> 7"},
      {"rsn:12", "12", "Auto-cleaned reason \"rsn:12\" -> 12"},
      {"'05'", "05", "Auto-cleaned reason \"'05'\" -> 05"},
      {"7 - meter replaced", "7", "Auto-cleaned reason \"7 - meter replaced\" -> 7"},
      {"7 \xE2\x80\x93 estimate", "7", "Auto-cleaned reason \"7 \xE2\x80\x93 estimate\" -> 7"},
      {"7.00", "7", ""},
      {"123", "123", "Check reason code \"123\" (expected 2 digits)"},
      {"0x5", "0x5", "Check reason code \"0x5\" (expected 2 digits)"},
      {"n/a", "n/a", "Check reason code \"n/a\" (expected 2 digits)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CleanedReason r = cleanReasonCode(c.text);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace tarvo
