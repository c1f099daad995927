/*
 * Checks that a failure keeps its kind while its message grows, and that success stays success.
 * The first test derives statuses from three starting ones through Wrap and Errorf as its table is
 * built, then one loop compares what each row reports. The second puts a value and a failure into
 * Result<int> and asks for the kind both directly and through the Status taken out of it.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tarvo {
namespace {

TEST(StatusTest, KindSurvivesWrapping) {
  Status cancelled = Error(ErrorKind::kCancelled, "cancelled");
  Status plain = Error("disk full");
  Status ok;
  struct Case {
    const char* name;
    Status got;
    bool ok;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"success", ok, true, ErrorKind::kOther, ""},
      {"wrapped success", ok.Wrap("read"), true, ErrorKind::kOther, ""},
      {"plain", plain, false, ErrorKind::kOther, "disk full"},
      {"kind", cancelled, false, ErrorKind::kCancelled, "cancelled"},
      {"wrapped twice", cancelled.Wrap("read x").Wrap("sync"), false, ErrorKind::kCancelled,
       "sync: read x: cancelled"},
      {"errorf %w", Errorf("pull %s: %w", "p1", cancelled), false, ErrorKind::kCancelled,
       "pull p1: cancelled"},
      {"errorf %v", Errorf("notice: %v", Error(ErrorKind::kTooLarge, "big")), false,
       ErrorKind::kTooLarge, "notice: big"},
      // The first failed cause decides; a success among the arguments does not.
      {"errorf first failed cause", Errorf("%v %v %v", ok, plain, cancelled), false,
       ErrorKind::kOther, " disk full cancelled"},
      {"errorf success cause", Errorf("%v then %v", ok, cancelled), false, ErrorKind::kCancelled,
       " then cancelled"},
      {"errorf no cause", Errorf("%d bytes", 5), false, ErrorKind::kOther, "5 bytes"},
      {"errorf given kind", Errorf(ErrorKind::kTooLarge, "over %d", 9), false, ErrorKind::kTooLarge,
       "over 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.ok(), c.ok) << c.name;
    EXPECT_EQ(c.got.kind(), c.kind) << c.name;
    EXPECT_EQ(c.got.message(), c.message) << c.name;
    // A success row lists kOther because kind() reports that for success too, yet Is must answer
    // false there: it also requires a failure. Hence the expected value is !c.ok, not true.
    EXPECT_EQ(c.got.Is(c.kind), !c.ok) << c.name;
  }
}

TEST(StatusTest, ResultCarriesTheKindOfItsFailure) {
  Result<int> value = 3;
  Result<int> failed = Error(ErrorKind::kTooLarge, "answer larger than 2 bytes");
  EXPECT_EQ(value.kind(), ErrorKind::kOther);
  EXPECT_FALSE(value.Is(ErrorKind::kOther));
  EXPECT_TRUE(failed.Is(ErrorKind::kTooLarge));
  EXPECT_FALSE(failed.Is(ErrorKind::kCancelled));
  // status() hands back a copy of the stored failure, so wrapping it must still report kTooLarge.
  EXPECT_EQ(failed.status().Wrap("read").kind(), ErrorKind::kTooLarge);
}

}  // namespace
}  // namespace tarvo
