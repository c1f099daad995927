#include "audit/audit_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "audit/audit_csv.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"
#include "testing/shared_material.h"
#include "testing/small_disk.h"
#include "testing/temp_folder.h"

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
  std::unique_ptr<AuditStore> open() { return NewAuditStore(dir, "PC-07", clock); }
  std::string path(const char* name) { return JoinPath(dir, name); }
  std::string read(const char* name) {
    auto r = platform::ReadFileBytes(path(name));
    return r.ok() ? *r : std::string();
  }
  void write(const char* name, std::string_view data) {
    ASSERT_TRUE(platform::ReplaceFileAtomic(path(name), data).ok());
  }

  testing::TempFolder folder_{"audit"};
  std::string dir = folder_.path();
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

// The value of a result that must have succeeded.
template <typename T>
T must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? std::move(r).value() : T();
}

// A damaged audit log record and the meter key it is listed under, if any.
struct Case17 {
  const char* name;
  std::string line;
  std::string meterKey;
};

const char kHeader[] =
    "timestamp,key,file,sheet,excel_row,service,meter,month,new_reading,reason,status,message,"
    "id,meter_key,machine,operator,created_at\n";

TEST_F(AuditStoreTest, FirstAppendWritesHeaderThenRecords) {
  auto store = open();
  AuditEntry a = must(
      store->Append(row("book.xlsx", 12, "m-1"), RowStatus::kUpdated, "Data updated, ok", " Ana "));
  EXPECT_EQ(a.Timestamp, "2026-01-01 00:00:00");
  EXPECT_EQ(a.CreatedAt, 1767225600250);
  EXPECT_EQ(a.MeterKey, "0123|M-1|202601");
  EXPECT_EQ(a.MachineName, "PC-07");
  EXPECT_EQ(a.Operator, "Ana");
  EXPECT_EQ(a.ID, makeAuditEntryID(a));
  EXPECT_EQ(a.ID.size(), 24u);
  clock.Advance(1000);
  must(store->Append(row("book.xlsx", 13, "m-2"), RowStatus::kError, "no record", ""));
  std::string want = std::string(kHeader) +
                     "2026-01-01 00:00:00,book.xlsx|Sheet1|12|123|M-1|202601,book.xlsx,Sheet1,"
                     "12,123,m-1,202601,4512,5,UPDATED,\"Data updated, ok\"," +
                     a.ID + ",0123|M-1|202601,PC-07,Ana,1767225600250\n";
  std::string got = read(kAuditLogFileName);
  ASSERT_GT(got.size(), want.size());
  EXPECT_EQ(got.substr(0, want.size()), want);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 3);
  EXPECT_EQ(fs::status(path(kAuditLogFileName)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(AuditStoreTest, ReopenLoadsBothColumnForms) {
  std::string file = kHeader;
  // A 17-column record from another machine, then an old 12-column one.
  AuditEntry fromPeer;
  fromPeer.MachineName = "PC-09";
  fromPeer.Key = "b.xlsx|S|4|0200|X1|202601";
  fromPeer.Status = RowStatus::kUpdated;
  fromPeer.NewReading = "77";
  fromPeer.Reason = "2";
  fromPeer.CreatedAt = 1767348000000;
  fromPeer.Timestamp = "2026-01-02 10:00:00";
  const std::string id17 = makeAuditEntryID(fromPeer);
  file +=
      "2026-01-02 10:00:00,b.xlsx|S|4|0200|X1|202601,b.xlsx,S,4,0200,X1,202601,77,2,UPDATED,ok," +
      id17 + ",0200|X1|202601,PC-09,Bo,1767348000000\n";
  file +=
      "2025-12-31 08:30:00,old.xlsx|S|9|123|Q9|202512,old.xlsx,S, 9 ,123,q9,202512,5,1,UPDATED,"
      "done\n";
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
  EXPECT_EQ(e17.ID, id17);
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

// A file of the trail that exists but cannot be read is a load error (the
// done index lacks its meters); missing files and the run history are not.
TEST_F(AuditStoreTest, UnreadableTrailFileIsALoadError) {
  struct Case {
    const char* unreadable;  // made a folder, which opens but does not read
    bool error;
  };
  const Case cases[] = {
      {nullptr, false},
      {kAuditLogFileName, true},
      {kRemoteCacheFileName, true},
      {kRunsFileName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unreadable ? c.unreadable : "none");
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.unreadable) fs::create_directories(path(c.unreadable));
    auto store = open();
    Status load = store->LoadError();
    EXPECT_EQ(!load.ok(), c.error) << load.message();
    if (c.error) {
      EXPECT_EQ(load.message().rfind(std::string("read ") + path(c.unreadable) + ": ", 0), 0u)
          << load.message();
    }
  }
}

// Damaged records fail toward "done": those that still name a service, a
// meter, a month and a status are kept for that meter, and each is listed
// by its line.
TEST_F(AuditStoreTest, DamagedRecordsAreKeptForTheirMeterAndListed) {
  std::string file = kHeader;
  file += "2026-01-02 10:00:00,k1,f,s,1,123,m1,202601,1,1,UPDATED,o\"k\n";  // stray quote
  file += "2026-01-02 10:00:01,k2,f,s,2,123,m2,202601,1,1,UPDATED,ok\n";
  file += "2026-01-02 10:00:01,k5,f,s,5,bad,m5,202601,1,1,UPDATED,o\"k\n";  // no service
  file += "2026-01-02 10:00:02,k3,f,s,3,123,m3,202601,1,1,UPDATED,\"torn";
  write(kAuditLogFileName, file);
  auto store = open();
  EXPECT_EQ(store->DamagedRecords(), 3);
  EXPECT_EQ(store->EntryCount(), 3u);
  EXPECT_TRUE(store->IsDone("k2").has_value());
  EXPECT_TRUE(store->IsDone("k1", "0123|M1|202601").has_value());
  EXPECT_TRUE(store->IsDone("x", "0123|M3|202601").has_value());
  EXPECT_FALSE(store->IsDone("k5").has_value());
  auto damage = store->LoadDamage();
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(DamagedRecordsNote(damage[0]),
            "Audit log " + path(kAuditLogFileName) +
                ": 3 damaged record(s) at line 2, 4, 5: 2 kept for the meter they name, 1 "
                "skipped.");
}

// A damaged record that names its service, meter and month but whose status
// cannot be read may have recorded an update: it is listed for a hold. One
// whose status begins another word, or that names no meter, is not.
TEST_F(AuditStoreTest, DamagedRecordsWithoutAReadableStatusAreListed) {
  const Case17 cases[] = {
      {"stray quote in the reason", "2026-01-02 10:00:00,k1,f,s,1,123,m1,202601,1,\"1,UPDATED,ok\n",
       "0123|M1|202601"},
      {"empty status, an ID its fields do not give",
       "2026-01-02 10:00:00,k1,f,s,1,123,m1,202601,1,1,,ok,zz,0123|M1|202601,PC-09,Bo,1\n",
       "0123|M1|202601"},
      {"cut before the status", "2026-01-02 10:00:00,k1,f,s,1,123,m1,202601,1", "0123|M1|202601"},
      {"cut in a status that is not an update",
       "2026-01-02 10:00:00,k1,f,s,1,123,m1,202601,1,1,SKI", ""},
      {"cut in the month", "2026-01-02 10:00:00,k1,f,s,1,123,m1,2026", ""},
      {"stray quote in the message: kept as updated",
       "2026-01-02 10:00:00,k1,f,s,1,123,m1,202601,1,1,UPDATED,o\"k\n", ""},
  };
  for (const Case17& c : cases) {
    SCOPED_TRACE(c.name);
    write(kAuditLogFileName, std::string(kHeader) + c.line);
    auto store = open();
    EXPECT_EQ(store->DamagedRecords(), 1);
    std::vector<AuditEntry> unread = store->DamagedWithoutStatus();
    ASSERT_EQ(unread.size(), c.meterKey.empty() ? 0u : 1u);
    if (unread.empty()) continue;
    EXPECT_EQ(unread[0].MeterKey, c.meterKey);
    EXPECT_EQ(unread[0].Meter, "m1");
    EXPECT_FALSE(store->IsDone("k1", c.meterKey).has_value());
  }
}

// A 17-column record whose ID is empty gets the one its fields give; one
// whose ID its fields do not give (a timestamp edited by hand, an ID made by
// another rule) keeps its ID and its meter done, and is listed as damaged.
TEST_F(AuditStoreTest, RecordsFailingTheIDCheckStayDone) {
  AuditEntry e;
  e.Timestamp = "2026-01-02 10:00:00";
  e.Key = "f|s|1|123|M1|202601";
  e.FileName = "f";
  e.SheetName = "s";
  e.ExcelRow = 1;
  e.Service = "123";
  e.Meter = "m1";
  e.Month = "202601";
  e.NewReading = "1";
  e.Reason = "1";
  e.Status = RowStatus::kUpdated;
  e.MeterKey = "0123|M1|202601";
  e.MachineName = "PC-07";
  e.CreatedAt = 1767348000000;
  e.ID = makeAuditEntryID(e);
  auto line = [](const AuditEntry& x) {
    std::string out;
    AppendAuditCsvRecord(&out, x);
    return out;
  };
  AuditEntry moved = e;
  moved.Timestamp = "2026-01-02 10:00:01";  // edited by hand, ID left as it was
  AuditEntry empty = e;
  empty.ID.clear();
  AuditEntry otherRule = e;
  otherRule.ID = "seeded-0001";
  AuditEntry noMeter = otherRule;
  noMeter.Meter.clear();
  AuditEntry wrongKey = otherRule;
  wrongKey.MeterKey = "0123|M0000002|202601";  // rebuilt from the fields
  struct Case {
    const char* name;
    AuditEntry entry;
    bool done;
    int damaged;
  };
  const Case cases[] = {
      {"derived ID", e, true, 0},
      {"empty ID", empty, true, 0},
      {"timestamp moved by a second", moved, true, 1},
      {"ID made by another rule", otherRule, true, 1},
      {"carried meter key of another meter", wrongKey, true, 1},
      {"no meter named", noMeter, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(kAuditLogFileName, std::string(kHeader) + line(c.entry));
    auto store = open();
    EXPECT_EQ(store->IsDone("x", "0123|M1|202601").has_value(), c.done);
    EXPECT_FALSE(store->IsDone("x", "0123|M0000002|202601").has_value());
    EXPECT_EQ(store->DamagedRecords(), c.damaged);
    if (c.damaged > 0) {
      EXPECT_EQ(store->LoadDamage().at(0).lines, std::vector<size_t>{2});
    }
    if (!c.done) continue;
    AuditEntry got = store->Entries().at(0);
    EXPECT_EQ(got.ID, c.entry.ID.empty() ? e.ID : c.entry.ID);
    EXPECT_EQ(got.MeterKey, "0123|M1|202601");
  }
}

// A seeded trail of a million records whose IDs no rule derived loads whole.
TEST_F(AuditStoreTest, MillionRecordsWithForeignIDsAllLoad) {
  constexpr int kRecords = 1000000;
  std::string log = kHeader;
  log.reserve(static_cast<size_t>(kRecords) * 100);
  for (int i = 0; i < kRecords; ++i) {
    log += "2026-01-02 10:00:00,k";
    log += std::to_string(i);
    log += ",f,s,1,123,M";
    log += std::to_string(i);
    log += ",202601,1,1,UPDATED,ok,seed";
    log += std::to_string(i);
    log += ",,PC-02,op,1767348000000\n";
  }
  write(kAuditLogFileName, log);
  std::string().swap(log);
  auto store = open();
  EXPECT_EQ(store->EntryCount(), static_cast<size_t>(kRecords));
  EXPECT_EQ(store->DamagedRecords(), kRecords);
  EXPECT_EQ(store->LoadDamage().at(0).kept, kRecords);
  EXPECT_TRUE(store->IsDone("x", "0123|M0|202601").has_value());
  EXPECT_TRUE(store->IsDone("x", "0123|M999999|202601").has_value());
  EXPECT_EQ(DamagedRecordsNote(store->LoadDamage().at(0)),
            "Audit log " + path(kAuditLogFileName) +
                ": 1000000 damaged record(s) at line 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, "
                "15, 16, 17, 18, 19, 20, 21 and 999980 more: 1000000 kept for the meter they "
                "name, 0 skipped.");
}

// The remote cache fails toward "done" too: a line cut short, a member of
// the wrong type or a missing row key keep the meter the line names.
TEST_F(AuditStoreTest, DamagedRemoteCacheLinesKeepTheirMeter) {
  const std::string good =
      R"({"id":"a1","timestamp":"2026-01-02 10:00:00","key":"f|s|1|0123|M1|202601",)"
      R"("meterKey":"0123|M1|202601","machineName":"PC-09","operator":"Bo","fileName":"f",)"
      R"("sheetName":"s","excelRow":1,"service":"0123","meter":"M1","month":"202601",)"
      R"("newReading":"1","reason":"1","status":"UPDATED","message":"Data updated",)"
      R"("createdAt":1767348000000})";
  struct Case {
    const char* name;
    std::string line;
    bool done;
    int damaged;
    bool withoutStatus = false;  // names the meter, its status unread
  };
  std::string wrongType = good;
  wrongType.replace(wrongType.find("\"excelRow\":1"), 12, "\"excelRow\":\"one\"");
  std::string noKey = good;
  noKey.replace(noKey.find("\"key\":\"f|s|1|0123|M1|202601\""), 28, "\"key\":\"\"");
  const Case cases[] = {
      {"whole line", good, true, 0},
      {"cut in the message", good.substr(0, good.find("Data upd")), true, 1},
      {"cut in the status", good.substr(0, good.find("UPDATED") + 3), true, 1},
      {"cut before the status", good.substr(0, good.find("\"status\"")), false, 1, true},
      {"member of the wrong type", wrongType, true, 1},
      {"no row key", noKey, true, 0},
      {"not an object", "[1,2]", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(kRemoteCacheFileName, "\n" + c.line + "\n");
    auto store = open();
    EXPECT_EQ(store->IsDone("x", "0123|M1|202601").has_value(), c.done);
    auto unread = store->DamagedWithoutStatus();
    ASSERT_EQ(unread.size(), c.withoutStatus ? 1u : 0u);
    if (c.withoutStatus) {
      EXPECT_EQ(unread[0].MeterKey, "0123|M1|202601");
    }
    auto damage = store->LoadDamage();
    ASSERT_EQ(damage.size(), c.damaged > 0 ? 1u : 0u);
    if (c.damaged == 0) continue;
    EXPECT_EQ(damage[0].path, path(kRemoteCacheFileName));
    EXPECT_EQ(damage[0].lines, std::vector<size_t>{2});
    EXPECT_EQ(damage[0].kept, c.done ? 1 : 0);
  }
}

// A run line without an ID gets the one its fields give; a line that is no
// run is listed with its line number.
TEST_F(AuditStoreTest, RunsFileFillsEmptyIDsAndListsDamagedLines) {
  BatchRun r;
  r.MachineName = "PC-09";
  r.Mode = "live";
  r.CreatedAt = 5;
  write(kRunsFileName, DumpJson(BatchRunToJson(r)) + "\n{\"id\":\"run_x\",\"mode\":\n" +
                           R"({"id":"run_y","totalRows":"many"})" + "\n");
  auto store = open();
  auto runs = store->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ID, makeBatchRunID(r));
  auto damage = store->LoadDamage();
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(DamagedRecordsNote(damage[0]),
            "Runs file " + path(kRunsFileName) + ": 2 damaged record(s) at line 2, 3: skipped.");
}

// A torn last line that a later append ended with a line feed is counted
// as damaged; it keeps its meter done once its service, meter, month and
// status are whole (a status cut short is the start of "UPDATED"). The
// 12-column form of older files still loads.
TEST_F(AuditStoreTest, TornLineEndedByLaterAppendIsCounted) {
  AuditEntry e;
  e.MachineName = "PC-09";
  e.Key = "k1";
  e.Status = RowStatus::kUpdated;
  e.NewReading = "1";
  e.Reason = "1";
  e.CreatedAt = 1767348000000;
  e.Timestamp = "2026-01-02 10:00:00";
  const std::string full = "2026-01-02 10:00:00,k1,f,s,1,123,m1,202601,1,1,UPDATED,ok," +
                           makeAuditEntryID(e) + ",0123|M1|202601,PC-09,Bo,1767348000000\n";
  struct Case {
    const char* name;
    std::string tail;  // what the interrupted write left after the header
    int damaged;
    size_t entries;  // before the new record
  };
  std::vector<Case> cases = {
      {"cut in the key", full.substr(0, 22), 1, 0},
      {"cut in the month", full.substr(0, full.find(",1,1,UPDATED") - 2), 1, 0},
      {"cut in the status", full.substr(0, full.find(",ok,") - 3), 1, 1},
      {"cut after field 11", full.substr(0, full.find(",ok,")), 1, 1},
      {"cut in the id", full.substr(0, full.find(",ok,") + 8), 1, 1},
      {"cut in the operator", full.substr(0, full.find(",Bo,") + 2), 1, 1},
      {"cut in the creation time", full.substr(0, full.size() - 4), 1, 1},
      {"old 12-column record", full.substr(0, full.find(",ok,") + 3) + "\n", 0, 1},
      {"whole record, line feed missing", full.substr(0, full.size() - 1), 0, 1},
      {"header only", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(kAuditLogFileName, std::string(kHeader) + c.tail);
    clock.Advance(1);
    std::string id =
        must(open()->Append(row("d.xlsx", 4, "m4"), RowStatus::kUpdated, "Data updated")).ID;
    auto store = open();
    EXPECT_EQ(store->DamagedRecords(), c.damaged);
    ASSERT_EQ(store->EntryCount(), c.entries + 1);
    auto entries = store->Entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const AuditEntry& e) { return e.ID == id; }));
    EXPECT_EQ(store->IsDone("k1", "0123|M1|202601").has_value(), c.entries == 1);
  }
}

// Cuts a written log at every length: complete records load, a cut record is
// the one damaged record, an append after the cut is never lost, and the cut
// record is not lost unseen after that append either. The updated meter is
// done at every length that reaches the first letter of its status.
TEST_F(AuditStoreTest, TruncatedAtEveryLength) {
  std::vector<std::string> ids, keys;
  std::vector<RowStatus> statuses;
  std::vector<size_t> ends;  // file size after each record, the header first
  {
    auto store = open();
    auto add = [&](const WorkRow& r, RowStatus status, const char* message) {
      clock.Advance(1);
      ids.push_back(must(store->Append(r, status, message)).ID);
      keys.push_back(r.Key);
      statuses.push_back(status);
      ends.push_back(static_cast<size_t>(fs::file_size(path(kAuditLogFileName))));
    };
    ends.push_back(sizeof kHeader - 1);
    add(row("a.xlsx", 1, "m1"), RowStatus::kUpdated, "Data updated");
    add(row("a, b.xlsx", 2, "m2"), RowStatus::kSkipped, "said \"no\"\nline 2");
    add(row("c.xlsx", 3, "m3"), RowStatus::kError, " lead");
  }
  std::string full = read(kAuditLogFileName);
  ASSERT_EQ(full.size(), ends.back());
  const size_t updatedAt = full.find(",UPDATED,") + 1;
  const char kUpdatedMeter[] = "0123|M1|202601";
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
    const bool named = len > updatedAt;
    std::string newID;
    {
      auto store = open();
      ASSERT_EQ(store->DamagedRecords(), cut ? 1 : 0);
      int kept = cut ? store->LoadDamage().at(0).kept : 0;
      ASSERT_EQ(store->EntryCount(), wantEntries + static_cast<size_t>(kept));
      std::set<std::string> loaded;
      for (const AuditEntry& e : store->Entries()) loaded.insert(e.ID);
      for (size_t k = 0; k < wantEntries; ++k) EXPECT_TRUE(loaded.count(ids[k])) << k;
      EXPECT_EQ(store->IsDone("x", kUpdatedMeter).has_value(), named);
      clock.Advance(1);
      newID = must(store->Append(row("d.xlsx", 4, "m4"), RowStatus::kUpdated, "Data updated")).ID;
    }
    auto store = open();
    // Once the append ended its line, the cut record is never dropped
    // unseen: it is counted as damaged, or it loads with its key and status
    // whole (cut only in the message it reads as the old 12-column form; cut
    // just before its line feed it is whole). A header cut after its first
    // field is still the header.
    bool headerRecord = len >= 9 && len < sizeof kHeader - 1;
    size_t cutLoaded = store->EntryCount() - wantEntries - 1;
    EXPECT_LE(cutLoaded, 1u);
    EXPECT_EQ(cutLoaded == 1 || store->DamagedRecords() == 1, cut && !headerRecord);
    std::set<std::string> loaded;
    for (const AuditEntry& e : store->Entries()) {
      loaded.insert(e.ID);
      if (cutLoaded == 1 && e.ID != newID &&
          std::find(ids.begin(), ids.begin() + wantEntries, e.ID) == ids.begin() + wantEntries &&
          store->DamagedRecords() == 0) {
        EXPECT_EQ(e.Key, keys[wantEntries]);
        EXPECT_EQ(e.Status, statuses[wantEntries]);
      }
    }
    for (size_t k = 0; k < wantEntries; ++k) EXPECT_TRUE(loaded.count(ids[k])) << k;
    EXPECT_TRUE(loaded.count(newID));
    EXPECT_TRUE(store->IsDone("d.xlsx|Sheet1|4|123|M4|202601").has_value());
    EXPECT_EQ(store->IsDone("x", kUpdatedMeter).has_value(), named);
    std::string after = read(kAuditLogFileName);
    if (len == 0) {
      EXPECT_EQ(after.substr(0, sizeof kHeader - 1), kHeader);
    }
  }
}

// A log of several read pieces loads as the whole bytes parse: records
// across a piece boundary, CR LF line ends, a last line without its line
// feed, a torn record whose open quote runs over the boundary.
TEST_F(AuditStoreTest, LargeLogLoadsAcrossReadPieces) {
  std::string log = kHeader;
  std::vector<std::string> ids;
  for (int i = 0; log.size() < (5 << 19); ++i) {
    AuditEntry e;
    e.MachineName = "PC-09";
    e.Key = Format("book.xlsx|Sheet1|%d|0123|M%d|202601", i + 2, i);
    e.FileName = "book.xlsx";
    e.Service = "0123";
    e.Meter = Format("M%d", i);
    e.Month = "202601";
    e.Status = i % 3 ? RowStatus::kUpdated : RowStatus::kError;
    e.Message = i % 5 ? "Data updated" : "said \"no\",\nline 2";
    e.CreatedAt = 1767348000000 + i;
    e.Timestamp = "2026-01-02 10:00:00";
    e.MeterKey = makeMeterKey(e.Service, e.Meter, e.Month);
    e.ID = makeAuditEntryID(e);
    ids.push_back(e.ID);
    AppendAuditCsvRecord(&log, e);
  }
  std::string crlf;
  for (char c : log) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // A record torn in an open quote just before the first piece boundary.
  std::string torn = log;
  size_t lineStart = torn.rfind('\n', (1 << 20) - 40) + 1;
  torn.insert(lineStart, "2026-01-02 10:00:00,torn,\"cut short\n");
  struct Case {
    const char* name;
    std::string data;
    int damaged;
    size_t lost;  // entries at the end not loaded
  };
  const Case cases[] = {
      {"line feeds", log, 0, 0},
      {"CR LF line ends", crlf, 0, 0},
      // A write cut short: nothing after it ended the line. The record is
      // whole but for its line feed: kept.
      {"last line without its line feed", log.substr(0, log.size() - 1), 1, 0},
      {"torn record across the boundary", torn, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(kAuditLogFileName, c.data);
    std::vector<std::string> whole;
    AuditCsvCounts counts =
        ParseAuditCsv(c.data, "PC-07", [&](AuditEntry&& e) { whole.push_back(e.ID); });
    EXPECT_EQ(counts.damaged, c.damaged);
    auto store = open();
    EXPECT_EQ(store->DamagedRecords(), c.damaged);
    std::vector<std::string> loaded;
    for (const AuditEntry& e : store->Entries()) loaded.push_back(e.ID);
    std::sort(loaded.begin(), loaded.end());
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(loaded, whole);
    std::vector<std::string> want(ids.begin(), ids.end() - c.lost);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(loaded, want);
    EXPECT_TRUE(store->IsDone("book.xlsx|Sheet1|3|0123|M1|202601").has_value());
  }

  // The remote cache in pieces too: a line across the boundary, the last
  // one without its line feed.
  std::string cache;
  int lines = 0;
  for (; cache.size() < (3 << 19); ++lines) {
    AuditEntry e;
    e.Key = Format("k%d", lines);
    e.Status = RowStatus::kUpdated;
    e.Message = std::string(100, 'm');
    e.CreatedAt = lines + 1;
    cache += DumpJson(AuditEntryToJson(e)) + "\n";
  }
  cache.pop_back();
  write(kAuditLogFileName, "");
  write(kRemoteCacheFileName, cache);
  auto store = open();
  EXPECT_EQ(store->EntryCount(), static_cast<size_t>(lines));
  EXPECT_TRUE(store->IsDone(Format("k%d", lines - 1)).has_value());
}

TEST_F(AuditStoreTest, DoneIndexCountsOnlyUpdated) {
  auto store = open();
  must(store->Append(row("a.xlsx", 1, "m1"), RowStatus::kVerified, ""));
  // A peer's record whose status is not ours exactly does not count as done.
  AuditEntry peer;
  peer.Key = "a.xlsx|Sheet1|2|123|M2|202601";
  peer.Service = "123";
  peer.Meter = "m2";
  peer.Month = "202601";
  peer.Status = RecordedStatus::FromText("updated");
  peer.MachineName = "PC-07";
  peer.Timestamp = "2026-01-01 00:00:00";
  EXPECT_EQ(must(store->MergeRemote({peer}, {})), 1);
  must(store->Append(row("a.xlsx", 3, "m3"), RowStatus::kSkipped, ""));
  EXPECT_FALSE(store->IsDone("a.xlsx|Sheet1|1|123|M1|202601", "0123|M1|202601").has_value());
  EXPECT_FALSE(store->IsDone("a.xlsx|Sheet1|2|123|M2|202601", "0123|M2|202601").has_value());
  EXPECT_FALSE(store->IsDone("a.xlsx|Sheet1|3|123|M3|202601", "0123|M3|202601").has_value());

  // Two files update the same meter: the meter key finds the one indexed last.
  clock.Advance(5);
  must(store->Append(row("a.xlsx", 4, "m4"), RowStatus::kUpdated, "first"));
  clock.Advance(5);
  AuditEntry second = must(store->Append(row("b.xlsx", 9, "M4"), RowStatus::kUpdated, "second"));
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
  peer.Status = RowStatus::kUpdated;
  peer.Timestamp = "2026-01-01 00:00:00";
  // Without a key the cache would skip it on reload, but a merge indexes it.
  EXPECT_EQ(must(store->MergeRemote({peer}, {})), 1);
  must(store->Append(row("mail.xlsx", 2, "z2"), RowStatus::kUpdated, ""));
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
  peer.Status = RowStatus::kUpdated;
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

  EXPECT_EQ(must(store->MergeRemote({peer, peer2}, {run})), 3);
  std::string cache = read(kRemoteCacheFileName);
  std::string runsFile = read(kRunsFileName);
  EXPECT_EQ(must(store->MergeRemote({peer, peer2}, {run})), 0);
  EXPECT_EQ(read(kRemoteCacheFileName), cache);
  EXPECT_EQ(read(kRunsFileName), runsFile);
  EXPECT_EQ(std::count(cache.begin(), cache.end(), '\n'), 2);
  EXPECT_FALSE(platform::FileExists(path(kAuditLogFileName)));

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
  Json runLine = BatchRunToJson(runs[0]);
  runLine["via"] = "sync";  // a peer's run
  EXPECT_EQ(runsFile, DumpJson(runLine) + "\n");

  auto reopened = open();
  EXPECT_EQ(reopened->Entries(), store->Entries());
  EXPECT_EQ(reopened->Runs(), store->Runs());
  EXPECT_TRUE(reopened->IsDone("x", "0123|P2|202601").has_value());
  EXPECT_EQ(must(reopened->MergeRemote({peer}, {run})), 0);
}

// A peer's record counts for the meter its own service, meter and month
// name, never for the one its carried meter key or row key names.
TEST_F(AuditStoreTest, PeerRecordCountsForTheMeterItsFieldsName) {
  AuditEntry forged;
  forged.MachineName = "PC-09";
  forged.Service = "0123";
  forged.Meter = "OTHER999";
  forged.Month = "202601";
  forged.Status = RowStatus::kUpdated;
  forged.Timestamp = "2026-01-03 09:00:00";
  struct Case {
    const char* name;
    std::string key, meterKey;
    int64_t mismatches;
  };
  const Case cases[] = {
      {"meter key of another meter", "p.xlsx|S|1|0123|OTHER999|202601", "0123|M0000002|202601", 1},
      {"row key of another meter", "p.xlsx|S|2|0123|M0000002|202601", "", 1},
      {"both", "p.xlsx|S|2|0123|M0000002|202601", "0123|M0000002|202601", 1},
      {"honest", "p.xlsx|S|3|123|other999|202601", "0123|OTHER999|202601", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    AuditEntry e = forged;
    e.Key = c.key;
    e.MeterKey = c.meterKey;
    for (int pass = 0; pass < 2; ++pass) {  // merged, then loaded from the cache
      SCOPED_TRACE(pass == 0 ? "merged" : "after a restart");
      auto store = open();
      if (pass == 0) {
        EXPECT_EQ(must(store->MergeRemote({e}, {})), 1);
        EXPECT_EQ(store->PeerChecks().keyMismatches, c.mismatches);
      }
      EXPECT_FALSE(
          store->IsDone("p.xlsx|S|2|0123|M0000002|202601", "0123|M0000002|202601").has_value());
      EXPECT_TRUE(store->IsDone("x", "0123|OTHER999|202601").has_value());
      EXPECT_EQ(store->Entries().at(0).MeterKey, "0123|OTHER999|202601");
    }
  }
}

// A record under an ID already held with other content is kept beside it:
// the "UPDATED" one makes its meter done whichever came first, and again
// after a restart.
TEST_F(AuditStoreTest, UpdatedWinsOverAnotherRecordWithItsID) {
  AuditEntry real;
  real.MachineName = "PC-09";
  real.Key = "p.xlsx|S|1|0123|P1|202601";
  real.Service = "0123";
  real.Meter = "P1";
  real.Month = "202601";
  real.Status = RowStatus::kUpdated;
  real.Timestamp = "2026-01-03 09:00:00";
  real.ID = makeAuditEntryID(real);
  AuditEntry forged = real;
  forged.Status = RowStatus::kError;
  forged.Message = "no record";
  struct Case {
    const char* name;
    std::vector<std::vector<AuditEntry>> merges;
  };
  const Case cases[] = {
      {"forged first", {{forged}, {real}}},
      {"real first", {{real}, {forged}}},
      {"one batch", {{forged, real}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      auto store = open();
      for (const auto& batch : c.merges) must(store->MergeRemote(batch, {}));
      EXPECT_TRUE(store->IsDone(real.Key, "0123|P1|202601").has_value());
      EXPECT_EQ(store->EntryCount(), 2u);
      EXPECT_EQ(store->PeerChecks().idConflicts, 1);
      // Known records, the second one included, are not added again.
      EXPECT_EQ(must(store->MergeRemote({real, forged}, {})), 0);
    }
    auto reopened = open();
    EXPECT_TRUE(reopened->IsDone(real.Key, "0123|P1|202601").has_value());
    EXPECT_EQ(reopened->EntryCount(), 2u);
    EXPECT_EQ(must(reopened->MergeRemote({real, forged}, {})), 0);
  }
}

// The peers' records carrying this machine's name (a restored PC gets its
// own back) count as done, but are not this machine's own: not in its own
// pages or last records, marked "via": "sync" on the page; also after a
// restart. Its runs likewise.
TEST_F(AuditStoreTest, PeerRecordsUnderThisMachinesNameAreNotItsOwn) {
  AuditEntry back;
  back.MachineName = "PC-07";
  back.Key = "p.xlsx|S|1|0123|P1|202601";
  back.Service = "0123";
  back.Meter = "P1";
  back.Month = "202601";
  back.Status = RowStatus::kUpdated;
  back.Timestamp = "2026-01-03 09:00:00";
  BatchRun backRun;
  backRun.MachineName = "PC-07";
  backRun.Mode = "live";
  backRun.CreatedAt = 5;
  std::string ownID;
  {
    auto store = open();
    ownID = must(store->Append(row("a.xlsx", 1, "m1"), RowStatus::kUpdated, "")).ID;
    must(store->AppendRun(BatchRun{}));
    EXPECT_EQ(must(store->MergeRemote({back}, {backRun})), 2);
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "reopened" : "reopened twice");
    auto store = open();
    EXPECT_TRUE(store->IsDone(back.Key).has_value());
    EXPECT_EQ(store->EntryCount(), 2u);
    auto pages = store->EntryPages(std::string_view("PC-07"));
    std::vector<AuditEntry> page;
    ASSERT_TRUE(pages.Next(&page));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].ID, ownID);
    auto last = store->LastEntriesOf("PC-07", 10);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].ID, ownID);
    EXPECT_EQ(store->LastRunsOf("PC-07", 10).size(), 1u);
    EXPECT_EQ(store->RunPages(std::string_view("PC-07")).size(), 1u);
    EXPECT_EQ(store->Runs().size(), 2u);
    std::string json;
    store->AppendNewestEntriesJson(EntryFilter{}, 10, &json);
    EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 2);
    size_t via = json.find(",\"via\":\"sync\"}");
    ASSERT_NE(via, std::string::npos);
    EXPECT_NE(json.rfind(back.Key, via), std::string::npos);
    EXPECT_EQ(json.find(",\"via\""), via);  // the own record carries no mark
    // Never copied into this machine's audit log.
    EXPECT_EQ(read(kAuditLogFileName).find(back.Key), std::string::npos);
  }
}

// A status text that is not ours exactly (an older record's, a peer's) is
// kept byte for byte through the log, the remote cache, the JSON and the
// export; the ID hashes that text, and the meter is not done.
TEST_F(AuditStoreTest, StatusTextsNotOursKeepTheirBytes) {
  for (std::string text : {"updated", "Updated", "UPDATED ", "DONE", ""}) {
    SCOPED_TRACE("status \"" + text + "\"");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // An old 12-column record in the log, and a peer's record merged.
    write(kAuditLogFileName, std::string(kHeader) +
                                 "2025-12-31 08:30:00,old.xlsx|S|9|123|Q9|202512,old.xlsx,S,9,123,"
                                 "Q9,202512,5,1," +
                                 text + ",done\n");
    AuditEntry peer;
    peer.Key = "p.xlsx|S|1|0123|P1|202601";
    peer.Service = "0123";
    peer.Meter = "P1";
    peer.Month = "202601";
    peer.Status = RecordedStatus::FromText(text);
    peer.MachineName = "PC-09";
    peer.Timestamp = "2026-01-03 09:00:00";
    ASSERT_EQ(must(open()->MergeRemote({peer}, {})), 1);

    auto store = open();
    auto entries = store->Entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const AuditEntry& e : entries) {
      EXPECT_EQ(e.Status.code(), RowStatus::kOther);
      EXPECT_EQ(e.Status.Text(), text);
      EXPECT_EQ(AuditEntryToJson(e)["status"], text);
      std::string appended;
      AppendAuditEntryJson(&appended, e);
      EXPECT_EQ(appended, DumpJson(AuditEntryToJson(e)));
      EXPECT_EQ(AuditEntryFromJson(AuditEntryToJson(e)), e);
      AuditEntry ours = e;
      ours.Status = RowStatus::kUpdated;
      EXPECT_NE(makeAuditEntryID(ours), e.ID);
    }
    AuditEntry old = entries[0];
    old.CreatedAt = 0;
    EXPECT_EQ(entries[0].ID, makeAuditEntryID(old));
    AuditEntry indexed = peer;
    indexed.MeterKey = "0123|P1|202601";
    EXPECT_EQ(entries[1].ID, makeAuditEntryID(indexed));
    EXPECT_FALSE(store->IsDone("old.xlsx|S|9|123|Q9|202512", "0123|Q9|202512").has_value());
    EXPECT_FALSE(store->IsDone(peer.Key, "0123|P1|202601").has_value());
    EXPECT_EQ(store->FileUpdatedCount("old.xlsx"), 0);
    std::string csv = store->ReadCSVBytes();
    EXPECT_NE(csv.find(",202512,5,1," + text + ",done\n"), std::string::npos) << csv;
  }
}

// The walk gives the sorted records as they stood when it was made, across
// page boundaries, also when records are merged between pages (older ones
// among them, which move the later ones in the sorted list).
TEST_F(AuditStoreTest, PagesWalkSortedRecordsAsTheyStood) {
  auto store = open();
  auto peerEntry = [](const char* machine, int64_t createdAt) {
    AuditEntry e;
    e.MachineName = machine;
    e.Key = Format("k|%s|%d", machine, createdAt);
    e.Status = RowStatus::kUpdated;
    e.CreatedAt = createdAt;
    return e;
  };
  auto peerRun = [](const char* machine, int64_t createdAt) {
    BatchRun r;
    r.MachineName = machine;
    r.Mode = "live";
    r.CreatedAt = createdAt;
    return r;
  };
  // Merged newest first, so the store's sort does the ordering.
  std::vector<AuditEntry> peers;
  std::vector<BatchRun> runs;
  for (int i = 2 * static_cast<int>(AuditStore::kPageSize) + 500; i > 0; --i) {
    peers.push_back(peerEntry(i % 3 == 0 ? "PC-08" : "PC-09", 1000 + 10 * i));
    if (i % 500 == 0) runs.push_back(peerRun(i % 1000 == 0 ? "PC-08" : "PC-09", 1000 + 10 * i));
  }
  ASSERT_EQ(must(store->MergeRemote(peers, runs)), static_cast<int>(peers.size() + runs.size()));
  std::vector<AuditEntry> all = store->Entries();

  struct Case {
    const char* name;
    std::optional<std::string_view> machine;
  };
  int n = 0;  // records merged during the walks
  for (const Case& c : std::vector<Case>{{"every machine", std::nullopt},
                                         {"one machine", "PC-08"},
                                         {"a machine with no records", "PC-01"}}) {
    SCOPED_TRACE(c.name);
    std::vector<AuditEntry> want;
    for (const AuditEntry& e : all) {
      if (!c.machine || e.MachineName == *c.machine) want.push_back(e);
    }
    auto pages = store->EntryPages(c.machine);
    EXPECT_EQ(pages.size(), want.size());
    std::vector<AuditEntry> got, page;
    while (pages.Next(&page)) {
      EXPECT_LE(page.size(), AuditStore::kPageSize);
      got.insert(got.end(), page.begin(), page.end());
      // Merged between pages: an older record and a newer one of each machine.
      ++n;
      ASSERT_EQ(must(store->MergeRemote(
                    {peerEntry("PC-08", n), peerEntry("PC-09", n), peerEntry("PC-08", 1 << 30 | n)},
                    {peerRun("PC-08", n)})),
                4);
    }
    EXPECT_TRUE(page.empty());
    EXPECT_FALSE(pages.Next(&page));
    EXPECT_EQ(got, want);
    std::vector<BatchRun> wantRuns;
    for (const BatchRun& r : store->Runs()) {
      if (!c.machine || r.MachineName == *c.machine) wantRuns.push_back(r);
    }
    auto runPages = store->RunPages(c.machine);
    std::vector<BatchRun> gotRuns, runPage;
    while (runPages.Next(&runPage)) gotRuns.insert(gotRuns.end(), runPage.begin(), runPage.end());
    EXPECT_EQ(gotRuns, wantRuns);
    all = store->Entries();
  }
  std::vector<BatchRun> allRuns = store->Runs();

  // The last records of one machine, oldest first.
  std::vector<AuditEntry> own;
  for (const AuditEntry& e : all) {
    if (e.MachineName == "PC-09") own.push_back(e);
  }
  EXPECT_EQ(store->LastEntriesOf("PC-09", 200),
            std::vector<AuditEntry>(own.end() - 200, own.end()));
  EXPECT_EQ(store->LastEntriesOf("PC-09", own.size() + 5), own);
  EXPECT_TRUE(store->LastEntriesOf("PC-01", 200).empty());
  std::vector<BatchRun> ownRuns;
  for (const BatchRun& r : allRuns) {
    if (r.MachineName == "PC-08") ownRuns.push_back(r);
  }
  ASSERT_GT(ownRuns.size(), 3u);
  EXPECT_EQ(store->LastRunsOf("PC-08", 3), std::vector<BatchRun>(ownRuns.end() - 3, ownRuns.end()));
  EXPECT_EQ(store->LastRunsOf("PC-08", 500), ownRuns);
}

TEST_F(AuditStoreTest, AppendRunFillsAndSorts) {
  auto store = open();
  BatchRun late;
  late.Operator = "Ana";
  late.Mode = "live";
  late.StartedAt = "2026-01-01 00:00:00";
  BatchRun stored = must(store->AppendRun(late));
  EXPECT_EQ(stored.MachineName, "PC-07");
  EXPECT_EQ(stored.CreatedAt, 1767225600250);
  EXPECT_EQ(stored.ID, makeBatchRunID(stored));
  BatchRun early = late;
  early.CreatedAt = 1000;
  BatchRun storedEarly = must(store->AppendRun(early));
  EXPECT_EQ(must(store->AppendRun(early)).ID, storedEarly.ID);  // known: not written again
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
  EXPECT_EQ(must(store->MergeRemote({}, {peerRun})), 1);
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
  must(store->AppendRun(r));
  EXPECT_EQ(open()->Runs().size(), 2u);
}

// A record that cannot be written is reported and indexes nothing: the row
// is not done, and no list or count shows the record.
TEST_F(AuditStoreTest, WriteFailureIsReturnedAndIndexesNothing) {
  std::string missing = JoinPath(dir, "missing-folder");
  auto store = NewAuditStore(missing, "PC-07", clock);
  AuditEntry peer;
  peer.Key = "p.xlsx|S|1|0123|P1|202601";
  peer.Meter = "P1";
  peer.Status = RowStatus::kUpdated;
  BatchRun run;
  run.Mode = "live";
  struct Case {
    const char* name;
    std::function<Status()> write;
    std::string want;
  };
  const std::string enoent = ": No such file or directory";
  std::vector<Case> cases = {
      {"append",
       [&] { return store->Append(row("a.xlsx", 1, "m1"), RowStatus::kUpdated, "").status(); },
       "audit log: open " + JoinPath(missing, kAuditLogFileName) + enoent},
      {"append run", [&] { return store->AppendRun(run).status(); },
       "runs file: open " + JoinPath(missing, kRunsFileName) + enoent},
      {"merge entries", [&] { return store->MergeRemote({peer}, {}).status(); },
       "remote cache: open " + JoinPath(missing, kRemoteCacheFileName) + enoent},
      {"merge runs", [&] { return store->MergeRemote({}, {run}).status(); },
       "runs file: open " + JoinPath(missing, kRunsFileName) + enoent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.write();
    EXPECT_EQ(st.message(), c.want);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(store->EntryCount(), 0u);
    EXPECT_EQ(store->RunCount(), 0u);
    EXPECT_FALSE(store->IsDone("a.xlsx|Sheet1|1|123|M1|202601", "0123|M1|202601").has_value());
    EXPECT_FALSE(store->IsDone(peer.Key).has_value());
    EXPECT_EQ(store->FileUpdatedCount("a.xlsx"), 0);
  }
  // Once the folder exists the same records go through.
  fs::create_directories(missing);
  EXPECT_TRUE(store->Append(row("a.xlsx", 1, "m1"), RowStatus::kUpdated, "").ok());
  EXPECT_EQ(must(store->MergeRemote({peer}, {run})), 2);
  EXPECT_TRUE(store->IsDone("a.xlsx|Sheet1|1|123|M1|202601").has_value());
  EXPECT_TRUE(store->IsDone(peer.Key).has_value());
}

// A full disk, for real (a small tmpfs): the failed append is reported, the
// row is not done, and the file is as it was before, so the next start loads
// the same records and counts nothing damaged.
TEST_F(AuditStoreTest, FullDiskFailsTheAppendAndLeavesTheFile) {
  std::string why;
  auto got = testing::RunOnSmallDisk(
      64 << 10,
      [this](const std::string& disk) {
        std::string out;
        auto store = NewAuditStore(disk, "PC-07", clock);
        if (!store->Append(row("a.xlsx", 1, "m1"), RowStatus::kUpdated, "Data updated").ok()) {
          return std::string("first append failed");
        }
        std::string log = JoinPath(disk, kAuditLogFileName);
        std::string before = *platform::ReadFileBytes(log);
        if (!testing::FillDisk(disk)) return std::string("disk never full");
        // A record longer than the slack at the end of the log's last page.
        auto failed =
            store->Append(row("a.xlsx", 2, "m2"), RowStatus::kUpdated, std::string(6000, 'x'));
        std::string msg = failed.message();
        if (size_t p = msg.find(disk); p != std::string::npos) msg.replace(p, disk.size(), "DIR");
        out += msg + "\n";
        out += store->IsDone("a.xlsx|Sheet1|2|123|M2|202601", "0123|M2|202601") ? "done\n"
                                                                                : "not done\n";
        out += std::to_string(store->EntryCount()) + " entries\n";
        out += *platform::ReadFileBytes(log) == before ? "file unchanged\n" : "file changed\n";
        auto reopened = NewAuditStore(disk, "PC-07", clock);
        out += std::to_string(reopened->EntryCount()) + " loaded, " +
               std::to_string(reopened->DamagedRecords()) + " damaged\n";
        (void)platform::RemoveFile(JoinPath(disk, "filler"));
        out += store->Append(row("a.xlsx", 2, "m2"), RowStatus::kUpdated, "Data updated").ok()
                   ? "saved\n"
                   : "failed\n";
        out += NewAuditStore(disk, "PC-07", clock)->IsDone("a.xlsx|Sheet1|2|123|M2|202601")
                   ? "done after restart\n"
                   : "lost\n";
        return out;
      },
      &why);
  if (!got) TARVO_SKIP_OR_FAIL_UNDER_CI("no small disk on this machine: " + why);
  EXPECT_EQ(*got,
            "audit log: write DIR/qr417k_audit_log.csv: No space left on device\n"
            "not done\n"
            "1 entries\n"
            "file unchanged\n"
            "1 loaded, 0 damaged\n"
            "saved\n"
            "done after restart\n");
}

TEST_F(AuditStoreTest, ExportQuotesAndPrefixesFormulas) {
  auto store = open();
  EXPECT_EQ(
      store->ReadCSVBytes(),
      "\xEF\xBB\xBFtimestamp,machine,operator,file,sheet,excel_row,service,meter,month,new_reading,"
      "reason,status,message\n");
  must(store->Append(row("=HYPERLINK(\"x\").xlsx", 3, "m1"), RowStatus::kError, "bad, value",
                     "@op"));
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
        must(store->Append(row("a.xlsx", t * 100 + i, "m" + std::to_string(i)), RowStatus::kUpdated,
                           ""));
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
