/*
 * Checks EntryFilter against tables of cases, where each row builds its own filter and compares
 * the answer of Matches with the one wanted. The first test keeps one entry fixed and varies the
 * machine, status and search text. The second varies the text and the meter together, for
 * lower-casing that crosses between ASCII and other characters. Rows share no filter, so they can
 * be added or reordered freely.
 */
#include "audit/entry_filter.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(EntryFilterTest, MachineStatusAndSearchText) {
  struct Field {
    const char* machine;
    const char* status;
    const char* meter;
    const char* file;
    const char* op;
  };
  // The operator is the one searched field here that is not ASCII, so it is lower-cased whole
  // before the search, while the meter and file name are searched in place.
  const Field entry{"BILLING-PC-01", "UPDATED", "W-166084", "Route 7 December.xlsx", "Anna Öztürk"};
  struct Case {
    const char* name;
    const char* machine;
    const char* status;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"no filter", "", "", "", true},
      {"machine equal", "BILLING-PC-01", "", "", true},
      {"machine is not a prefix", "BILLING-PC-0", "", "", false},
      {"machine case counts", "billing-pc-01", "", "", false},
      {"status equal", "", "UPDATED", "", true},
      {"other status", "", "ERROR", "", false},
      {"meter part, other case", "", "", "w-1660", true},
      {"file part", "", "", "DECEMBER", true},
      {"operator part", "", "", "anna", true},
      {"operator non-ASCII, other case", "", "", "ÖZTÜ", true},
      {"text trimmed", "", "", " \t166084\u00a0 ", true},
      {"blank text lets all through", "", "", "   ", true},
      {"text in no field", "", "", "zimbra", false},
      {"text across two fields", "", "", "xlsxanna", false},
      {"Kelvin sign finds the k of Öztürk", "", "", "\u212a", true},
      {"all three", "BILLING-PC-01", "UPDATED", "route", true},
      {"all three, status differs", "BILLING-PC-01", "SKIPPED", "route", false},
      {"all three, machine differs", "BILLING-PC-02", "UPDATED", "route", false},
  };
  for (const Case& c : cases) {
    EntryFilter f(c.machine, c.status, c.text);
    EXPECT_EQ(f.Matches(entry.machine, entry.status, entry.meter, entry.file, entry.op), c.want)
        << c.name;
  }
  // A text of two spaces trims to nothing, so that filter counts as empty just like the default
  // one.
  EXPECT_TRUE(EntryFilter().MatchesAll());
  EXPECT_TRUE(EntryFilter("", "", "  ").MatchesAll());
  EXPECT_FALSE(EntryFilter("", "", "x").MatchesAll());
}

// Characters whose lower case is ASCII are found in ASCII text, and the
// other way round.
TEST(EntryFilterTest, UnicodeLowerCasingOnBothSides) {
  struct Case {
    const char* text;
    const char* field;
    bool want;
  };
  // The last row shows that accents are not stripped: É lower-cases to é, whose UTF-8 bytes C3 A9
  // hold no plain e.
  const Case cases[] = {
      {"\u212a", "KWH-7", true},           // Kelvin sign in the search, K in the meter
      {"kwh", "\u212aWH-7", true},         // and in the meter
      {"i\u0307", "\u0130STANBUL", true},  // dotted capital I lower-cases to two
      {"é", "CAFÉ", true},
      {"e", "CAFÉ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryFilter("", "", c.text).Matches("", "", c.field, "", ""), c.want)
        << c.text << " in " << c.field;
  }
}

}  // namespace
}  // namespace tarvo
