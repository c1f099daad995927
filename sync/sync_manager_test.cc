#include "sync/sync_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/files.h"
#include "platform/files.h"
#include "sync/meter_claims.h"
#include "sync/outbox.h"
#include "sync/sync_testing.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::modeOnly;

using testing::entry;
using testing::run;
using testing::ServiceStandIn;

// The tests hold their managers as locals, so they are gone before TearDown removes the folder and
// before the store is destroyed; the store must outlive them. mergedCalls has no lock, so it is
// read only in a test that runs its exchanges through SyncNow and never calls Start.
class SyncManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::tempDir("store");
    store = NewAuditStore(dir, "PC-A");
    cloud = SyncSettings{SyncMode::kCloud, service.url(), "ryx", "Sh4red-Key-17chr!", "", "", ""};
  }
  void TearDown() override { fs::remove_all(dir); }

  // Each call loads the outbox afresh from the same folder, so a second call shows what a
  // restarted program would find. The callback captures the fixture, which must therefore outlive
  // the manager.
  std::shared_ptr<SyncManager> manager(SyncSettings s, SyncOptions o = {}) {
    return NewSyncManager(
        store.get(), std::move(s), [this](int n) { mergedCalls.push_back(n); }, o);
  }
  std::string outboxFile() { return JoinPath(dir, kOutboxFileName); }
  // Counts over every push received so far, so the figure adds up across exchanges and includes
  // refused pushes. Runs are not counted.
  size_t pushedEntries() {
    size_t n = 0;
    for (const auto& s : service.requests()) {
      if (s.path == "/api/sync/entries") n += Json::parse(s.body)["entries"].size();
    }
    return n;
  }

  ServiceStandIn service;
  std::string dir;
  std::unique_ptr<AuditStore> store;
  SyncSettings cloud;
  std::vector<int> mergedCalls;
};

TEST_F(SyncManagerTest, LocalModeKeepsTheOutboxUntilTheModeChanges) {
  auto m = manager(modeOnly(SyncMode::kLocal));
  EXPECT_EQ(m->Status().State, "INITIALIZING");
  m->QueueEntry(entry("PC-A", 1));
  // In local mode the exchange succeeds without contacting the service, and the record must still
  // be pending afterwards.
  ASSERT_TRUE(m->SyncNow().ok());
  SyncStatus st = m->Status();
  EXPECT_EQ(st.State, "LOCAL_ONLY");
  EXPECT_EQ(st.Mode, SyncMode::kLocal);
  EXPECT_EQ(st.PendingOutbox, 1);
  EXPECT_TRUE(service.requests().empty());

  // UpdateConfig also asks for an exchange, but no task is running to serve it, so the SyncNow
  // below does the sending.
  m->UpdateConfig(cloud);
  EXPECT_EQ(m->Status().Mode, SyncMode::kCloud);
  ASSERT_TRUE(m->SyncNow().ok());
  st = m->Status();
  EXPECT_EQ(st.State, "SYNCED");
  EXPECT_EQ(st.PendingOutbox, 0);
  EXPECT_EQ(st.LastSyncAt.size(), 8u);
  EXPECT_EQ(pushedEntries(), 1u);
  // An outbox that has been sent completely is removed, not left behind as an empty file.
  EXPECT_FALSE(platform::FileExists(outboxFile()));
}

// A refused push must not remove anything. The inner block destroys the first manager, so the
// second one can know the two records only from the file.
TEST_F(SyncManagerTest, FailedExchangeKeepsEveryRecordAcrossRestarts) {
  service.onEntries = [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("bad key", "text/plain");
  };
  {
    auto m = manager(cloud);
    m->QueueEntry(entry("PC-A", 1));
    m->QueueRun(run("PC-A", 1));
    Status err = m->SyncNow();
    EXPECT_EQ(err.message(), "cloud push HTTP 401: bad key");
    SyncStatus st = m->Status();
    EXPECT_EQ(st.State, "OFFLINE");
    EXPECT_EQ(st.LastError, "cloud push HTTP 401: bad key");
    EXPECT_EQ(st.PendingOutbox, 2);
    EXPECT_EQ(service.requests().size(), 1u);  // no pull after a refused push
  }
  auto again = manager(cloud);
  EXPECT_EQ(again->Status().PendingOutbox, 2);
  service.onEntries = nullptr;
  ASSERT_TRUE(again->SyncNow().ok());
  EXPECT_EQ(again->Status().PendingOutbox, 0);
  // A size of 0 converts to false, so this checks that LastError is empty.
  EXPECT_FALSE(again->Status().LastError.size());
}

// Returns 0 when the path cannot be examined. A file replaced through a rename gets another inode,
// while one appended to keeps its own, which is how the test below tells the two apart.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The exact bytes the outbox holds for entry n, with the closing line feed.
std::string entryLine(int n) { return EncodeOutboxLine({"entry", entry("PC-A", n), {}}); }

TEST_F(SyncManagerTest, LocalModeAppendsOneLinePerRecordAndLeavesEarlierBytes) {
  auto m = manager(modeOnly(SyncMode::kLocal));
  m->QueueEntry(entry("PC-A", 1));
  ino_t inode = inodeOf(outboxFile());
  std::string before = platform::ReadFileBytes(outboxFile()).value();
  EXPECT_EQ(before, entryLine(1));
  m->QueueRun(run("PC-A", 2));
  m->QueueEntry(entry("PC-A", 3));
  ASSERT_TRUE(m->SyncNow().ok());
  std::string after = platform::ReadFileBytes(outboxFile()).value();
  EXPECT_EQ(after, before + EncodeOutboxLine({"run", {}, run("PC-A", 2)}) + entryLine(3));
  // Appended in place, never replaced by a new file.
  EXPECT_EQ(inodeOf(outboxFile()), inode);
  EXPECT_EQ(m->Status().PendingOutbox, 3);
}

// Loading counts the records before the damage, and the next append mends the file first. A half
// line is cut off, a complete record lacking only its line feed is kept and given one, and an
// over-long line ends the outbox, so even the valid record after it is not counted and is gone
// after the append.
TEST_F(SyncManagerTest, DamagedTailIsMendedBeforeTheNextRecord) {
  std::string good = entryLine(1);
  std::string other = entryLine(2);
  struct Case {
    const char* name;
    std::string tail;
    int loaded;        // records the manager finds
    std::string want;  // the file after one more record
  } cases[] = {
      {"torn last line", other.substr(0, other.size() / 2), 1, good + entryLine(9)},
      {"whole record without its line feed", other.substr(0, other.size() - 1), 2,
       good + other + entryLine(9)},
      {"over-long line ends the outbox", std::string(kMaxJsonLine + 1, 'x') + "\n" + other, 1,
       good + entryLine(9)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::ReplaceFileAtomic(outboxFile(), good + c.tail).ok());
    auto m = manager(modeOnly(SyncMode::kLocal));
    EXPECT_EQ(m->Status().PendingOutbox, c.loaded) << c.name;
    m->QueueEntry(entry("PC-A", 9));
    EXPECT_EQ(platform::ReadFileBytes(outboxFile()).value(), c.want) << c.name;
    // Another manager reads the mended file back. In the second case, for example, 2 records were
    // loaded and 1 added, so it must find 3.
    EXPECT_EQ(manager(modeOnly(SyncMode::kLocal))->Status().PendingOutbox, c.loaded + 1) << c.name;
  }
}

// The process dies right after queueing, before any exchange: the next start
// finds every record and pushes them.
TEST_F(SyncManagerTest, CrashAfterQueueingLosesNoRecord) {
  // The child is forked from a process with threads (the service stand-in),
  // so it can inherit a lock another thread held and never get going: such
  // a child is killed after a deadline and the fork tried again.
  int wst = 0;
  bool died = false;
  for (int attempt = 0; attempt < 3 && !died; ++attempt) {
    (void)platform::RemoveFile(outboxFile());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child never calls Start, so nothing is sent. SIGKILL runs no destructors and flushes no
    // buffers, so only what the queue calls had already written can survive. The _exit is reached
    // only if the kill fails, and WIFSIGNALED below would then report it.
    if (pid == 0) {
      auto m = manager(cloud);
      for (int i = 0; i < 3; ++i) m->QueueEntry(entry("PC-A", i));
      m->QueueRun(run("PC-A", 1));
      kill(getpid(), SIGKILL);
      _exit(1);
    }
    // 3000 polls of 10 ms give the child about 30 seconds. WNOHANG makes waitpid return 0 while
    // the child is still running.
    for (int waited = 0; waited < 3000; ++waited) {
      if (waitpid(pid, &wst, WNOHANG) == pid) {
        died = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A stuck child is reaped before the next attempt and leaves died false, so its SIGKILL cannot
    // be mistaken for the one the child sends itself.
    if (!died) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  ASSERT_TRUE(died) << "the forked child never finished";
  ASSERT_TRUE(WIFSIGNALED(wst));
  EXPECT_EQ(WTERMSIG(wst), SIGKILL);
  auto m = manager(cloud);
  // Three entries and one run make 4 pending records, while pushedEntries below counts just the 3
  // entries.
  EXPECT_EQ(m->Status().PendingOutbox, 4);
  ASSERT_TRUE(m->SyncNow().ok());
  EXPECT_EQ(pushedEntries(), 3u);
  EXPECT_EQ(m->Status().PendingOutbox, 0);
  EXPECT_FALSE(platform::FileExists(outboxFile()));
}

// A long outbox (a long spell in local mode) goes out in batches; each
// successful exchange leaves exactly the records not yet sent.
TEST_F(SyncManagerTest, LongOutboxIsSentInBatchesLeavingTheRest) {
  // With a batch of 5000 this makes 5003 records: the first exchange sends 5000 and the second the
  // last 3.
  const int total = static_cast<int>(kOutboxBatch) + 3;
  std::vector<outboxItem> items;
  for (int i = 0; i < total; ++i) items.push_back({"entry", entry("PC-A", i), {}});
  // Writing the file directly avoids thousands of synced appends, and also their triggers, which
  // would spoil the PendingTriggers check below.
  ASSERT_TRUE(platform::ReplaceFileAtomic(outboxFile(), EncodeOutbox(items)).ok());
  auto m = manager(cloud);
  EXPECT_EQ(m->Status().PendingOutbox, total);

  ASSERT_TRUE(m->SyncNow().ok());
  EXPECT_EQ(pushedEntries(), kOutboxBatch);
  EXPECT_EQ(m->Status().PendingOutbox, 3);
  std::vector<outboxItem> rest(items.end() - 3, items.end());
  EXPECT_EQ(platform::ReadFileBytes(outboxFile()).value(), EncodeOutbox(rest));
  EXPECT_EQ(m->PendingTriggers(), 1);  // the rest goes next

  ASSERT_TRUE(m->SyncNow().ok());
  EXPECT_EQ(pushedEntries(), kOutboxBatch + 3);
  EXPECT_EQ(m->Status().PendingOutbox, 0);
  EXPECT_FALSE(platform::FileExists(outboxFile()));
}

// While the file cannot be written, records wait in memory and reach the
// file in their order with the next record that can be written.
TEST_F(SyncManagerTest, RecordsThatCouldNotBeWrittenGoFirstLater) {
  auto m = manager(modeOnly(SyncMode::kLocal));
  // A folder at the outbox path cannot be opened for appending. Both records then wait in memory,
  // yet they still count as pending.
  fs::create_directory(outboxFile());  // appends fail
  m->QueueEntry(entry("PC-A", 1));
  m->QueueEntry(entry("PC-A", 2));
  EXPECT_EQ(m->Status().PendingOutbox, 2);
  fs::remove(outboxFile());
  // This append succeeds and must write the two held lines ahead of its own, keeping the order in
  // which they were queued.
  m->QueueEntry(entry("PC-A", 3));
  EXPECT_EQ(platform::ReadFileBytes(outboxFile()).value(),
            entryLine(1) + entryLine(2) + entryLine(3));
  EXPECT_EQ(m->Status().PendingOutbox, 3);
}

TEST_F(SyncManagerTest, DamagedOutboxLinesAreSkippedAtLoad) {
  // The first line is not valid JSON and the second names a kind but holds no record, so only the
  // run on the third line is counted.
  ASSERT_TRUE(platform::ReplaceFileAtomic(
                  outboxFile(),
                  "{oops\n{\"kind\":\"entry\"}\n" + EncodeOutbox({{"run", {}, run("PC-A", 1)}}))
                  .ok());
  EXPECT_EQ(manager(cloud)->Status().PendingOutbox, 1);
}

// The pull comes after the push, so holding it open stops the exchange when record 1 has been sent
// but the exchange is not finished. Record 2 is appended at that point, and the exchange may
// remove only the part of the file it had read.
TEST_F(SyncManagerTest, RecordQueuedDuringAnExchangeStaysForTheNext) {
  std::promise<void> inPull, release;
  auto released = release.get_future().share();
  bool first = true;
  service.onPull = [&](const httplib::Request&, httplib::Response& res) {
    // Only the first pull blocks; setting the promise a second time would throw.
    if (first) {
      first = false;
      inPull.set_value();
      released.wait();
    }
    res.set_content(R"({"ok":true,"entries":[],"runs":[]})", "application/json");
  };
  auto m = manager(cloud);
  m->QueueEntry(entry("PC-A", 1));
  auto exchange = std::async(std::launch::async, [&] { return m->SyncNow(); });
  inPull.get_future().wait();
  // The pull is released only after this returns, so queueing must not wait for the running
  // exchange.
  m->QueueEntry(entry("PC-A", 2));
  release.set_value();
  ASSERT_TRUE(exchange.get().ok());
  EXPECT_EQ(m->Status().PendingOutbox, 1);
  auto left = ParseOutbox(platform::ReadFileBytes(outboxFile()).value());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Entry->ID, entry("PC-A", 2).ID);
}

// No task takes the requests, so the fifth one is dropped. Its record is still queued, since a
// trigger only asks for an exchange and carries no data.
TEST_F(SyncManagerTest, AtMostFourTriggersWait) {
  auto m = manager(modeOnly(SyncMode::kLocal));
  for (int i = 0; i < 5; ++i) m->QueueEntry(entry("PC-A", i));
  EXPECT_EQ(m->PendingTriggers(), kMaxPendingTriggers);
  EXPECT_EQ(m->Status().PendingOutbox, 5);
}

TEST_F(SyncManagerTest, MergedPeerRecordsReachTheCallbackOnce) {
  std::string peers = "{\"ok\":true,\"runs\":[],\"entries\":[";
  for (int i = 0; i < 3; ++i)
    peers += (i ? "," : "") + DumpJson(AuditEntryToJson(entry("PC-B", i)));
  peers += "]}";
  service.onPull = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(peers, "application/json");
  };
  auto m = manager(cloud);
  ASSERT_TRUE(m->SyncNow().ok());
  // The service offers the same three entries again. They are already held, so nothing is merged
  // and the callback is not called a second time.
  ASSERT_TRUE(m->SyncNow().ok());
  EXPECT_EQ(mergedCalls, std::vector<int>{3});
  SyncStatus st = m->Status();
  EXPECT_EQ(st.TotalEntries, 3);
  // PC-A is listed although the three entries held all come from PC-B.
  EXPECT_EQ(st.Machines, (std::vector<std::string>{"PC-A", "PC-B"}));
}

TEST_F(SyncManagerTest, BackgroundTaskExchangesAtOnceOnTriggerAndStops) {
  std::mutex mu;
  std::condition_variable cv;
  int pulls = 0;
  service.onPull = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
    std::lock_guard<std::mutex> lock(mu);
    ++pulls;
    cv.notify_all();
  };
  auto waitPulls = [&](int n) {
    // The predicate also covers a pull counted before the wait began, so an early notification is
    // not lost.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return pulls >= n; });
  };
  // With a tick of one hour, the second pull can only come from the trigger.
  auto m = manager(cloud, SyncOptions{std::chrono::hours(1)});
  m->Start();
  m->Start();
  ASSERT_TRUE(waitPulls(1));  // the first exchange runs at once
  m->QueueEntry(entry("PC-A", 1));
  ASSERT_TRUE(waitPulls(2));  // and one per trigger
  m->Stop();
  m->Stop();
  m.reset();  // joins the task
  EXPECT_EQ(pushedEntries(), 1u);
}

// Nothing is queued and no trigger is sent, so of the three pulls awaited the first comes from the
// start and the others from the 20 ms tick.
TEST_F(SyncManagerTest, TickRunsAnExchange) {
  // Shared with the handler, which may still run when the test body ends.
  auto pulls = std::make_shared<std::atomic<int>>(0);
  service.onPull = [pulls](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
    ++*pulls;
  };
  auto m = manager(cloud, SyncOptions{std::chrono::milliseconds(20)});
  m->Start();
  for (int i = 0; i < 1000 && *pulls < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(pulls->load(), 3);
}

TEST_F(SyncManagerTest, StoppingCancelsAnExchangeInProgress) {
  // Shared ownership, because the handler may still be running after the manager has abandoned the
  // transfer and the test body has ended.
  struct Shared {
    std::promise<void> inPull;
    std::atomic<bool> entered{false}, hold{true};
  };
  auto shared = std::make_shared<Shared>();
  service.onPull = [shared](const httplib::Request&, httplib::Response& res) {
    if (!shared->entered.exchange(true)) shared->inPull.set_value();
    // Holds the reply for up to 4000 times 5 ms, about 20 seconds, which is longer than the
    // transfer's own limit. The cap lets the handler end even if the test stops early.
    for (int i = 0; shared->hold && i < 4000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.set_content(R"({"ok":true})", "application/json");
  };
  auto m = manager(cloud);
  m->Start();
  ASSERT_EQ(shared->inPull.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  // Destroying the manager cancels the exchange and joins the task. Doing it on another thread
  // lets the test put a time limit on it.
  auto gone = std::async(std::launch::async, [&] { m.reset(); });
  // The transfer is abandoned, not waited for to its 10 s limit.
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Lets the handler return now, so that it does not sleep out the rest of its 20 seconds.
  shared->hold = false;
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// A folder where this machine's file goes (as a share refusing a rename over
// a file a peer holds open): the exchange is reported, never SYNCED, and
// the record stays queued until the file can be written.
TEST(SyncManagerFolderTest, OwnFileThatCannotBeWrittenIsReportedAndKeptQueued) {
  std::string dir = testing::tempDir("store");
  std::string shared = testing::tempDir("shared");
  auto store = NewAuditStore(dir, "PC-A");
  SyncSettings folder{SyncMode::kFolder, "", "", "", shared, ""};
  auto m = NewSyncManager(store.get(), folder);
  std::string own = JoinPath(shared, "entries_PC-A.jsonl");
  // Stores the record first, then queues the copy the store returned, so the ID searched for in
  // the shared file is the stored one. A failed ASSERT here leaves only the lambda, not the test.
  auto queue = [&](int n) {
    auto e = store->AppendAttempt(entry("PC-A", n), RowStatus::kUpdated, "Data updated", "clerk");
    ASSERT_TRUE(e.ok());
    m->QueueEntry(*e);
  };
  for (const char* when : {"before the first write", "after a write"}) {
    SCOPED_TRACE(when);
    fs::remove_all(own);
    fs::create_directories(JoinPath(own, "held-open"));
    // The text beginning with "b" selects record 1 and the other record 2, so each pass queues a
    // record of its own.
    queue(when[0] == 'b' ? 1 : 2);
    Status st = m->SyncNow();
    // The message names a rename, so the file is first written under another name and then moved
    // into place.
    EXPECT_EQ(st.message(), "rename " + own + ": Is a directory");
    EXPECT_EQ(m->Status().State, "OFFLINE");
    EXPECT_EQ(m->Status().PendingOutbox, 1);
    fs::remove_all(own);
    ASSERT_TRUE(m->SyncNow().ok()) << m->Status().LastError;
    EXPECT_EQ(m->Status().State, "SYNCED");
    EXPECT_EQ(m->Status().PendingOutbox, 0);
    EXPECT_NE(platform::ReadFileBytes(own).value().find(store->Entries().back().ID),
              std::string::npos);
  }
  // Appending to a file that became a folder fails the same way.
  queue(3);
  ASSERT_TRUE(m->SyncNow().ok());
  fs::remove_all(own);
  fs::create_directories(own);
  queue(4);
  EXPECT_FALSE(m->SyncNow().ok());
  EXPECT_EQ(m->Status().State, "OFFLINE");
  fs::remove_all(own);
  ASSERT_TRUE(m->SyncNow().ok());
  std::string written = platform::ReadFileBytes(own).value();
  // Only record 4 was pending, and the file holding the earlier ones was deleted. Finding every ID
  // shows that a missing file is rebuilt from the store, not just from the outbox.
  for (const AuditEntry& e : store->Entries()) {
    EXPECT_NE(written.find(e.ID), std::string::npos) << e.ID;
  }
  fs::remove_all(dir);
  fs::remove_all(shared);
}

// A claim given up after sharing goes only once an exchange has written its
// record to this station's file; an exchange that fails keeps it.
TEST(SyncManagerFolderTest, ClaimReleasedAfterSharingWaitsForItsRecord) {
  std::string dir = testing::tempDir("store");
  std::string shared = testing::tempDir("shared");
  auto store = NewAuditStore(dir, "PC-A");
  auto m = NewSyncManager(store.get(), SyncSettings{SyncMode::kFolder, "", "", "", shared, ""});
  const std::string key = "0100|W-1|202701";
  auto claim = m->ClaimMeter(ClaimRequest{key, "PC-A", "clerk", "run-1", 60000});
  ASSERT_TRUE(claim.ok() && claim->granted) << claim.message();
  std::string file = JoinPath(JoinPath(shared, kClaimsFolderName), ClaimFileName(key));
  ASSERT_TRUE(fs::exists(file));
  auto e = store->AppendAttempt(entry("PC-A", 1), RowStatus::kUpdated, "Data updated", "clerk");
  ASSERT_TRUE(e.ok());
  m->QueueEntry(*e);
  // Only registers the release. The claim file must outlast the failed exchange below and go with
  // the first one that shares the record.
  m->ReleaseAfterSharing(key, "PC-A");
  std::string own = JoinPath(shared, "entries_PC-A.jsonl");
  fs::create_directories(JoinPath(own, "held-open"));
  EXPECT_FALSE(m->SyncNow().ok());
  EXPECT_TRUE(fs::exists(file));
  fs::remove_all(own);
  ASSERT_TRUE(m->SyncNow().ok()) << m->Status().LastError;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(platform::ReadFileBytes(own).value().find(e->ID), std::string::npos);
  // A grant to another machine for the same key shows that the claim itself is free, beyond its
  // file being gone.
  auto other = m->ClaimMeter(ClaimRequest{key, "PC-B", "anna", "run-2", 60000});
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->granted);
  fs::remove_all(dir);
  fs::remove_all(shared);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Past its bound the remote cache takes no more peer records: this
// station's records still go out, the exchange says why, and nothing held
// is dropped.
TEST(SyncManagerCacheTest, FullRemoteCachePausesTakingPeerRecords) {
  std::string dir = testing::tempDir("store");
  auto store = NewAuditStore(dir, "PC-A");
  testing::ServiceStandIn service;
  int offered = 10;
  service.onPull = [&](const httplib::Request&, httplib::Response& res) {
    std::string out = "{\"ok\":true,\"runs\":[],\"entries\":[";
    for (int i = 0; i < offered; ++i) {
      if (i > 0) out += ',';
      AppendAuditEntryJson(&out, entry("PC-B", i));
    }
    res.set_content(out + "]}", "application/json");
  };
  SyncOptions options;
  // The bound does not cut a reply short: the cache starts out empty, so the first exchange takes
  // all ten entries and ends up past 2000 bytes. The next exchange is the first to be refused peer
  // records.
  options.remoteCacheBound = 2000;
  auto m = NewSyncManager(store.get(),
                          SyncSettings{SyncMode::kCloud, service.url(), "ryx", "k", "", "", ""}, {},
                          options);
  ASSERT_TRUE(m->SyncNow().ok());
  ASSERT_EQ(store->EntryCount(), 10u);
  uint64_t cached = platform::StatPath(store->RemotePath())->Size;
  ASSERT_GT(cached, options.remoteCacheBound);

  // The reply would now include entry 10, which the store lacks, so taking peer records by mistake
  // would show.
  offered = 11;
  auto own = store->AppendAttempt(entry("PC-A", 50), RowStatus::kUpdated, "Data updated", "clerk");
  ASSERT_TRUE(own.ok());
  m->QueueEntry(*own);
  size_t requests = service.requests().size();
  Status st = m->SyncNow();
  // Both sizes are below 1 MiB and are given in whole MiB, so each appears as 0.
  EXPECT_EQ(st.message(),
            "remote cache is 0 MiB, past its bound of 0 MiB: records of other stations are not "
            "taken until it is made smaller (none were dropped); this machine's records are still "
            "sent");
  EXPECT_EQ(m->Status().State, "OFFLINE");
  // The exchange returns an error, yet the record it pushed has left the outbox; an error here
  // does not mean that nothing was sent.
  EXPECT_EQ(m->Status().PendingOutbox, 0);
  auto seen = service.requests();
  // Exactly one more request, the push, shows that the pull was skipped and not merely ignored.
  ASSERT_EQ(seen.size(), requests + 1);
  EXPECT_EQ(seen.back().path, "/api/sync/entries");
  EXPECT_NE(seen.back().body.find(own->ID), std::string::npos);
  EXPECT_FALSE(store->IsDone(entry("PC-B", 10).Key));
  // Entry 9 is the last of the ten taken earlier. That it is still held, with the file size
  // unchanged below, shows that nothing was dropped to make room.
  EXPECT_TRUE(store->IsDone(entry("PC-B", 9).Key));
  EXPECT_EQ(platform::StatPath(store->RemotePath())->Size, cached);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
