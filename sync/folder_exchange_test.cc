/*
 * Checks the folder exchange at two levels: the line reader alone, fed raw bytes, and whole
 * exchanges between machines that share one temporary folder. A test puts records into a store, or
 * bytes straight into the folder, runs an exchange, and looks at the files, the merged count and
 * the store. Machine A has to run before B can see its records. The merged variable is written
 * again by a later run, so it speaks only for the latest one.
 */
#include "sync/folder_exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "platform/files.h"
#include "sync/sync_testing.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::modeOnly;

using testing::entry;
using testing::run;
using testing::seedOwn;

std::string lines(const std::vector<AuditEntry>& es) {
  std::string out;
  for (const auto& e : es) out += DumpJson(AuditEntryToJson(e)) + "\n";
  return out;
}

TEST(FolderFileReaderTest, SameRecordsAtEverySplit) {
  AuditEntry noID = entry("PC-B", 2);
  noID.ID.clear();
  // Between the good records 1 and 3 stand four lines to be skipped: text that is not JSON, an
  // entry with an empty ID, a bare carriage return, and a batch run, which is the wrong kind for
  // this reader.
  std::string data = lines({entry("PC-B", 1)}) + "garbage\n" + lines({noID}) + "\r\n" +
                     DumpJson(BatchRunToJson(run("PC-B", 1))) + "\n" + lines({entry("PC-B", 3)});
  data.pop_back();  // the last line without its line feed still counts
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    std::vector<std::string> ids;
    FolderFileReader r(false, [&](std::vector<AuditEntry>* e, std::vector<BatchRun>* runs) {
      for (const auto& x : *e) ids.push_back(x.ID);
      EXPECT_TRUE(runs->empty());
    });
    ASSERT_TRUE(r.Feed(std::string_view(data).substr(0, cut)));
    ASSERT_TRUE(r.Feed(std::string_view(data).substr(cut)));
    // Record 3 can only come out here: without its line feed the reader cannot know earlier that
    // the line is whole.
    r.Finish();
    EXPECT_EQ(ids, (std::vector<std::string>{entry("PC-B", 1).ID, entry("PC-B", 3).ID})) << cut;
  }
}

TEST(FolderFileReaderTest, OverlongLineIsSkippedAndTheRestRead) {
  int got = 0;
  FolderFileReader r(false, [&](std::vector<AuditEntry>* e, std::vector<BatchRun>*) {
    got += static_cast<int>(e->size());
  });
  EXPECT_TRUE(r.Feed(lines({entry("PC-B", 1)})));
  // The spaces make one line of 2097152 + 2097153 = 4194305 bytes, one over the limit. Neither
  // piece is too long by itself, so the length has to be carried from one Feed to the next.
  EXPECT_TRUE(r.Feed(std::string(kMaxJsonLine / 2, ' ')));
  EXPECT_TRUE(r.Feed(std::string(kMaxJsonLine / 2 + 1, ' ') + "\n" + lines({entry("PC-B", 2)})));
  r.Finish();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(r.LongLines(), 1);
}

// Two machines with a store each and one shared folder between them. The test framework builds a
// new fixture for each test, so no position carries over.
class FolderExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::tempDir("root");
    shared = JoinPath(root, "share/tarvo/db");  // not there yet
    fs::create_directories(JoinPath(root, "a"));
    fs::create_directories(JoinPath(root, "b"));
    // The blank and the slash do not go into file names: the own files are expected under PC_01_A,
    // while the records keep the name as it is.
    a = NewAuditStore(JoinPath(root, "a"), "PC 01/A");
    b = NewAuditStore(JoinPath(root, "b"), "PC-B");
    settings.Mode = SyncMode::kFolder;
    // The exchange has to trim these blanks; the tests look for the files under the plain path.
    settings.Folder = "  " + shared + " ";
  }
  void TearDown() override { fs::remove_all(root); }

  std::string root, shared;
  std::unique_ptr<AuditStore> a, b;
  SyncSettings settings;
  // Without a positions file, where reading stopped lives in these objects, so a second Run in the
  // same test goes on from the first.
  FolderExchange fa{nullptr}, fb{nullptr};
  int merged = 0;
};

TEST_F(FolderExchangeTest, RecordsTravelBothWaysThroughAFolderMadeOnFirstUse) {
  ASSERT_EQ(seedOwn(&a, {entry("PC 01/A", 1), entry("PC 01/A", 2)}, {run("PC 01/A", 1)}), 3);
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  EXPECT_EQ(merged, 0);
  EXPECT_TRUE(fs::is_directory(shared));
  // The folder is to be 0755, so other users can list and read it. The mask leaves the set-ID and
  // sticky bits out of the comparison.
  EXPECT_EQ((fs::status(shared).permissions() & fs::perms::all),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(platform::ReadFileBytes(JoinPath(shared, "entries_PC_01_A.jsonl")).value(),
            lines({entry("PC 01/A", 1), entry("PC 01/A", 2)}));
  EXPECT_TRUE(platform::FileExists(JoinPath(shared, "runs_PC_01_A.jsonl")));
  EXPECT_FALSE(platform::FileExists(JoinPath(shared, "entries_PC-B.jsonl")));  // no own entries yet

  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(merged, 3);
  EXPECT_EQ(b->IsDone(entry("PC 01/A", 2).Key)->MachineName, "PC 01/A");

  ASSERT_EQ(seedOwn(&b, {entry("PC-B", 7)}, {}), 1);
  // B must run first to put record 7 into the folder for A to find.
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  EXPECT_EQ(merged, 1);
  EXPECT_TRUE(a->IsDone(entry("PC-B", 7).Key));
}

// A long own history, merged newest first among a peer's records, is written
// whole and in the store's order across many pages and write pieces.
TEST_F(FolderExchangeTest, LongOwnHistoryIsWrittenWholeInOrder) {
  std::vector<AuditEntry> records;
  std::vector<BatchRun> runs;
  for (int n = 6000; n > 0; --n) {
    // Every fourth number goes to the peer, which leaves 4500 of the 6000 entries to this machine.
    // Of the six runs, 5000, 3000 and 1000 are its own.
    AuditEntry e = entry(n % 4 ? "PC 01/A" : "PC-C", n);
    e.Message = std::string(200, 'm');
    e.ID = makeAuditEntryID(e);
    records.push_back(e);
    if (n % 1000 == 0) runs.push_back(run(n % 2000 ? "PC 01/A" : "PC-C", n));
  }
  std::vector<AuditEntry> ownRecords, peerRecords;
  std::vector<BatchRun> ownRunList, peerRuns;
  for (const AuditEntry& e : records)
    (e.MachineName == "PC 01/A" ? ownRecords : peerRecords).push_back(e);
  for (const BatchRun& r : runs) (r.MachineName == "PC 01/A" ? ownRunList : peerRuns).push_back(r);
  ASSERT_EQ(seedOwn(&a, ownRecords, ownRunList),
            static_cast<int>(ownRecords.size() + ownRunList.size()));
  ASSERT_EQ(*a->MergeRemote(peerRecords, peerRuns),
            static_cast<int>(peerRecords.size() + peerRuns.size()));
  // The expected order comes from the store and not from records, which was filled newest first.
  std::vector<AuditEntry> own;
  for (const AuditEntry& e : a->Entries()) {
    if (e.MachineName == "PC 01/A") own.push_back(e);
  }
  ASSERT_EQ(own.size(), 4500u);
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  std::string written = platform::ReadFileBytes(JoinPath(shared, "entries_PC_01_A.jsonl")).value();
  EXPECT_GT(written.size(), 2u << 20);
  EXPECT_TRUE(written == lines(own)) << "the own entries file differs";
  std::string ownRuns;
  for (const BatchRun& r : a->Runs()) {
    if (r.MachineName == "PC 01/A") ownRuns += DumpJson(BatchRunToJson(r)) + "\n";
  }
  EXPECT_EQ(platform::ReadFileBytes(JoinPath(shared, "runs_PC_01_A.jsonl")).value(), ownRuns);
  EXPECT_FALSE(platform::FileExists(JoinPath(shared, "entries_PC-C.jsonl")));
}

TEST_F(FolderExchangeTest, UnchangedFilesAreNotReadAgain) {
  ASSERT_EQ(seedOwn(&a, {entry("PC 01/A", 1)}, {}), 1);
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(fb.FilesRead(), 1);
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  // The file's size and time are as they were at the last reading, and the hourly whole reading is
  // not due yet.
  EXPECT_EQ(fb.FilesRead(), 0);

  ASSERT_EQ(seedOwn(&a, {entry("PC 01/A", 2)}, {}), 1);
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(fb.FilesRead(), 1);
  EXPECT_EQ(merged, 1);
}

TEST_F(FolderExchangeTest, DamagedPeerFileYieldsItsGoodLines) {
  fs::create_directories(shared);
  AuditEntry noID = entry("PC-C", 1);
  noID.ID.clear();
  // One entry without an ID, one line of broken JSON and the good record 2. Records 3 and 4 go
  // into files whose names do not fit the pattern, so exactly one record is merged.
  ASSERT_TRUE(platform::ReplaceFileAtomic(JoinPath(shared, "entries_PC-C.jsonl"),
                                          lines({noID}) + "{\"id\":\n" + lines({entry("PC-C", 2)}))
                  .ok());
  ASSERT_TRUE(platform::ReplaceFileAtomic(JoinPath(shared, "entries_PC-C.jsonl.tmp"),
                                          lines({entry("PC-C", 3)}))
                  .ok());
  ASSERT_TRUE(
      platform::ReplaceFileAtomic(JoinPath(shared, "notes.txt"), lines({entry("PC-C", 4)})).ok());
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(merged, 1);
  EXPECT_EQ(b->Entries().at(0).ID, entry("PC-C", 2).ID);
}

// An own file that cannot be replaced fails the exchange, and the next
// exchange writes it once it can.
TEST_F(FolderExchangeTest, OwnFileThatCannotBeReplacedIsWrittenNextTime) {
  ASSERT_EQ(seedOwn(&a, {entry("PC 01/A", 1)}, {}), 1);
  std::string own = JoinPath(shared, "entries_PC_01_A.jsonl");
  // A directory that is not empty stands where the own file belongs, so the rename over it fails.
  fs::create_directories(JoinPath(own, "in-the-way"));
  Status st = fa.Run(settings, *a, &merged);
  EXPECT_EQ(st.message(), "rename " + own + ": Is a directory");
  fs::remove_all(own);
  // The outbox is empty here, so the record has to come from the store once the exchange finds its
  // file missing.
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  EXPECT_EQ(platform::ReadFileBytes(own).value(), lines({entry("PC 01/A", 1)}));
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(merged, 1);
}

// A peer's record that carries this machine's name counts as done here but
// is never written into this machine's own file.
TEST_F(FolderExchangeTest, PeerRecordUnderOwnNameStaysOutOfTheOwnFile) {
  ASSERT_EQ(seedOwn(&a, {entry("PC 01/A", 1)}, {run("PC 01/A", 1)}), 2);
  // MergeRemote brings these in as a peer's records, whatever machine name they carry. What goes
  // into the own files therefore has to depend on how a record reached the store, not on its
  // MachineName.
  ASSERT_EQ(*a->MergeRemote({entry("PC 01/A", 5)}, {run("PC 01/A", 5)}), 2);
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  EXPECT_EQ(platform::ReadFileBytes(JoinPath(shared, "entries_PC_01_A.jsonl")).value(),
            lines({entry("PC 01/A", 1)}));
  EXPECT_EQ(platform::ReadFileBytes(JoinPath(shared, "runs_PC_01_A.jsonl")).value(),
            DumpJson(BatchRunToJson(run("PC 01/A", 1))) + "\n");
  EXPECT_TRUE(a->IsDone(entry("PC 01/A", 5).Key));
}

TEST_F(FolderExchangeTest, FolderWithNonAsciiName) {
  settings.Folder = JoinPath(root, "Yhteinen kansio/Äänekoski €");
  ASSERT_EQ(seedOwn(&a, {entry("PC 01/A", 1)}, {run("PC 01/A", 1)}), 2);
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(merged, 2);
  EXPECT_EQ(fb.FilesRead(), 2);
}

// A record of this machine, as the runner stores and queues it.
outboxItem ownAttempt(AuditStore& store, int n) {
  // The queued entry is the one the store gave back, not the row passed in, so an appended line
  // matches what a full rewrite from the store would hold.
  AuditEntry row = entry(store.MachineName(), n);
  auto e = store.AppendAttempt(row, RowStatus::kUpdated, "Data updated", "clerk");
  EXPECT_TRUE(e.ok()) << e.message();
  return outboxItem{"entry", *e, {}};
}

// Own records are appended to the own file; a peer reads on from where it
// stopped, also after a restart, and reads a file whole once the bytes
// before that place changed.
TEST_F(FolderExchangeTest, OwnFilesGrowByAppendingAndPeersReadOnlyWhatIsNew) {
  std::string posA = JoinPath(root, "a/positions.json"), posB = JoinPath(root, "b/positions.json");
  std::string own = JoinPath(shared, "entries_PC_01_A.jsonl");
  FolderExchange ea(nullptr, posA), eb(nullptr, posB);
  std::vector<outboxItem> first = {ownAttempt(*a, 1), ownAttempt(*a, 2)};
  ASSERT_TRUE(ea.Run(settings, *a, first, &merged).ok());
  EXPECT_TRUE(ea.RewroteOwn());  // the first time: no file yet
  ASSERT_TRUE(eb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(merged, 2);
  std::string before = platform::ReadFileBytes(own).value();

  std::vector<outboxItem> next = {ownAttempt(*a, 3)};
  ASSERT_TRUE(ea.Run(settings, *a, next, &merged).ok());
  EXPECT_FALSE(ea.RewroteOwn());
  std::string after = platform::ReadFileBytes(own).value();
  std::string line = DumpJson(AuditEntryToJson(*next[0].Entry)) + "\n";
  // Nothing before the new line may change, as a peer reads on only while the bytes before its
  // position are the same.
  EXPECT_EQ(after, before + line);

  // A restarted peer: its positions come from its file.
  FolderExchange restarted(nullptr, posB);
  ASSERT_TRUE(restarted.Run(settings, *b, &merged).ok());
  EXPECT_EQ(merged, 1);
  // Reading went on right after record 2; a whole reading would have counted before.size() more
  // bytes.
  EXPECT_EQ(restarted.BytesRead(), line.size());
  EXPECT_TRUE(b->IsDone(next[0].Entry->Key));
  ASSERT_TRUE(restarted.Run(settings, *b, &merged).ok());
  EXPECT_EQ(restarted.FilesRead(), 0);

  // The file replaced by other bytes of another length: read whole.
  std::string other = lines({entry("PC 01/A", 40)}) + lines({entry("PC 01/A", 41)});
  ASSERT_TRUE(platform::ReplaceFileAtomic(own, other).ok());
  ASSERT_TRUE(restarted.Run(settings, *b, &merged).ok());
  EXPECT_EQ(restarted.BytesRead(), other.size());
  EXPECT_EQ(merged, 2);
  // A's file is no longer as A left it: A writes it whole again.
  ASSERT_TRUE(ea.Run(settings, *a, {}, &merged).ok());
  EXPECT_TRUE(ea.RewroteOwn());
  // Records 40 and 41 are not among A's own, so the rewrite from the store gives records 1 to 3
  // again, byte for byte.
  EXPECT_EQ(platform::ReadFileBytes(own).value(), after);
}

// A cancelled exchange stops before it reads the peers and keeps no position
// for them, so the next one reads them; its failure says it was cancelled.
TEST_F(FolderExchangeTest, CancelledExchangeReadsThePeersNextTime) {
  ASSERT_EQ(seedOwn(&a, {entry("PC 01/A", 1)}, {}), 1);
  ASSERT_TRUE(fa.Run(settings, *a, &merged).ok());
  std::atomic<bool> cancel{true};
  FolderExchange eb(&cancel, JoinPath(root, "b/positions.json"));
  Status st = eb.Run(settings, *b, &merged);
  EXPECT_EQ(st.message(), "cancelled");
  EXPECT_TRUE(st.Is(ErrorKind::kCancelled));
  EXPECT_EQ(merged, 0);
  EXPECT_FALSE(b->IsDone(entry("PC 01/A", 1).Key));

  // The same object runs again, so a position kept by the cancelled run would make the file look
  // unchanged and leave FilesRead at 0.
  cancel = false;
  ASSERT_TRUE(eb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(merged, 1);
  EXPECT_EQ(eb.FilesRead(), 1);
}

// A line over the line limit is skipped, counted and named; the lines after
// it, and the other files, are read. Things that are not plain files are
// passed over (a pipe would block the reading for good).
TEST_F(FolderExchangeTest, LongLinesAndOddFilesAreSkipped) {
  fs::create_directories(shared);
  ASSERT_TRUE(platform::ReplaceFileAtomic(JoinPath(shared, "entries_PC-C.jsonl"),
                                          lines({entry("PC-C", 1)}) +
                                              std::string(kMaxJsonLine + 1, 'x') + "\n" +
                                              lines({entry("PC-C", 2)}))
                  .ok());
  // The pipe and the directory have names that fit the pattern, so only their file type can rule
  // them out.
  ASSERT_EQ(mkfifo(JoinPath(shared, "entries_PIPE.jsonl").c_str(), 0644), 0);
  fs::create_directories(JoinPath(shared, "runs_FOLDER.jsonl"));
  ASSERT_TRUE(platform::ReplaceFileAtomic(JoinPath(shared, "runs_PC-C.jsonl"),
                                          DumpJson(BatchRunToJson(run("PC-C", 1))) + "\n")
                  .ok());
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  EXPECT_EQ(merged, 3);
  EXPECT_TRUE(b->IsDone(entry("PC-C", 2).Key));
  EXPECT_EQ(fb.Warning(),
            "shared folder: skipped 1 line(s) longer than 4194304 bytes in "
            "entries_PC-C.jsonl");
  ASSERT_TRUE(fb.Run(settings, *b, &merged).ok());
  // The file has not changed and is not read again, so there is nothing to warn of: the warning
  // covers the last Run only.
  EXPECT_EQ(fb.Warning(), "");
}

// A peer file that cannot be read, and records the store cannot keep, fail
// the exchange after the other files were read.
TEST_F(FolderExchangeTest, UnreadableFileAndFailedMergeFailTheExchange) {
  fs::create_directories(shared);
  std::string locked = JoinPath(shared, "entries_PC-C.jsonl");
  ASSERT_TRUE(platform::ReplaceFileAtomic(locked, lines({entry("PC-C", 1)})).ok());
  ASSERT_TRUE(
      platform::ReplaceFileAtomic(JoinPath(shared, "entries_PC-D.jsonl"), lines({entry("PC-D", 1)}))
          .ok());
  // Root can open files whatever their permissions are, so this part needs another user.
  if (geteuid() != 0) {
    fs::permissions(locked, fs::perms::none);
    Status st = fb.Run(settings, *b, &merged);
    EXPECT_EQ(st.message(),
              "shared folder: entries_PC-C.jsonl: open " + locked + ": Permission denied");
    EXPECT_TRUE(b->IsDone(entry("PC-D", 1).Key));
    // Made readable again so that the next exchange fails at the merge and not at opening the
    // file.
    fs::permissions(locked, fs::perms::owner_all);
  }
  // The remote cache cannot be written: nothing counts as merged.
  fs::create_directories(JoinPath(root, "c"));
  auto c = NewAuditStore(JoinPath(root, "c"), "PC-E");
  // A directory at the cache file's path makes the store's write fail.
  fs::create_directories(c->RemotePath());
  FolderExchange ec(nullptr);
  Status st = ec.Run(settings, *c, &merged);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().substr(0, 34), "shared folder: entries_PC-C.jsonl:") << st.message();
  EXPECT_FALSE(c->IsDone(entry("PC-C", 1).Key));
}

TEST_F(FolderExchangeTest, Failures) {
  std::string file = JoinPath(root, "plain-file");
  ASSERT_TRUE(platform::ReplaceFileAtomic(file, "x").ok());
  struct Case {
    std::string folder;
    std::string error;
  } cases[] = {
      {"   ", "shared folder path is empty"},
      {file, "cannot access shared folder (" + file + "): "},
      {file + "/sub", "cannot access shared folder (" + file + "/sub): "},
  };
  for (const auto& c : cases) {
    settings.Folder = c.folder;
    Status st = fb.Run(settings, *b, &merged);
    // Only the start is compared, because the system's own error text follows the path.
    EXPECT_EQ(st.message().substr(0, c.error.size()), c.error) << c.folder;
    EXPECT_FALSE(st.ok()) << c.folder;
  }
}

}  // namespace
}  // namespace tarvo
