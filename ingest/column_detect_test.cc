// Column detection: header words, the header search and auto-detection.
#include "ingest/column_detect.h"

#include <gtest/gtest.h>

#include "ingest/test_sheet.h"

namespace tarvo {
namespace {

using testing::MakeSheet;
using testing::TestCell;

// isNRHeader and isReasonHeader get the raw text, isHeaderWord a lower-cased one, as its contract
// asks. The spaces around NR survive that lowering and still pass because isNRHeader trims. The
// no-break space inside "NEW READ" is not at an end, so it is not trimmed, and it differs from the
// plain space in the word list.
TEST(HeaderWordsTest, Table) {
  struct Case {
    const char* text;
    // word is true when nr or reason is, and also for "interim" and "page:", which neither of the
    // other two functions accepts.
    bool nr, reason, word;
  } cases[] = {
      {"New Reading", true, false, true},
      {" NR ", true, false, true},
      {"Deviation %", true, false, true},
      {"new readings", true, false, true},
      {"Corrected Reading", true, false, true},
      {"Reading", true, false, true},
      {"Readings", false, false, false},
      {"Reason", false, true, true},
      {"Reason Code", false, true, true},
      {"zip code", false, true, true},
      {"RSN", false, true, true},
      {"Rcode", false, true, true},
      {"interim", false, false, true},
      {"page:", false, false, true},
      {"1234", false, false, false},
      {"\xC3\x9C"
       "BERSICHT",
       false, false, false},
      {"NEW\xC2\xA0READ", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isNRHeader(c.text), c.nr);
    EXPECT_EQ(isReasonHeader(c.text), c.reason);
    std::string lower;
    for (char ch : std::string(c.text)) lower += static_cast<char>(std::tolower(ch));
    EXPECT_EQ(isHeaderWord(lower), c.word);
  }
  // Lower-casing is full Unicode: a capital with a diacritic still matches.
  EXPECT_TRUE(
      isReasonHeader("C\xC3\x93"
                     "DE REASON"));
  // The match rests on the fragment "deviat", which ends before the dotted I, so the lower-case
  // form of that letter does not matter here.
  EXPECT_TRUE(isNRHeader("DEVIAT\xC4\xB0ON"));  // dotted capital I lower-cases to i
  // ... followed by a combining dot above, so a Turkish keyboard's capitals
  // inside a word do not make the header word.
  EXPECT_FALSE(
      isNRHeader("DEV\xC4\xB0"
                 "AT\xC4\xB0ON"));
  XlsxSheet s = MakeSheet({{"B1",
                            "SERV\xC4\xB0"
                            "CE"},
                           {"K2", "1"}});
  // "service" must match as a whole, with no shorter fragment to fall back on, so the extra
  // combining dot leaves the column at 0.
  EXPECT_EQ(detectSheetColumns(s).ServiceCol, 0);
}

struct DetectCase {
  const char* name;
  // An r as the third value gives a cell red font and a y makes it yellow; the auto-detection
  // cases depend on these marks.
  std::vector<TestCell> cells;
  // Filled by position: new-reading, reason, header row, edge, meter, service, then the text.
  // Swapping two int members of SheetColumns would still compile and silently shift the
  // expectations.
  SheetColumns want;
};

// In the red tie case K and M hold three red cells each. One of K's is the text x, so the count
// ignores content, and the left column stays. The yellow cell in N then makes 14 the reason
// column, ahead of the default 12.
TEST(DetectSheetColumnsTest, Table) {
  std::vector<DetectCase> cases = {
      {"header row with DEV% edge",
       {{"A3", "Meter No"},
        {"B3", "Serv"},
        {"J3", "DEV%"},
        {"K3", "New Reading"},
        {"L3", "Reason"},
        {"K4", "123"}},
       {11, 12, 3, 10, 1, 2, "header \"New Reading\" at K3"}},
      {"header left of the edge is ignored; numeric fallback",
       {{"E2", "New Reading"}, {"K5", "12"}, {"K6", "x"}},
       {11, 12, 0, 10, 0, 0, "numeric column auto-detect (K)"}},
      {"DEV% in M does not move the edge",
       {{"M1", "DEV%"}, {"K2", "Reading"}},
       {11, 12, 2, 10, 0, 0, "header \"Reading\" at K2"}},
      {"interim in I and DEV% in K make K the edge",
       {{"I1", "Interim Reading"}, {"K1", "dev%"}, {"K2", "New Reading"}, {"L2", "New Reading"}},
       {12, 13, 2, 11, 0, 0, "header \"New Reading\" at L2"}},
      {"header word in row 16 is not seen",
       {{"K16", "New Reading"}, {"M17", "5"}},
       {13, 14, 0, 10, 0, 0, "numeric column auto-detect (M)"}},
      {"red font tie goes to the left",
       {{"K5", "1", 'r'},
        {"K6", "2", 'r'},
        {"K7", "x", 'r'},
        {"M5", "1", 'r'},
        {"M6", "1", 'r'},
        {"M7", "1", 'r'},
        {"N1", "5", 'y'}},
       {11, 14, 0, 10, 0, 0, "red-font auto-detect (K, 3 cells)"}},
      {"empty red cells do not count",
       {{"K5", "", 'r'}, {"K6", " ", 'r'}, {"L5", "7"}},
       {12, 13, 0, 10, 0, 0, "numeric column auto-detect (L)"}},
      {"numeric with a yellow reason column",
       {{"K5", "100"}, {"L5", "5"}, {"N5", "07", 'y'}, {"M5", "", 'y'}},
       {11, 14, 0, 10, 0, 0, "numeric column auto-detect (K)"}},
      {"numeric without yellow takes the next column",
       {{"K5", "100"}, {"L5", "5"}},
       {11, 12, 0, 10, 0, 0, "numeric column auto-detect (K)"}},
      {"reason header in an earlier row",
       {{"M2", "Reason"}, {"K4", "New Reading"}},
       {11, 13, 4, 10, 0, 0, "header \"New Reading\" at K4"}},
      {"reason header below the new-reading row is not used",
       {{"K4", "New Reading"}, {"M5", "Reason"}},
       {11, 12, 4, 10, 0, 0, "header \"New Reading\" at K4"}},
      {"reason header without a new-reading header survives auto-detection",
       {{"N2", "Code"}, {"K5", "9", 'r'}, {"L5", "1", 'y'}},
       {11, 14, 0, 10, 0, 0, "red-font auto-detect (K, 1 cells)"}},
      {"meter and service columns limited to F and G",
       {{"G1", "Meter"}, {"C1", "METER #"}, {"H2", "Service"}, {"D2", "serv"}, {"E2", "Service"}},
       {0, 0, 0, 10, 3, 4, ""}},
      {"nothing to find", {{"A1", "hello"}, {"K2", "text"}}, {0, 0, 0, 10, 0, 0, ""}},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    SheetColumns got = detectSheetColumns(MakeSheet(c.cells));
    EXPECT_EQ(got.NewReadingCol, c.want.NewReadingCol);
    EXPECT_EQ(got.ReasonCol, c.want.ReasonCol);
    // HeaderRow stays 0 after either auto-detection, since those choose a column without a header.
    EXPECT_EQ(got.HeaderRow, c.want.HeaderRow);
    EXPECT_EQ(got.EdgeCol, c.want.EdgeCol);
    EXPECT_EQ(got.MeterCol, c.want.MeterCol);
    EXPECT_EQ(got.ServiceCol, c.want.ServiceCol);
    // The text tells which step chose the column, so a right column found by the wrong step still
    // fails.
    EXPECT_EQ(got.DetectedBy, c.want.DetectedBy);
  }
}

// The search window is the smaller of MaxRow and 15, here 5, and its last row must be included for
// the header to be found.
TEST(DetectSheetColumnsTest, ShortSheetSearchesItsRows) {
  XlsxSheet s = MakeSheet({{"K5", "New Reading"}});
  // Pins the premise of the test: with a larger MaxRow, row 5 would no longer be the last one
  // searched.
  EXPECT_EQ(s.MaxRow, 5);
  EXPECT_EQ(detectSheetColumns(s).HeaderRow, 5);
}

TEST(FindInterimHeaderColsTest, Table) {
  XlsxSheet s = MakeSheet({{"A1", "Property/Account"},
                           {"B1", "Meter Number"},
                           {"C1", "Service"},
                           {"A2", "Account Number"},
                           {"D2", "SERV"},
                           {"I2", "Meter"},
                           {"A3", "x"}});
  // The pair holds the meter column first, then the service column.
  EXPECT_EQ(findInterimHeaderCols(s, 1), std::make_pair(2, 3));
  EXPECT_EQ(findInterimHeaderCols(s, 2), std::make_pair(0, 4));
  EXPECT_EQ(findInterimHeaderCols(s, 3), std::make_pair(0, 0));
}

}  // namespace
}  // namespace tarvo
