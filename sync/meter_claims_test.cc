/*
 * Exercises meter claims over both transports. The folder tests use a temporary directory as the
 * share: stations claim, renew, release and race, and ageClaim moves the claim file's time back so
 * that no test waits for an expiry. The cloud tests post to a small loopback server with one
 * canned reply and check the wording of each failure. kKey and request fill in what a case does
 * not vary, which leaves machine, run and ttl in view.
 */
#include "sync/meter_claims.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "platform/files.h"
#include "sync/cloud_exchange.h"
#include "sync/sync_testing.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

const std::string kKey = makeMeterKey("0100", "M/7|x", "202701");

ClaimRequest request(const std::string& machine, const std::string& run = "RUN-1",
                     int64_t ttlMs = 60000) {
  return ClaimRequest{kKey, machine, "anna", run, ttlMs};
}

// Sets the claim file's time seconds into the past.
void ageClaim(const std::string& folder, int seconds) {
  std::string path = JoinPath(JoinPath(folder, kClaimsFolderName), ClaimFileName(kKey));
  auto info = platform::StatPath(path);
  ASSERT_TRUE(info);
  // The shift counts from the file's present time, so calls add up. Milliseconds are split for
  // timespec: 1500 ms gives 1 s and 500000000 ns.
  int64_t ms = info->ModifiedMs - int64_t{seconds} * 1000;
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = ms / 1000;
  t[0].tv_nsec = t[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

TEST(FolderClaimTest, FirstClaimWinsAndTheHolderRenews) {
  std::string dir = testing::tempDir("share");
  auto a = ClaimInFolder(dir, request("PC-A"));
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_TRUE(a->granted);
  // One file in the claims folder, its name safe for any share.
  auto list = platform::ListFolder(JoinPath(dir, kClaimsFolderName));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The expected name shows the key as 0100|M/7|X|202701: each bar becomes %7C and the slash %2F,
  // which keeps the slash from naming a subfolder.
  EXPECT_EQ((*list)[0].Name, "0100%7CM%2F7%7CX%7C202701.claim");

  struct Case {
    const char* machine;
    const char* run;
    bool granted;
    const char* holder;
    const char* holderRun;
  } cases[] = {
      {"PC-B", "RUN-9", false, "PC-A", "RUN-1"},
      {"PC-A", "RUN-1", true, "PC-A", "RUN-1"},
      {"PC-C", "RUN-5", false, "PC-A", "RUN-1"},
      // The same machine in a later run takes its own claim on.
      {"PC-A", "RUN-2", true, "PC-A", "RUN-2"},
  };
  // The rows share one folder and build on each other. The refusals of PC-B and PC-C must leave
  // the file as it was, and the last row's grant turns the holder's run from RUN-1 to RUN-2.
  for (const auto& c : cases) {
    auto r = ClaimInFolder(dir, request(c.machine, c.run));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->granted, c.granted) << c.machine << " " << c.run;
    EXPECT_FALSE(r->expired) << c.machine;
    EXPECT_EQ(r->holder.machine, c.holder) << c.machine;
    EXPECT_EQ(r->holder.run, c.holderRun) << c.machine;
    EXPECT_EQ(r->holder.operatorName, "anna");
  }
  auto renewed = ClaimInFolder(dir, request("PC-A", "RUN-2"));
  ASSERT_TRUE(renewed.ok());
  auto other = ClaimInFolder(dir, request("PC-B"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->holder.sinceMs, renewed->holder.sinceMs);
  fs::remove_all(dir);
}

TEST(FolderClaimTest, ExpiryIsJudgedByTheFileTimeAndNeverTakesOver) {
  std::string dir = testing::tempDir("share");
  ASSERT_TRUE(ClaimInFolder(dir, request("PC-A", "RUN-1", 30000))->granted);
  struct Case {
    int agedSeconds;
    bool expired;
  } cases[] = {{10, false}, {25, false}, {40, true}, {3600, true}};
  int aged = 0;
  for (const auto& c : cases) {
    // The ages in the table are totals and ageClaim adds, so just the difference is passed: going
    // from 10 to 25 shifts by 15 s.
    ageClaim(dir, c.agedSeconds - aged);
    aged = c.agedSeconds;
    // PC-B asks with a ttl of 60000, yet the claim is expired at 40 s: the holder's 30000 counts.
    // Were a refusal to rewrite the file, its time would jump to now and the ages would no longer
    // hold.
    auto r = ClaimInFolder(dir, request("PC-B"));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_FALSE(r->granted) << c.agedSeconds;
    EXPECT_EQ(r->expired, c.expired) << c.agedSeconds;
    EXPECT_EQ(r->holder.machine, "PC-A");
  }
  // Another station's release leaves it; the holder's or an operator's
  // (any holder) removes it.
  ASSERT_TRUE(ReleaseInFolder(dir, kKey, "PC-B").ok());
  EXPECT_FALSE(ClaimInFolder(dir, request("PC-B"))->granted);
  ASSERT_TRUE(ReleaseInFolder(dir, kKey, "").ok());
  EXPECT_TRUE(ClaimInFolder(dir, request("PC-B"))->granted);
  ASSERT_TRUE(ReleaseInFolder(dir, kKey, "PC-B").ok());
  EXPECT_TRUE(ClaimInFolder(dir, request("PC-C"))->granted);
  ASSERT_TRUE(ReleaseInFolder(dir, kKey, "PC-C").ok());
  ASSERT_TRUE(ReleaseInFolder(dir, kKey, "PC-C").ok());  // already gone
  fs::remove_all(dir);
}

// A claim file left half written by a station that died is someone else's
// until it is past this claim's time, then a stale claim.
TEST(FolderClaimTest, HalfWrittenClaimFileRunsOut) {
  std::string dir = testing::tempDir("share");
  std::string claims = JoinPath(dir, kClaimsFolderName);
  ASSERT_TRUE(platform::CreateDirectories(claims).ok());
  // The cut JSON yields neither a machine nor a ttl, hence the placeholder holder below and the
  // use of the asker's own 30000 ms: the fresh file is within it, one aged 40 s is past it.
  ASSERT_TRUE(platform::ReplaceFileAtomic(JoinPath(claims, ClaimFileName(kKey)), "{\"mach").ok());
  auto fresh = ClaimInFolder(dir, request("PC-B", "RUN-1", 30000));
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  EXPECT_FALSE(fresh->granted);
  EXPECT_FALSE(fresh->expired);
  EXPECT_EQ(fresh->holder.machine, "another station");
  ageClaim(dir, 40);
  auto old = ClaimInFolder(dir, request("PC-B", "RUN-1", 30000));
  ASSERT_TRUE(old.ok()) << old.message();
  EXPECT_FALSE(old->granted);
  EXPECT_TRUE(old->expired);
  fs::remove_all(dir);
}

// Three stations race for a new key in each of 20 rounds; in the first they also race to create
// the claims folder. The two losers must get a refusal, not an error, even when they meet the
// winner's file before it is fully written.
TEST(FolderClaimTest, ConcurrentStationsGetOneClaimEach) {
  std::string dir = testing::tempDir("share");
  for (int round = 0; round < 20; ++round) {
    std::string key = makeMeterKey("0100", "M" + std::to_string(round), "202701");
    std::atomic<int> granted{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        auto r =
            ClaimInFolder(dir, ClaimRequest{key, "PC-" + std::to_string(t), "anna", "R", 60000});
        if (!r.ok()) {
          ++failed;
        } else if (r->granted) {
          ++granted;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1) << key;
    EXPECT_EQ(failed.load(), 0) << key;
  }
  fs::remove_all(dir);
}

TEST(FolderClaimTest, UnreachableFolderIsAnError) {
  std::string dir = testing::tempDir("share");
  std::string file = JoinPath(dir, "not-a-folder");
  // A plain file takes the place of the share, so no claims folder can be created under it.
  ASSERT_TRUE(platform::ReplaceFileAtomic(file, "x").ok());
  auto r = ClaimInFolder(file, request("PC-A"));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message().find("claim " + kKey), std::string::npos) << r.message();
  fs::remove_all(dir);
}

// A stand-in service answering every request with one status and body.
class CannedService {
 public:
  CannedService(int status, std::string body) {
    server.Post(".*", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    testing::waitRunning(server);
  }
  ~CannedService() {
    // stop makes listen_after_bind return; without it the join would never end.
    server.stop();
    thread.join();
  }
  SyncSettings settings() const {
    return SyncSettings{
        SyncMode::kCloud, "http://127.0.0.1:" + std::to_string(port), "ryx", "k", "", ""};
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

TEST(CloudClaimTest, RefusalsSayWhatToDo) {
  // A 200 is not enough: {"ok":true} parses as JSON but carries no claim result, so it must fail
  // too. For 401 the wanted words come from the service's own body.
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {404, "", "upgrade the sync service first"},
      {401, "wrong key for workspace \"ryx\"", "wrong key for workspace"},
      {503, "", "the sync service is unavailable"},
      {200, "<html>", "not a claim answer"},
      {200, R"({"ok":true})", "not a claim answer"},
  };
  for (const auto& c : cases) {
    CannedService svc(c.status, c.body);
    std::atomic<bool> cancel{false};
    SyncHttpClient http(&cancel);
    auto r = ClaimInCloud(http, svc.settings(), request("PC-A"));
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_NE(r.message().find(c.want), std::string::npos) << r.message();
    EXPECT_NE(r.message().find("claim " + kKey), std::string::npos) << r.message();
  }
  // Nothing listening: the service cannot be reached.
  int freePort;
  {
    // This service lives just long enough to learn a free port; its destructor closes the port
    // before the claim below is tried.
    CannedService svc(200, "");
    freePort = svc.port;
  }
  std::atomic<bool> cancel{false};
  SyncHttpClient http(&cancel);
  SyncSettings s{
      SyncMode::kCloud, "http://127.0.0.1:" + std::to_string(freePort), "ryx", "k", "", ""};
  auto r = ClaimInCloud(http, s, request("PC-A"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("sync service unreachable"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace tarvo
