/*
 * Checks the record IDs, the reading of local timestamps and the JSON form of audit records
 * against fixed values. A global environment puts the process in UTC before the first test,
 * because the timestamp tests compare local times with fixed instants. The ID tests also change
 * fields outside the hash, to show that the ID stays as it is. The JSON tests go both ways: a
 * record is encoded, its key order compared, and the decoded result must equal the record.
 */
#include "audit/audit_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tarvo {
namespace {

// SetUp runs once before the tests. Without the fixed zone the expected milliseconds would hold
// only on machines whose local time is UTC.
class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// Expected IDs were computed with Python's hashlib over the same texts.
TEST(RecordIdTest, EntryAndRunIdsAreTruncatedSha256) {
  AuditEntry e;
  e.MachineName = "PC-07";
  e.Key = "book.xlsx|Sheet1|12|0123|M-1|202601";
  e.Status = RowStatus::kUpdated;
  e.NewReading = "4512";
  e.Reason = "5";
  e.CreatedAt = 1767225600000;
  e.Timestamp = "2026-01-01 00:00:00";
  e.Message = "not part of the ID";
  EXPECT_EQ(makeAuditEntryID(e), "c01f13c97e250b4d6a3a68f0");

  BatchRun r;
  r.MachineName = "PC-07";
  r.Operator = "Ana";
  r.Mode = "live";
  r.CreatedAt = 1767225600000;
  r.Workbooks = "a.xlsx, b.xlsx";
  r.TotalRows = 9;  // not part of the ID
  EXPECT_EQ(makeBatchRunID(r), "run_3e6ed2133c47f9c604a0");
  r.Ended = "Stopped by the operator";  // nor is how it ended
  EXPECT_EQ(makeBatchRunID(r), "run_3e6ed2133c47f9c604a0");
}

TEST(TimestampTest, ParsesLocalTimeStrictly) {
  // 2026-01-01 is day 20454 since the epoch, and 20454 times 86400000 ms gives 1767225600000.
  EXPECT_EQ(ParseLocalTimestampMillis("2026-01-01 00:00:00"), 1767225600000);
  EXPECT_EQ(ParseLocalTimestampMillis("2024-02-29 23:59:59"), 1709251199000);
  // Besides missing parts and wrong separators, the list has values just out of range (month 13,
  // hour 24, minute 60), 29 February in a common year, a one-digit month and a trailing space.
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01 00:00:00",
                          "2025-02-29 00:00:00", "2026-01-01 24:00:00", "2026-01-01 00:60:00",
                          "2026-1-01 00:00:00", "2026-01-01 00:00:00 ", "20x6-01-01 00:00:00"}) {
    EXPECT_EQ(ParseLocalTimestampMillis(bad), std::nullopt) << bad;
  }
}

TEST(RecordJsonTest, KeysInRecordOrderAndRoundTrip) {
  AuditEntry e;
  e.ID = "abc";
  e.Key = "k";
  e.ExcelRow = -3;
  e.CreatedAt = 1767225600123;
  e.Message = "m\n\"q\"";
  Json j = AuditEntryToJson(e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "key", "meterKey", "machineName",
                                            "operator", "fileName", "sheetName", "excelRow",
                                            "service", "meter", "month", "newReading", "reason",
                                            "status", "message", "createdAt"}));
  EXPECT_EQ(AuditEntryFromJson(j), e);

  BatchRun r;
  r.ID = "run_1";
  r.TotalRows = 3;
  r.CreatedAt = 5;
  Json rj = BatchRunToJson(r);
  keys.clear();
  for (auto it = rj.begin(); it != rj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "startedAt", "finishedAt", "machineName", "operator",
                                      "mode", "month", "totalRows", "updatedCount", "skippedCount",
                                      "errorCount", "workbooks", "createdAt"}));
  // Ended is still empty here, so the key list above has no member for it and decoding gives back
  // the empty string.
  EXPECT_EQ(BatchRunFromJson(rj), r);

  // How a run ended follows the other members, and both writers agree.
  r.Ended = "Halted on an error at meter E34354 (row R0003)";
  rj = BatchRunToJson(r);
  EXPECT_EQ(rj.back(), r.Ended);
  EXPECT_EQ(BatchRunFromJson(rj), r);
  std::string text;
  AppendBatchRunJson(&text, r);
  EXPECT_EQ(text, DumpJson(rj));
  EXPECT_FALSE(BatchRunFromJson(*ParseJson(R"({"id":"r","ended":3})")).has_value());
}

TEST(RecordJsonTest, DecodeRejectsWrongTypesAndKeepsDefaults) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 2147483648 is one more than an int32_t holds, so it is refused and not wrapped. A negative
  // createdAt is within int64_t and passes.
  const Case cases[] = {
      {R"({"key":"k"})", true},
      {R"({"key":"k","extra":[1],"message":null})", true},
      {R"({"key":5})", false},
      {R"({"key":"k","excelRow":"12"})", false},
      {R"({"key":"k","excelRow":1.5})", false},
      {R"({"key":"k","excelRow":2147483648})", false},
      {R"({"key":"k","createdAt":-1})", true},
      {R"(["key"])", false},
  };
  for (const Case& c : cases) {
    auto j = ParseJson(c.text);
    ASSERT_TRUE(j.has_value()) << c.text;
    EXPECT_EQ(AuditEntryFromJson(*j).has_value(), c.ok) << c.text;
  }
  auto e = AuditEntryFromJson(*ParseJson(R"({"key":"k","excelRow":7})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Key, "k");
  EXPECT_EQ(e->ExcelRow, 7);
  EXPECT_EQ(e->ID, "");
  EXPECT_EQ(e->CreatedAt, 0);
  EXPECT_FALSE(BatchRunFromJson(*ParseJson(R"({"id":"r","totalRows":"x"})")).has_value());
}

}  // namespace
}  // namespace tarvo
