// The in-flight record file: what stays open across a restart, a torn or
// damaged file, the bound on open records.
#include "automation/inflight_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "platform/files.h"
#include "testing/temp_folder.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class InFlightLogTest : public ::testing::Test {
 protected:
  std::string path() const { return JoinPath(dir_, kInFlightFileName); }
  std::string contents() const {
    auto b = platform::ReadFileBytes(path());
    return b.ok() ? *b : std::string();
  }
  static WorkRow row(std::string meter, std::string reading) {
    WorkRow r;
    r.Key = "a.xlsx|S|2|0100|" + meter + "|202611";
    r.Service = "0100";
    r.Meter = std::move(meter);
    r.Month = "202611";
    r.NewReading = std::move(reading);
    r.Reason = "01";
    return r;
  }
  testing::TempFolder folder_{"inflight"};
  std::string dir_ = folder_.path();
};

TEST_F(InFlightLogTest, OpenRecordsSurviveARestartAndClosedOnesDoNot) {
  {
    // The inner scope destroys this log before the directory is opened again, so what the second
    // log knows can come from the file alone.
    auto log = InFlightLog::Open(dir_);
    InFlightRecord a = log->NewRecord(row("W-1", "100"));
    InFlightRecord b = log->NewRecord(row("W-2", "200"));
    InFlightRecord c = log->NewRecord(row("W-3", "300"));
    ASSERT_TRUE(log->Begin(a).ok());
    ASSERT_TRUE(log->Clear(a.ID).ok());
    ASSERT_TRUE(log->Begin(b).ok());  // never cleared: the process died
    ASSERT_TRUE(log->Begin(c).ok());
    auto released = log->Release(c.MeterKey);
    ASSERT_TRUE(released.ok());
    EXPECT_TRUE(*released);
  }
  auto log = InFlightLog::Open(dir_);
  auto open = log->OpenRecords();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Meter, "W-2");
  EXPECT_EQ(open[0].NewReading, "200");
  EXPECT_EQ(open[0].MeterKey, "0100|W-2|202611");
  // YYYY-MM-DD HH:MM:SS is 19 characters.
  EXPECT_EQ(open[0].At.size(), 19u);
  EXPECT_TRUE(log->HeldFor("0100|W-2|202611"));
  EXPECT_FALSE(log->HeldFor("0100|W-1|202611"));
  // Clear and release lines cause a rewrite but are not damage.
  EXPECT_EQ(log->DamagedLines(), 0);
  // Loading dropped the closed records from the file.
  EXPECT_EQ(contents().find("W-1"), std::string::npos) << contents();
  EXPECT_EQ(contents().find("W-3"), std::string::npos) << contents();
  // A meter key with no open record is not an error: the call succeeds and its value is false.
  auto again = log->Release("0100|W-9|202611");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

// Cut the file after every byte: a record is open exactly when its whole
// begin line is there and its clear line is not; nothing else is invented.
TEST_F(InFlightLogTest, EveryTruncationLoadsWhatWasWholeAtThatLength) {
  std::string full;
  size_t beginEnd = 0, clearEnd = 0;
  {
    auto log = InFlightLog::Open(dir_);
    InFlightRecord r = log->NewRecord(row("W-7", "4321"));
    ASSERT_TRUE(log->Begin(r).ok());
    beginEnd = contents().size();
    ASSERT_TRUE(log->Clear(r.ID).ok());
    full = contents();
    clearEnd = full.size();
  }
  for (size_t n = 0; n <= clearEnd; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(platform::ReplaceFileAtomic(path(), full.substr(0, n)).ok());
    auto log = InFlightLog::Open(dir_);
    bool wantOpen = n >= beginEnd && n < clearEnd;
    EXPECT_EQ(log->OpenRecords().size(), wantOpen ? 1u : 0u);
    bool torn = n != 0 && n != beginEnd && n != clearEnd;
    EXPECT_EQ(log->DamagedLines(), torn ? 1 : 0);
    EXPECT_EQ(log->DroppedTornTail(), torn);
    EXPECT_EQ(log->Damage().damaged, 0);  // a torn tail held no commit
    // After a torn tail the next record starts on a line of its own.
    InFlightRecord next = log->NewRecord(row("W-8", "5"));
    ASSERT_TRUE(log->Begin(next).ok());
    auto reread = InFlightLog::Open(dir_);
    EXPECT_EQ(reread->OpenRecords().size(), wantOpen ? 2u : 1u);
    EXPECT_EQ(reread->DamagedLines(), 0);
  }
}

// A damaged line that still names a meter holds it in doubt, with the meter
// key rebuilt from the fields; one that names none is skipped, which leaves
// the record it would have closed open.
TEST_F(InFlightLogTest, DamagedLinesFailTowardAHold) {
  const std::string begin =
      R"({"op":"begin","id":"1","key":"k","meterKey":"0100|M|202611","service":"0100",)"
      R"("meter":"M","month":"202611","newReading":"1","reason":"","at":"2026-11-02 10:00:00",)"
      R"("createdAt":1})"
      "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string heldKey;  // of the one open record, or empty for none
    int damaged;
    int kept;
    std::vector<size_t> lines;
  } cases[] = {
      {"not json", "garbage\n", "", 1, 0, {1}},
      {"unknown op",
       R"({"op":"maybe","id":"1"})"
       "\n",
       "",
       1,
       0,
       {1}},
      {"begin without meter key: rebuilt from its fields",
       R"({"op":"begin","id":"1","key":"k","service":"0100","meter":"M","month":"202611",)"
       R"("newReading":"1","reason":"","at":"2026-11-02 10:00:00","createdAt":1})"
       "\n",
       "0100|M|202611",
       1,
       1,
       {1}},
      {"begin that no longer parses",
       R"({"op":"begin","id":"7","key":"k","meterKey":"0100|W-5|202611","service":"0100",)"
       R"("meter":"W-5","month":"202611","newReading":"42","reason":"01","at":"2026-11-02 1)"
       "\x01"
       R"(0:00:00","createdAt":1)"
       "\n",
       "0100|W-5|202611",
       1,
       1,
       {1}},
      {"begin naming only its meter key",
       R"({"op":"begin","id":"8","meterKey":"0100|W-6|202611","newReading":"9"})"
       "\n",
       "0100|W-6|202611",
       1,
       1,
       {1}},
      {"begin then garbage", begin + "[1,2]\n", "0100|M|202611", 1, 0, {2}},
      {"clear without its id", begin + R"({"op":"clear"})" + "\n", "0100|M|202611", 1, 0, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::ReplaceFileAtomic(path(), c.text).ok());
    auto log = InFlightLog::Open(dir_);
    std::vector<InFlightRecord> open = log->OpenRecords();
    ASSERT_EQ(open.size(), c.heldKey.empty() ? 0u : 1u);
    EXPECT_EQ(log->DamagedLines(), c.damaged);
    TrailFileDamage d = log->Damage();
    EXPECT_EQ(d.path, path());
    EXPECT_EQ(d.damaged, c.damaged);
    EXPECT_EQ(d.kept, c.kept);
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_FALSE(log->DroppedTornTail());
    if (open.empty()) continue;
    EXPECT_EQ(open[0].MeterKey, c.heldKey);
    EXPECT_EQ(open[0].Kind, kHoldInDoubt);
    EXPECT_FALSE(open[0].ID.empty());
    EXPECT_TRUE(log->HeldFor(c.heldKey));
    // The hold was written back whole: the next load reads it undamaged.
    auto again = InFlightLog::Open(dir_);
    ASSERT_EQ(again->OpenRecords().size(), 1u);
    EXPECT_EQ(again->OpenRecords()[0].MeterKey, c.heldKey);
    EXPECT_EQ(again->DamagedLines(), 0);
  }
}

// Many open holds block only their own meters.
TEST_F(InFlightLogTest, BeginIsRefusedOnlyWhenTheFileCannotBeWritten) {
  auto log = InFlightLog::Open(dir_);
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(log->Begin(log->NewRecord(row("M" + std::to_string(i), "1"))).ok());
  }
  ASSERT_TRUE(log->Begin(log->NewRecord(row("MX", "1"))).ok());
  EXPECT_TRUE(log->HeldFor("0100|MX|202611"));
  EXPECT_EQ(InFlightLog::Open(dir_)->OpenRecords().size(), 1001u);

  fs::remove_all(dir_);
  fs::create_directories(JoinPath(dir_, kInFlightFileName));  // a folder where the file goes
  auto blocked = InFlightLog::Open(dir_);
  InFlightRecord r = blocked->NewRecord(row("W-1", "1"));
  Status failed = blocked->Begin(r);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message().rfind("in-flight record " + path() + ": ", 0), 0u) << failed.message();
  EXPECT_FALSE(blocked->HeldFor(r.MeterKey));
}

TEST(InDoubtRowMessageTest, NamesTheMeterTheValueAndTheTime) {
  InFlightRecord r;
  r.Service = "0100";
  r.Meter = "W-1001";
  r.Month = "202611";
  r.NewReading = "12345";
  r.At = "2026-11-02 10:15:00";
  EXPECT_EQ(InDoubtRowMessage(r),
            "IN DOUBT: meter W-1001 (service 0100, month 202611) was being saved with new reading "
            "12345 at 2026-11-02 10:15:00 and the host's answer was never seen. Check meter "
            "W-1001 on the host before running this row again, then close the hold as found on "
            "the host or not on the host.");
  r.Kind = kHoldAwaitingEnter;
  EXPECT_EQ(InDoubtRowMessage(r),
            "HELD: meter W-1001 (service 0100, month 202611) was filled with new reading 12345 at "
            "2026-11-02 10:15:00 and left for the operator's Enter, which Tarvo did not see "
            "confirmed. Look at meter W-1001 on the host, then close the hold as found on the "
            "host or not on the host.");
}

// A record keeps its kind and its workbook place across a reopen; a line
// without them (an older file) is an in-doubt record.
TEST_F(InFlightLogTest, KindAndPlaceSurviveAReopen) {
  auto log = InFlightLog::Open(dir_);
  WorkRow w = row("W-7", "70");
  w.FileName = "north.xlsx";
  w.SheetName = "Sheet1";
  w.ExcelRow = 12;
  ASSERT_TRUE(log->Begin(log->NewRecord(w, kHoldAwaitingEnter)).ok());
  auto again = InFlightLog::Open(dir_);
  ASSERT_EQ(again->OpenRecords().size(), 1u);
  InFlightRecord r = again->OpenRecords()[0];
  EXPECT_EQ(r.Kind, kHoldAwaitingEnter);
  EXPECT_EQ(r.FileName, "north.xlsx");
  EXPECT_EQ(r.SheetName, "Sheet1");
  EXPECT_EQ(r.ExcelRow, 12);

  Json old = InFlightRecordToJson(r);
  old.erase("kind");
  old.erase("fileName");
  auto parsed = InFlightRecordFromJson(old);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Kind, kHoldInDoubt);
  EXPECT_EQ(parsed->FileName, "");
}

}  // namespace
}  // namespace tarvo
