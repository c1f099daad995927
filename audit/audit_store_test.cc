#include "audit/audit_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "audit/audit_csv.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class FixedClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return now; }
  std::chrono::steady_clock::time_point Steady() override { return {}; }
  void SleepFor(std::chrono::milliseconds) override {}
  void Advance(int ms) { now += std::chrono::milliseconds(ms); }
  // 2026-01-01 00:00:00.250 UTC (the test binary runs in UTC).
  std::chrono::system_clock::time_point now{std::chrono::milliseconds(1767225600250)};
};

class AuditStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tarvo-audit-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<AuditStore> open() { return NewAuditStore(dir, "PC-07", clock); }
  std::string path(const char* name) { return JoinPath(dir, name); }
  std::string read(const char* name) {
    auto r = ReadFileBytes(path(name));
    return r.ok() ? *r : std::string();
  }
  void write(const char* name, std::string_view data) {
    ASSERT_TRUE(WriteFileBytes(path(name), data).ok());
  }

  std::string dir;
  FixedClock clock;
};

WorkRow row(std::string file, int excelRow, std::string meter, std::string message = "") {
  WorkRow r;
  r.FileName = file;
  r.SheetName = "Sheet1";
  r.ExcelRow = excelRow;
  r.Service = "123";
  r.Meter = meter;
  r.Month = "202601";
  r.NewReading = "4512";
  r.Reason = "5";
  r.Key = Format("%s|%s|%d|%s|%s|%s", r.FileName, r.SheetName, r.ExcelRow, r.Service,
                 AsciiUpper(r.Meter), r.Month);
  r.Message = message;
  return r;
}

const char kHeader[] =
    "timestamp,key,file,sheet,excel_row,service,meter,month,new_reading,reason,status,message,"
    "id,meter_key,machine,operator,created_at\n";

TEST_F(AuditStoreTest, FirstAppendWritesHeaderThenRecords) {
  auto store = open();
  AuditEntry a = store->Append(row("book.xlsx", 12, "m-1"), "UPDATED", "Data updated, ok", " Ana ");
  EXPECT_EQ(a.Timestamp, "2026-01-01 00:00:00");
  EXPECT_EQ(a.CreatedAt, 1767225600250);
  EXPECT_EQ(a.MeterKey, "0123|M-1|202601");
  EXPECT_EQ(a.MachineName, "PC-07");
  EXPECT_EQ(a.Operator, "Ana");
  EXPECT_EQ(a.ID, makeAuditEntryID(a));
  EXPECT_EQ(a.ID.size(), 24u);
  clock.Advance(1000);
  store->Append(row("book.xlsx", 13, "m-2"), "ERROR", "no record", "");
  std::string want = std::string(kHeader) +
                     "2026-01-01 00:00:00,book.xlsx|Sheet1|12|123|M-1|202601,book.xlsx,Sheet1,"
                     "12,123,m-1,202601,4512,5,UPDATED,\"Data updated, ok\"," +
                     a.ID + ",0123|M-1|202601,PC-07,Ana,1767225600250\n";
  std::string got = read(kAuditLogFileName);
  ASSERT_GT(got.size(), want.size());
  EXPECT_EQ(got.substr(0, want.size()), want);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 3);
  EXPECT_TRUE(store->LastWriteError().ok());
  EXPECT_EQ(fs::status(path(kAuditLogFileName)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(AuditStoreTest, ReopenLoadsBothColumnForms) {
  std::string file = kHeader;
  // A 17-column record from another machine, then an old 12-column one.
  file +=
      "2026-01-02 10:00:00,b.xlsx|S|4|0200|X1|202601,b.xlsx,S,4,0200,X1,202601,77,2,UPDATED,ok,"
      "id17,0200|X1|202601,PC-09,Bo,1767348000000\n";
  file +=
      "2025-12-31 08:30:00,old.xlsx|S|9|123|Q9|202512,old.xlsx,S, 9 ,123,q9,202512,5,1,UPDATED,"
      "done\n";
  file += "short,row\n";
  write(kAuditLogFileName, file);
  auto store = open();
  EXPECT_EQ(store->DamagedRecords(), 0);
  auto entries = store->Entries();
  ASSERT_EQ(entries.size(), 2u);
  const AuditEntry& old = entries[0];  // sorted by creation time
  EXPECT_EQ(old.MachineName, "PC-07");
  EXPECT_EQ(old.Operator, "");
  EXPECT_EQ(old.ExcelRow, 9);
  EXPECT_EQ(old.MeterKey, "0123|Q9|202512");
  EXPECT_EQ(old.CreatedAt, 1767169800000);
  AuditEntry withZero = old;
  withZero.CreatedAt = 0;
  EXPECT_EQ(old.ID, makeAuditEntryID(withZero));
  const AuditEntry& e17 = entries[1];
  EXPECT_EQ(e17.ID, "id17");
  EXPECT_EQ(e17.MachineName, "PC-09");
  EXPECT_EQ(e17.Operator, "Bo");
  EXPECT_EQ(e17.CreatedAt, 1767348000000);
  EXPECT_EQ(store->Machines(), (std::vector<std::string>{"PC-07", "PC-09"}));
}

TEST_F(AuditStoreTest, MissingHeaderStillLoads) {
  write(kAuditLogFileName, "2026-01-02 10:00:00,k1,f,s,1,123,m,202601,1,1,UPDATED,ok\n");
  auto store = open();
  EXPECT_EQ(store->EntryCount(), 1u);
  EXPECT_TRUE(store->IsDone("k1").has_value());
}

TEST_F(AuditStoreTest, DamagedRecordsAreSkippedAndCounted) {
  std::string file = kHeader;
  file += "2026-01-02 10:00:00,k1,f,s,1,123,m1,202601,1,1,UPDATED,o\"k\n";  // stray quote
  file += "2026-01-02 10:00:01,k2,f,s,2,123,m2,202601,1,1,UPDATED,ok\n";
  file += "2026-01-02 10:00:02,k3,f,s,3,123,m3,202601,1,1,UPDATED,\"torn";
  write(kAuditLogFileName, file);
  auto store = open();
  EXPECT_EQ(store->DamagedRecords(), 2);
  EXPECT_EQ(store->EntryCount(), 1u);
  EXPECT_TRUE(store->IsDone("k2").has_value());
  EXPECT_FALSE(store->IsDone("k1").has_value());
  EXPECT_EQ(Format(kDamagedRecordsLogFormat, store->Path(), store->DamagedRecords()),
            "Audit log " + path(kAuditLogFileName) + ": skipped 2 damaged record(s).");
}

// Cuts a written log at every length: complete records load, a cut record is
// the one damaged record, and an append after the cut is never lost.
TEST_F(AuditStoreTest, TruncatedAtEveryLength) {
  std::vector<std::string> ids;
  std::vector<size_t> ends;  // file size after each record, the header first
  {
    auto store = open();
    auto add = [&](const WorkRow& r, const char* status, const char* message) {
      clock.Advance(1);
      ids.push_back(store->Append(r, status, message).ID);
      ends.push_back(static_cast<size_t>(fs::file_size(path(kAuditLogFileName))));
    };
    ends.push_back(sizeof kHeader - 1);
    add(row("a.xlsx", 1, "m1"), "UPDATED", "Data updated");
    add(row("a, b.xlsx", 2, "m2"), "SKIPPED", "said \"no\"\nline 2");
    add(row("c.xlsx", 3, "m3"), "ERROR", " lead");
  }
  std::string full = read(kAuditLogFileName);
  ASSERT_EQ(full.size(), ends.back());
  for (size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(kAuditLogFileName, std::string_view(full).substr(0, len));
    size_t complete = 0;
    bool cut = len > 0;
    for (size_t e : ends) {
      if (e <= len) ++complete;
      if (e == len) cut = false;
    }
    size_t wantEntries = complete > 0 ? complete - 1 : 0;
    std::string newID;
    {
      auto store = open();
      ASSERT_EQ(store->EntryCount(), wantEntries);
      ASSERT_EQ(store->DamagedRecords(), cut ? 1 : 0);
      auto entries = store->Entries();
      for (size_t k = 0; k < wantEntries; ++k) EXPECT_EQ(entries[k].ID, ids[k]);
      clock.Advance(1);
      newID = store->Append(row("d.xlsx", 4, "m4"), "UPDATED", "Data updated").ID;
    }
    auto store = open();
    std::set<std::string> loaded;
    for (const AuditEntry& e : store->Entries()) loaded.insert(e.ID);
    for (size_t k = 0; k < wantEntries; ++k) EXPECT_TRUE(loaded.count(ids[k])) << k;
    EXPECT_TRUE(loaded.count(newID));
    EXPECT_TRUE(store->IsDone("d.xlsx|Sheet1|4|123|M4|202601").has_value());
    std::string after = read(kAuditLogFileName);
    if (len == 0) {
      EXPECT_EQ(after.substr(0, sizeof kHeader - 1), kHeader);
    }
  }
}

TEST_F(AuditStoreTest, DoneIndexCountsOnlyUpdated) {
  auto store = open();
  store->Append(row("a.xlsx", 1, "m1"), "VERIFIED", "");
  store->Append(row("a.xlsx", 2, "m2"), "updated", "");
  store->Append(row("a.xlsx", 3, "m3"), "SKIPPED", "");
  EXPECT_FALSE(store->IsDone("a.xlsx|Sheet1|1|123|M1|202601", "0123|M1|202601").has_value());
  EXPECT_FALSE(store->IsDone("a.xlsx|Sheet1|2|123|M2|202601", "0123|M2|202601").has_value());
  EXPECT_FALSE(store->IsDone("a.xlsx|Sheet1|3|123|M3|202601", "0123|M3|202601").has_value());

  // Two files update the same meter: the meter key finds the one indexed last.
  clock.Advance(5);
  store->Append(row("a.xlsx", 4, "m4"), "UPDATED", "first");
  clock.Advance(5);
  AuditEntry second = store->Append(row("b.xlsx", 9, "M4"), "UPDATED", "second");
  auto byMeter = store->IsDone("other-key", "0123|M4|202601");
  ASSERT_TRUE(byMeter.has_value());
  EXPECT_EQ(byMeter->ID, second.ID);
  auto byRow = store->IsDone("a.xlsx|Sheet1|4|123|M4|202601", "0123|M4|202601");
  ASSERT_TRUE(byRow.has_value());
  EXPECT_EQ(byRow->Message, "first");
  EXPECT_FALSE(store->IsDone("other-key", "").has_value());
  EXPECT_FALSE(store->IsDone("other-key").has_value());

  // a.xlsx: row 4 by its key; b.xlsx: row 9 by its key, the meter counted once.
  EXPECT_EQ(store->FileUpdatedCount("a.xlsx"), 1);
  EXPECT_EQ(store->FileUpdatedCount("b.xlsx"), 1);
  EXPECT_EQ(store->FileUpdatedCount("c.xlsx"), 0);
}

TEST_F(AuditStoreTest, FileUpdatedCountAddsMetersDoneWithoutRowKey) {
  auto store = open();
  AuditEntry peer;
  peer.Key = "";
  peer.FileName = "mail.xlsx";
  peer.Service = "123";
  peer.Meter = "z1";
  peer.Month = "202601";
  peer.Status = "UPDATED";
  peer.Timestamp = "2026-01-01 00:00:00";
  // Without a key the cache would skip it on reload, but a merge indexes it.
  EXPECT_EQ(store->MergeRemote({peer}, {}), 1);
  store->Append(row("mail.xlsx", 2, "z2"), "UPDATED", "");
  EXPECT_EQ(store->FileUpdatedCount("mail.xlsx"), 2);
}

TEST_F(AuditStoreTest, MergeRemoteDeduplicatesAndPersists) {
  auto store = open();
  AuditEntry peer;
  peer.Key = "p.xlsx|S|1|0123|P1|202601";
  peer.FileName = "p.xlsx";
  peer.Service = "0123";
  peer.Meter = "P1";
  peer.Month = "202601";
  peer.Status = "UPDATED";
  peer.MachineName = "PC-09";
  peer.Timestamp = "2026-01-03 09:00:00";
  AuditEntry peer2 = peer;
  peer2.Key = "p.xlsx|S|2|0123|P2|202601";
  peer2.Meter = "P2";
  BatchRun run;
  run.MachineName = "PC-09";
  run.Operator = "Cy";
  run.Mode = "live";
  run.CreatedAt = 1767430800000;
  run.Workbooks = "p.xlsx";

  EXPECT_EQ(store->MergeRemote({peer, peer2}, {run}), 3);
  std::string cache = read(kRemoteCacheFileName);
  std::string runsFile = read(kRunsFileName);
  EXPECT_EQ(store->MergeRemote({peer, peer2}, {run}), 0);
  EXPECT_EQ(read(kRemoteCacheFileName), cache);
  EXPECT_EQ(read(kRunsFileName), runsFile);
  EXPECT_EQ(std::count(cache.begin(), cache.end(), '\n'), 2);
  EXPECT_FALSE(FileExists(path(kAuditLogFileName)));

  // Written as indexed: meter key, ID and creation time filled in.
  auto first = ParseJson(cache.substr(0, cache.find('\n')));
  ASSERT_TRUE(first.has_value());
  AuditEntry indexed = peer;
  indexed.MeterKey = "0123|P1|202601";
  indexed.ID = makeAuditEntryID(indexed);
  indexed.CreatedAt = 1767430800000;
  EXPECT_EQ(AuditEntryFromJson(*first), indexed);
  auto runs = store->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ID, makeBatchRunID(run));
  EXPECT_EQ(runsFile, DumpJson(BatchRunToJson(runs[0])) + "\n");

  auto reopened = open();
  EXPECT_EQ(reopened->Entries(), store->Entries());
  EXPECT_EQ(reopened->Runs(), store->Runs());
  EXPECT_TRUE(reopened->IsDone("x", "0123|P2|202601").has_value());
  EXPECT_EQ(reopened->MergeRemote({peer}, {run}), 0);
}

TEST_F(AuditStoreTest, AppendRunFillsAndSorts) {
  auto store = open();
  BatchRun late;
  late.Operator = "Ana";
  late.Mode = "live";
  late.StartedAt = "2026-01-01 00:00:00";
  BatchRun stored = store->AppendRun(late);
  EXPECT_EQ(stored.MachineName, "PC-07");
  EXPECT_EQ(stored.CreatedAt, 1767225600250);
  EXPECT_EQ(stored.ID, makeBatchRunID(stored));
  BatchRun early = late;
  early.CreatedAt = 1000;
  BatchRun storedEarly = store->AppendRun(early);
  EXPECT_EQ(store->AppendRun(early).ID, storedEarly.ID);  // known: not written again
  auto runs = store->Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].ID, storedEarly.ID);
  EXPECT_EQ(runs[1].ID, stored.ID);
  std::string file = read(kRunsFileName);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
  EXPECT_EQ(open()->Runs(), runs);

  // Machines named only by a run count too.
  BatchRun peerRun;
  peerRun.MachineName = "PC-11";
  peerRun.CreatedAt = 7;
  EXPECT_EQ(store->MergeRemote({}, {peerRun}), 1);
  EXPECT_EQ(store->RunCount(), 3u);
  EXPECT_EQ(store->Machines(), (std::vector<std::string>{"PC-07", "PC-11"}));
}

TEST_F(AuditStoreTest, JsonLinesSkipBadLinesAndStopAtOverlongLine) {
  std::string cache;
  cache += R"({"key":"k1","status":"UPDATED","meter":"m","service":"123","month":"202601"})"
           "\r\n";
  cache += "not json\n";
  cache += R"({"key":"","status":"UPDATED"})"
           "\n";
  cache += R"({"key":"k2","excelRow":"bad"})"
           "\n";
  cache += "\n";
  cache += R"({"key":"k3"})"
           "\n";
  cache += "{\"key\":\"" + std::string(kMaxJsonLine, 'x') + "\"}\n";
  cache += R"({"key":"k4"})"
           "\n";
  write(kRemoteCacheFileName, cache);
  // A torn last run line is skipped; an append after it starts a new line.
  write(kRunsFileName, R"({"id":"run_a","createdAt":2})"
                       "\n"
                       R"({"id":"")"
                       "\n"
                       R"({"id":"run_b","cre)");
  auto store = open();
  auto entries = store->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Key, "k1");  // equal creation times keep file order
  EXPECT_EQ(entries[1].Key, "k3");
  EXPECT_TRUE(store->IsDone("k1").has_value());
  EXPECT_FALSE(store->IsDone("k4").has_value());
  ASSERT_EQ(store->Runs().size(), 1u);
  BatchRun r;
  r.ID = "run_c";
  store->AppendRun(r);
  EXPECT_EQ(open()->Runs().size(), 2u);
}

TEST_F(AuditStoreTest, WriteFailureKeepsEntryInMemoryAndIsReported) {
  auto store = NewAuditStore(JoinPath(dir, "missing-folder"), "PC-07", clock);
  AuditEntry e = store->Append(row("a.xlsx", 1, "m1"), "UPDATED", "");
  EXPECT_TRUE(store->IsDone(e.Key).has_value());
  EXPECT_EQ(store->EntryCount(), 1u);
  Status st = store->LastWriteError();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind(
                "open " + JoinPath(JoinPath(dir, "missing-folder"), kAuditLogFileName) + ": ", 0),
            0u)
      << st.message();
}

TEST_F(AuditStoreTest, ExportQuotesAndPrefixesFormulas) {
  auto store = open();
  EXPECT_EQ(store->ReadCSVBytes(),
            "timestamp,machine,operator,file,sheet,excel_row,service,meter,month,new_reading,"
            "reason,status,message\n");
  store->Append(row("=HYPERLINK(\"x\").xlsx", 3, "m1"), "ERROR", "bad, value", "@op");
  std::string csv = store->ReadCSVBytes();
  std::string line = csv.substr(csv.find('\n') + 1);
  EXPECT_EQ(line,
            "2026-01-01 00:00:00,PC-07,'@op,\"'=HYPERLINK(\"\"x\"\").xlsx\",Sheet1,3,123,m1,"
            "202601,4512,5,ERROR,\"bad, value\"\n");
  // The file on disk keeps the text as it is.
  EXPECT_NE(read(kAuditLogFileName).find(",\"=HYPERLINK(\"\"x\"\").xlsx\","), std::string::npos);
}

TEST_F(AuditStoreTest, ConcurrentAppendsAndReads) {
  auto store = open();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)store->EntryCount();
      (void)store->Machines();
      (void)store->IsDone("a.xlsx|Sheet1|1|123|M1|202601");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        store->Append(row("a.xlsx", t * 100 + i, "m" + std::to_string(i)), "UPDATED", "");
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(store->EntryCount(), 100u);
  EXPECT_EQ(open()->EntryCount(), 100u);
}

}  // namespace
}  // namespace tarvo
