/*
 * Checks that row statuses survive the trip to text and back, both as plain codes and inside
 * RecordedStatus. One test covers the seven known statuses, the other texts that only resemble
 * them or are empty.
 */
#include "records/row_status.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(RowStatusTest, TextRoundTrip) {
  struct Case {
    RowStatus status;
    const char* text;
  } cases[] = {
      {RowStatus::kPending, "PENDING"},
      {RowStatus::kAlreadyDone, "ALREADY_DONE"},
      {RowStatus::kUpdated, "UPDATED"},
      {RowStatus::kVerified, "VERIFIED"},
      {RowStatus::kReadyConfirm, "READY_CONFIRM"},
      {RowStatus::kSkipped, "SKIPPED"},
      {RowStatus::kError, "ERROR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RowStatusText(c.status), c.text);
    EXPECT_EQ(ParseRowStatus(c.text), c.status) << c.text;
    RecordedStatus r = RecordedStatus::FromText(c.text);
    EXPECT_EQ(r.code(), c.status) << c.text;
    EXPECT_EQ(r.Text(), c.text);
    // Equality also compares the stored text, so this fails if FromText keeps a copy of a known
    // status's text.
    EXPECT_EQ(r, RecordedStatus(c.status)) << c.text;
  }
}

// Texts that are not ours keep their exact bytes and never count as ours.
TEST(RowStatusTest, ForeignTextKeptVerbatim) {
  // The explicit length 8 keeps the zero byte inside the last text; built from the bare literal,
  // the string would end at "UPD".
  const std::string texts[] = {"updated", "Updated", " UPDATED", "UPDATED ",
                               "DONE",    "",        "ÜPDATED",  std::string("UPD\0ATED", 8)};
  for (const std::string& text : texts) {
    EXPECT_EQ(ParseRowStatus(text), RowStatus::kOther) << text;
    RecordedStatus r = RecordedStatus::FromText(text);
    EXPECT_EQ(r.code(), RowStatus::kOther) << text;
    EXPECT_FALSE(r == RowStatus::kUpdated) << text;
    EXPECT_EQ(r.Text(), text);
    EXPECT_EQ(RecordedStatus::FromText(r.Text()), r) << text;
  }
  // Both sides have the code kOther, so only their stored texts tell them apart.
  EXPECT_FALSE(RecordedStatus::FromText("updated") == RecordedStatus::FromText("Updated"));
  EXPECT_EQ(RecordedStatus().Text(), "");
  EXPECT_EQ(RecordedStatus(), RecordedStatus::FromText(""));
}

}  // namespace
}  // namespace tarvo
