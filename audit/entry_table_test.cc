/*
 * Checks that packed entries and interned strings come back unchanged, through both forms of Get
 * and some of the single-field views. A helper builds entries whose fields vary with a number; the
 * first test stores edge cases ahead of 20000 such entries and reads them back only after all are
 * added, so that later growth could show up as damage to earlier text. The second test works on
 * the string table alone, across its growth.
 */
#include "audit/entry_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

AuditEntry sample(int i) {
  AuditEntry e;
  e.ID = "id" + std::to_string(i);
  e.Timestamp = "2026-12-01 08:00:" + std::to_string(10 + i % 50);
  e.Key = "Route 7.xlsx|Sheet1|" + std::to_string(i) + "|0123|AB" + std::to_string(i) + "|202612";
  e.MeterKey = "0123|AB" + std::to_string(i) + "|202612";
  e.MachineName = i % 2 ? "BILLING-PC-01" : "BILLING-PC-02";
  e.Operator = "clerk";
  e.FileName = "Route 7.xlsx";
  e.SheetName = "Sheet1";
  e.ExcelRow = i;
  e.Service = "0123";
  e.Meter = "AB" + std::to_string(i);
  e.Month = "202612";
  e.NewReading = std::to_string(1000 + i);
  e.Reason = "07";
  // Every third entry is an error with a message of its own, so the string table gets thousands of
  // distinct texts beside the heavily repeated ones.
  e.Status = i % 3 ? RowStatus::kUpdated : RowStatus::kError;
  e.Message = i % 3 ? "Data updated" : "Host said \"meter " + std::to_string(i) + " locked\"";
  e.CreatedAt = 1764576000000 + i;
  return e;
}

TEST(EntryTableTest, EntriesComeBackFieldForField) {
  AuditEntry empty;
  AuditEntry huge = sample(1);
  // At 3 MiB against blocks of 1 MiB, this gets a block of exactly its entry's size, and the entry
  // added after it must open a new one.
  huge.Key = std::string(3 << 20, 'k');  // longer than a text block
  huge.Message = std::string(2 << 20, 'm');
  AuditEntry afterHuge = sample(2);
  // With its own texts all empty, the entry asks the arena for zero bytes and every end offset is
  // zero.
  AuditEntry sharedOnly = sample(3);
  sharedOnly.ID.clear();
  sharedOnly.Timestamp.clear();
  sharedOnly.Key.clear();
  sharedOnly.MeterKey.clear();
  sharedOnly.Meter.clear();
  sharedOnly.NewReading.clear();
  struct Case {
    const char* name;
    AuditEntry entry;
  } cases[] = {
      {"all empty", empty},
      {"typical", sample(0)},
      {"texts longer than a block", huge},
      {"after a long one", afterHuge},
      {"own texts empty", sharedOnly},
  };
  EntryTable table;
  std::vector<uint32_t> numbers;
  for (const Case& c : cases) numbers.push_back(table.Add(c.entry));
  // Enough entries to fill several blocks, so that the first ones would be
  // overwritten if a block moved.
  std::vector<AuditEntry> many;
  // sample(12345) has 102 bytes of its own texts, so 20000 entries come to about 2 MB.
  for (int i = 0; i < 20000; ++i) many.push_back(sample(i));
  for (const AuditEntry& e : many) table.Add(e);

  AuditEntry reused = sample(99);  // stale strings must be replaced
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(numbers[k], k);
    EXPECT_EQ(table.Get(numbers[k]), cases[k].entry);
    table.Get(numbers[k], &reused);
    EXPECT_EQ(reused, cases[k].entry);
    EXPECT_EQ(table.Key(numbers[k]), cases[k].entry.Key);
    EXPECT_EQ(table.MeterKey(numbers[k]), cases[k].entry.MeterKey);
    EXPECT_EQ(table.FileName(numbers[k]), cases[k].entry.FileName);
  }
  ASSERT_EQ(table.size(), std::size(cases) + many.size());
  // The numbers of these entries start after those of the cases, hence the offset.
  for (size_t i = 0; i < many.size(); ++i) {
    ASSERT_EQ(table.Get(static_cast<uint32_t>(std::size(cases) + i)), many[i]) << i;
  }
}

TEST(EntryTableTest, StringTableKeepsOneCopyPerText) {
  StringTable t;
  std::vector<uint32_t> ids;
  // The first round grows the table from 64 to 1024 slots; the second must find the same ids after
  // that rehashing.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 500; ++i) {
      uint32_t id = t.Intern("text " + std::to_string(i));
      if (round == 0) {
        ids.push_back(id);
      } else {
        ASSERT_EQ(id, ids[static_cast<size_t>(i)]) << i;
      }
    }
  }
  EXPECT_EQ(t.size(), 500u);
  EXPECT_EQ(t.Get(ids[42]), "text 42");
  // The empty text is interned like any other and takes an id, hence 501 below.
  EXPECT_EQ(t.Get(t.Intern("")), "");
  EXPECT_EQ(t.size(), 501u);
}

}  // namespace
}  // namespace tarvo
