/*
 * Tests the outbox file at three levels: decoding and scanning its lines, rewriting it whole, and
 * appending through a sync manager whose process is killed mid-run. Records are encoded as the
 * program encodes them, written to a temporary directory and read back. Counts and byte offsets
 * are checked together, because the sync manager cuts the file at the offset a scan returns. The
 * tag derived from a machine name is checked here as well.
 */
#include "sync/outbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "base/files.h"
#include "platform/files.h"
#include "sync/sync_testing.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::modeOnly;

using testing::entry;
using testing::run;

TEST(OutboxTest, LoadKeepsOnlyWholeRecords) {
  std::string good = DumpJson(outboxItemToJson(outboxItem{"entry", entry("PC-A", 1), {}}));
  std::string goodRun = DumpJson(outboxItemToJson(outboxItem{"run", {}, run("PC-A", 1)}));
  struct Case {
    const char* name;
    std::string data;
    size_t want;
  } cases[] = {
      {"empty file", "", 0},
      {"invalid JSON line", "{not json\n" + good + "\n", 1},
      {"kind without record", "{\"kind\":\"entry\"}\n" + good + "\n", 1},
      {"record of the wrong type", "{\"kind\":\"entry\",\"entry\":{\"excelRow\":\"x\"}}\n", 0},
      {"array line", "[1,2]\n" + goodRun + "\n", 1},
      {"entry and run", good + "\n" + goodRun + "\n", 2},
      {"carriage returns", good + "\r\n" + goodRun + "\r\n", 2},
      {"torn last line", good + "\n" + goodRun.substr(0, goodRun.size() / 2), 1},
      {"last line without line feed", good + "\n" + goodRun, 2},
      {"line beyond the limit ends the file",
       good + "\n" + std::string(kMaxJsonLine + 1, ' ') + "\n" + good + "\n", 1},
  };
  std::string dir = testing::tempDir("load");
  std::string path = JoinPath(dir, "out.jsonl");
  for (const auto& c : cases) {
    // The in-memory and the file reader must agree on each case. In the last one the good line
    // after the over-long one is not counted, so the result is 1, not 2.
    EXPECT_EQ(ParseOutbox(c.data).size(), c.want) << c.name;
    ASSERT_TRUE(platform::ReplaceFileAtomic(path, c.data).ok());
    auto scan = ScanOutboxFile(path, SIZE_MAX, SIZE_MAX);
    ASSERT_TRUE(scan.ok()) << c.name;
    EXPECT_EQ(scan->count, c.want) << c.name;
    EXPECT_EQ(scan->items.size(), c.want) << c.name;
  }
  fs::remove_all(dir);
}

// Lines cross the reader's blocks; a stop after some records gives the
// offset where the next record starts.
TEST(OutboxTest, FileScanStopsOnALineBoundary) {
  std::string dir = testing::tempDir("scan");
  std::string path = JoinPath(dir, "out.jsonl");
  std::vector<outboxItem> items;
  std::vector<uint64_t> ends;
  std::string data;
  for (int i = 0; i < 1500; ++i) {
    items.push_back({"entry", entry("PC-A", i), {}});
    data += EncodeOutboxLine(items.back());
    // ends[i] is the offset just past record i, so a scan that took n records must end at ends[n -
    // 1]: 700 records end at ends[699].
    ends.push_back(data.size());
  }
  ASSERT_GT(data.size(), 3u << 16);
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, data).ok());
  // keep bounds the records returned but not the count: the second row counts 700 and holds 10. In
  // the last row the byte limit stops the scan after 300.
  struct Case {
    size_t keep, max;
    uint64_t limit;
    size_t count, kept;
    uint64_t end;
  } cases[] = {
      {SIZE_MAX, SIZE_MAX, UINT64_MAX, 1500, 1500, ends[1499]},
      {10, 700, UINT64_MAX, 700, 10, ends[699]},
      {0, SIZE_MAX, UINT64_MAX, 1500, 0, ends[1499]},
      {SIZE_MAX, SIZE_MAX, ends[299], 300, 300, ends[299]},
  };
  for (const auto& c : cases) {
    auto scan = ScanOutboxFile(path, c.keep, c.max, c.limit);
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan->count, c.count) << c.max << " " << c.limit;
    ASSERT_EQ(scan->items.size(), c.kept);
    EXPECT_EQ(scan->end, c.end) << c.max << " " << c.limit;
    EXPECT_FALSE(scan->lastLineUnterminated);
    for (size_t i = 0; i < scan->items.size(); ++i) {
      ASSERT_EQ(scan->items[i].Entry->ID, items[i].Entry->ID) << i;
    }
  }
  // From ends[1497] on come the last two records, 1498 and 1499. An offset at the very end gives
  // an empty string, not an error, which SyncManager takes as a sign that the outbox can be
  // deleted.
  EXPECT_EQ(ReadFileFrom(path, ends[1497]).value(), data.substr(ends[1497]));
  EXPECT_EQ(ReadFileFrom(path, data.size()).value(), "");
  EXPECT_EQ(ScanOutboxFile(JoinPath(dir, "missing"), 1, 1).value().count, 0u);
  fs::remove_all(dir);
}

TEST(OutboxTest, EncodeThenParseGivesTheSameRecords) {
  std::vector<outboxItem> items = {{"entry", entry("PC-A", 1), {}},
                                   {"run", {}, run("PC-A", 2)},
                                   {"entry", entry("PC-A", 3, "ERROR"), {}}};
  std::string data = EncodeOutbox(items);
  EXPECT_EQ(data.substr(0, 17), "{\"kind\":\"entry\",\"");
  auto back = ParseOutbox(data);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Entry, items[0].Entry);
  EXPECT_FALSE(back[0].Run);
  EXPECT_EQ(back[1].Run, items[1].Run);
  EXPECT_EQ(back[2].Entry->Status, RowStatus::kError);
}

TEST(OutboxTest, FileTags) {
  // A run of unsuitable bytes becomes one underscore: " / /" is four characters and gives "_", and
  // the two UTF-8 bytes of the middle dot also give one.
  struct Case {
    const char* machine;
    const char* tag;
  } cases[] = {
      {"PC 01/B", "PC_01_B"},       {" / /", "_"},   {"", "WORKSTATION"}, {"ab_c-D9", "ab_c-D9"},
      {"Kassa·Nord", "Kassa_Nord"}, {"x..y", "x_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(SyncFileTag(c.machine), c.tag) << c.machine;
}

TEST(OutboxTest, RewriteReplacesTheFileAndLeavesNoTemporary) {
  std::string dir = testing::tempDir("rw");
  std::string path = JoinPath(dir, "out.jsonl");
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, "old old old\n").ok());
  ASSERT_TRUE(RewriteFileAtomically(path, "new\n").ok());
  EXPECT_EQ(platform::ReadFileBytes(path).value(), "new\n");
  EXPECT_FALSE(platform::FileExists(path + ".tmp"));
  EXPECT_EQ(RewriteFileAtomically(JoinPath(dir, "missing/out.jsonl"), "x").ok(), false);
  fs::remove_all(dir);
}

// A child process queues records as fast as it can and is killed at some
// moment; whatever the moment, the outbox loads with every record the child
// had finished queueing, each one whole.
TEST(OutboxTest, KilledWhileQueueingKeepsEveryQueuedRecord) {
  std::string dir = testing::tempDir("kill");
  for (int round = 0; round < 5; ++round) {
    // Each round starts without an outbox, so that a record's position equals its number.
    fs::remove(JoinPath(dir, kOutboxFileName));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto store = NewAuditStore(dir, "PC-A");
      auto m = NewSyncManager(store.get(), modeOnly(SyncMode::kLocal));
      for (int i = 0;; ++i) {
        m->QueueEntry(entry("PC-A", i));
        // The number goes into the pipe after QueueEntry has returned, so a number the parent
        // reads stands for a record already queued.
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(1);
      }
    }
    // The parent must give up its write end, or the reads would not see end of file once the child
    // is dead.
    close(fds[1]);
    int done = -1, n;
    // Let it queue a varying number of records, then kill it mid-stream.
    for (int want = 20 + round * 37; done < want && read(fds[0], &n, sizeof n) == sizeof n;)
      done = n;
    // The pipe can still hold numbers after the kill; draining it raises done to the last one
    // reported.
    kill(pid, SIGKILL);
    while (read(fds[0], &n, sizeof n) == sizeof n) done = n;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    auto data = platform::ReadFileBytes(JoinPath(dir, kOutboxFileName));
    ASSERT_TRUE(data.ok()) << "round " << round;
    auto items = ParseOutbox(*data);
    // Numbers start at 0, so done = 57 means at least 58 records. There may be one more, appended
    // but not yet reported when the kill came.
    ASSERT_GE(static_cast<int>(items.size()), done + 1) << "round " << round;
    for (size_t i = 0; i < items.size(); ++i) {
      ASSERT_TRUE(items[i].Entry) << "round " << round << " item " << i;
      // Position and number must match, which rules out lost, doubled and reordered records.
      EXPECT_EQ(items[i].Entry->ID, entry("PC-A", static_cast<int>(i)).ID) << "round " << round;
    }
    // Every line ends whole: no torn tail.
    EXPECT_EQ(data->back(), '\n') << "round " << round;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
