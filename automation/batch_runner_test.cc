// The batch runner on its own against the billing-host simulator: the rows
// a start takes, pause, stop and Stop-on-Error, the records of each row and
// the run, holds in doubt, and waiting for the end of a run.
#include "automation/batch_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "automation/batch_runner_testing.h"
#include "base/files.h"
#include "base/format.h"
#include "terminal/tn5250/sim_host_testing.h"
#include "testing/temp_folder.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HookedDriver;
using testing::SimHost;

const std::string kMonth = testing::CurrentMonth();

// One simulator meter; fault is played on its first lookup.
std::string meter(const std::string& id, const std::string& fault = "") {
  return R"({"service":"0100","meter":")" + id +
         R"(","month":"current","meterType":"W15","reading":"000100")" +
         (fault.empty() ? "" : R"(,"fault":")" + fault + "\"") + "}";
}

WorkRow workRow(int n, const std::string& id, const std::string& reading) {
  WorkRow r;
  r.ID = Format("R%04d", n);
  r.FileName = n % 2 ? "north.xlsx" : "south.xlsx";
  r.SheetName = "Sheet1";
  r.ExcelRow = n + 1;
  r.Service = "0100";
  r.Meter = id;
  r.NewReading = reading;
  r.Reason = "01";
  r.Month = kMonth;
  r.Key = MakeRowKey(r.FileName, r.SheetName, r.ExcelRow, "0100", id, kMonth);
  return r;
}

// A clock whose pauses take no real time and are noted among the driver's
// calls.
class EventClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    std::lock_guard<std::mutex> lock(mu);
    return std::chrono::steady_clock::time_point() + elapsed;
  }
  void SleepFor(std::chrono::milliseconds d) override {
    note("pause " + std::to_string(d.count()));
    std::lock_guard<std::mutex> lock(mu);
    elapsed += d;
  }
  void note(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::chrono::milliseconds elapsed{0};
  std::vector<std::string> events;
};

// A queue, a log and an outbox standing in for the application around one
// runner, on its own audit folder.
class BatchRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audit_ = NewAuditStore(dir_, "TESTPC");
    inflight_ = InFlightLog::Open(dir_);
    session_ = newSession(nullptr);
  }
  void TearDown() override {
    if (runner_) {
      EXPECT_TRUE(runner_->WaitIdle(std::chrono::seconds(30)));
    }
    runner_.reset();
    session_.reset();
  }
  std::unique_ptr<TerminalSession> newSession(std::shared_ptr<TerminalDriver> d) {
    TerminalSession::Options o;
    o.clock = clock_;
    o.connect = [d](const DriverSelection&) -> Result<std::shared_ptr<TerminalDriver>> {
      if (!d) return Status::Error("no terminal configured");
      return d;
    };
    o.log = [this](const std::string& level, const std::string& message) {
      addLog(level, message);
    };
    o.escDown = [] { return false; };
    return std::make_unique<TerminalSession>(std::move(o));
  }
  void useHost(const std::vector<std::string>& meters) {
    std::string list = "[";
    for (const auto& m : meters) list += (list.size() > 1 ? "," : "") + m;
    host_ = SimHost::Start(list + "]");
    ASSERT_EQ(host_->error(), "");
    auto d = host_->SignedOn();
    ASSERT_TRUE(d);
    driver_ = std::make_shared<HookedDriver>(d);
    session_ = newSession(driver_);
    Status st;
    ASSERT_TRUE(session_->Run({}, [&st](SessionLease& l) { st = l.EnsureConnected(); }));
    ASSERT_TRUE(st.ok()) << st.message();
  }
  BatchRunner& runner() {
    if (runner_) return *runner_;
    BatchRunner::Options o;
    o.clock = clock_;
    o.session = session_.get();
    o.audit = audit_.get();
    o.inflight = inflight_.get();
    o.claims = claims_;
    o.exchangeAfterClaim = exchangeAfterClaim_;
    o.escDown = [this] { return escDown_.load(); };
    o.log = [this](const std::string& level, const std::string& message) {
      addLog(level, message);
    };
    o.rowAt = [this](size_t pos) -> std::optional<WorkRow> {
      std::lock_guard<std::mutex> lock(mu_);
      if (pos >= rows_.size()) return std::nullopt;
      return rows_[pos];
    };
    o.recordRow = [this](size_t pos, const RowResult& r) {
      std::lock_guard<std::mutex> lock(mu_);
      rows_[pos].Status = r.Status;
      rows_[pos].Message = r.Message;
      if (r.unselect) rows_[pos].Selected = false;
    };
    o.queueEntry = [this](const AuditEntry& e) {
      std::lock_guard<std::mutex> lock(mu_);
      queued_.push_back(e.ID);
    };
    o.queueRun = [this](const BatchRun& r) {
      std::lock_guard<std::mutex> lock(mu_);
      queued_.push_back(r.ID);
    };
    runner_ = std::make_unique<BatchRunner>(std::move(o));
    return *runner_;
  }
  void addLog(const std::string& level, const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    log_ += level + " " + message + "\n";
  }
  // A plan over every row, in list order.
  RunPlan plan(RunMode mode) {
    RunPlan p;
    for (size_t i = 0; i < rows_.size(); ++i) p.positions.push_back(i);
    p.mode = mode;
    p.settings.Month = kMonth;
    p.settings.StepDelayMs = 30;
    p.settings.WaitTimeoutMs = 1500;
    p.operatorName = "DEMO";
    return p;
  }
  void runToEnd(RunPlan p) {
    Status st = runner().Start(std::move(p));
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_TRUE(runner().WaitIdle(std::chrono::seconds(30)));
  }
  WorkRow rowAt(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_[i];
  }
  std::string logText() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  Clock* clock_ = &Clock::Real();
  testing::TempFolder folder_{"runner"};
  std::string dir_ = folder_.path();
  std::unique_ptr<AuditStore> audit_;
  std::unique_ptr<InFlightLog> inflight_;
  std::unique_ptr<SimHost> host_;
  std::shared_ptr<HookedDriver> driver_;
  std::unique_ptr<TerminalSession> session_;
  std::atomic<bool> escDown_{false};
  std::mutex mu_;
  std::vector<WorkRow> rows_;
  std::string log_;
  std::vector<std::string> queued_;
  MeterClaimGate* claims_ = nullptr;
  std::function<Status()> exchangeAfterClaim_;
  std::unique_ptr<BatchRunner> runner_;
};

TEST(ChooseRunRowsTest, Table) {
  std::vector<WorkRow> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back(workRow(i, Format("W-%d", i), "9"));
  rows[0].Selected = false;
  rows[1].Status = RowStatus::kUpdated;
  rows[2].Status = RowStatus::kAlreadyDone;
  auto heldW4 = [](const WorkRow& r) { return r.Meter == "W-4"; };
  struct Case {
    const char* name;
    RunMode mode;
    std::string rowId;
    bool skipDone;
    std::vector<size_t> want;
  } cases[] = {
      {"live takes the selected rows", RunMode::kLive, "", false, {1, 2, 4}},
      {"live skips the done ones", RunMode::kLive, "", true, {4}},
      {"dry run keeps done and held rows", RunMode::kDryRun, "", true, {1, 2, 3, 4}},
      {"fill-pause takes the first selected", RunMode::kFillPause, "", true, {1}},
      {"rowId takes an unselected row", RunMode::kLive, "R0001", true, {0}},
      {"rowId takes a done row", RunMode::kLive, "R0002", true, {1}},
      {"rowId of a held row in live", RunMode::kLive, "R0004", false, {}},
      {"rowId of a held row in a dry run", RunMode::kDryRun, "R0004", false, {3}},
      {"rowId that matches nothing", RunMode::kLive, "R9999", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseRunRows(rows, c.mode, c.rowId, c.skipDone, heldW4), c.want);
  }
}

TEST(RunStopBoundTest, ClampsTheSettings) {
  struct Case {
    int waitMs, stepMs;
    int64_t want;
  } cases[] = {
      {0, 0, 2 * 6000 + 3 * 30 + 1000},
      {999, 29, 2 * 6000 + 3 * 30 + 1000},
      {1500, 200, 2 * 1500 + 3 * 200 + 1000},
  };
  for (const Case& c : cases) {
    RowSettings s;
    s.WaitTimeoutMs = c.waitMs;
    s.StepDelayMs = c.stepMs;
    EXPECT_EQ(RunStopBound(s).count(), c.want) << c.waitMs << "/" << c.stepMs;
  }
}

// Updated, declined by the host, and halted on a wrong record: each audited
// and handed on, one run record, only the updated row unselected.
TEST_F(BatchRunnerTest, LiveRunRecordsEveryOutcomeAndTheRun) {
  useHost({meter("W-1001"), meter("W-1002", "wrong-meter")});
  rows_ = {workRow(1, "W-1001", "4321"), workRow(2, "W-4040", "77"), workRow(3, "W-1002", "55")};
  runToEnd(plan(RunMode::kLive));
  struct Want {
    RowStatus status;
    bool selected;
  } want[] = {{RowStatus::kUpdated, false}, {RowStatus::kSkipped, true}, {RowStatus::kError, true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rowAt(i).Status, want[i].status) << rowAt(i).Message;
    EXPECT_EQ(rowAt(i).Selected, want[i].selected);
  }
  std::vector<AuditEntry> entries = audit_->Entries();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<BatchRun> runs = audit_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].TotalRows, 3);
  EXPECT_EQ(runs[0].Operator, "DEMO");
  EXPECT_EQ(runs[0].Month, kMonth);
  EXPECT_EQ(queued_,
            (std::vector<std::string>{entries[0].ID, entries[1].ID, entries[2].ID, runs[0].ID}));
  RunStatus st = runner().CurrentStatus();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.activeRowID, "");
  EXPECT_EQ(st.mode, RunMode::kLive);
  EXPECT_EQ(st.progressDone, 3);
  EXPECT_EQ(st.progressTot, 3);
  EXPECT_EQ(st.updated, 1);
  EXPECT_EQ(st.skipped, 1);
  EXPECT_EQ(st.errors, 1);
  EXPECT_EQ(st.ended, "finished");
  EXPECT_EQ(st.endText, "Finished: 3 of 3 rows");
  EXPECT_EQ(runs[0].Ended, st.endText);
  // The halted row left its record with Cancel.
  EXPECT_EQ(session_->LastView().parsed.State, ScreenState::kLookupReady);
  EXPECT_NE(logText().find("ok Batch finished (3/3 rows processed)."), std::string::npos);
}

// A dry run needs no connection and records nothing.
TEST_F(BatchRunnerTest, DryRunWithoutAConnectionVerifiesEveryRow) {
  rows_ = {workRow(1, "W-1", "5"), workRow(2, "W-2", "6")};
  runToEnd(plan(RunMode::kDryRun));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kVerified);
  EXPECT_EQ(rowAt(1).Status, RowStatus::kVerified);
  EXPECT_EQ(audit_->EntryCount(), 0u);
  EXPECT_EQ(audit_->RunCount(), 0u);
  EXPECT_TRUE(queued_.empty());
}

// The runner writes an update's records during the row's last pause; the
// pause still runs out in full before the session is read again.
TEST_F(BatchRunnerTest, RecordsWrittenDuringTheLastPauseKeepItWhole) {
  EventClock clock;
  clock_ = &clock;
  useHost({meter("W-1001"), meter("W-1002")});
  driver_->onReadScreen = [&] { clock.note("read"); };
  driver_->onSendKeys = [&](const std::string& keys) {
    if (keys == "[enter]") clock.note("enter");
    return Status::OK();
  };
  rows_ = {workRow(1, "W-1001", "4321"), workRow(2, "W-1002", "8")};
  runToEnd(plan(RunMode::kLive));
  ASSERT_EQ(rowAt(0).Status, RowStatus::kUpdated) << rowAt(0).Message;
  ASSERT_EQ(rowAt(1).Status, RowStatus::kUpdated) << rowAt(1).Message;
  ASSERT_EQ(audit_->EntryCount(), 2u);
  // Each row: lookup, commit and continue Enter, each followed by a full
  // step pause before the screen is read again.
  std::vector<std::string> seen;
  for (const std::string& e : clock.events) {
    if (e == "enter" || e.rfind("pause", 0) == 0 ||
        (e == "read" && !seen.empty() && seen.back() != "read")) {
      seen.push_back(e);
    }
  }
  std::vector<std::string> row = {"enter", "pause 30", "read"};
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(seen, want);
  runner_.reset();  // both used the clock
  session_.reset();
}

TEST_F(BatchRunnerTest, StopOnErrorHaltsAfterTheFirstError) {
  useHost({meter("W-1001", "wrong-meter"), meter("W-1002")});
  rows_ = {workRow(1, "W-1001", "1"), workRow(2, "W-1002", "2")};
  RunPlan p = plan(RunMode::kLive);
  p.stopOnError = true;
  runToEnd(p);
  EXPECT_EQ(rowAt(0).Status, RowStatus::kError);
  EXPECT_EQ(rowAt(1).Status, RowStatus::kPending);
  EXPECT_EQ(audit_->EntryCount(), 1u);
  std::vector<BatchRun> runs = audit_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].TotalRows, 1);
  EXPECT_EQ(runs[0].ErrorCount, 1);
  std::string log = logText();
  EXPECT_NE(log.find("err Halted batch on error (Stop-on-Error enabled) at R0001 W-1001. Check the "
                     "terminal screen, correct or deselect the row, then start a new run."),
            std::string::npos);
  EXPECT_EQ(log.find("Batch finished"), std::string::npos);
  EXPECT_TRUE(host_->Journal().empty());
  // The run says where it stopped, in its status and in its record.
  RunStatus st = runner().CurrentStatus();
  EXPECT_EQ(st.ended, "halted");
  EXPECT_EQ(st.haltRowID, "R0001");
  EXPECT_EQ(st.errors, 1);
  EXPECT_EQ(st.endText.rfind("Halted at meter W-1001 (row R0001, ", 0), 0u) << st.endText;
  EXPECT_NE(st.endText.find(": SAFETY HALT"), std::string::npos) << st.endText;
  EXPECT_EQ(runs[0].Ended, st.endText);
  // Forgetting it leaves the status of a runner that never ran.
  EXPECT_TRUE(runner().ClearLastRun());
  EXPECT_EQ(runner().CurrentStatus(), RunStatus{});
}

// Escape held at the check before the first row, and a stop asked for
// before the start (which the start clears).
TEST_F(BatchRunnerTest, StoppedBeforeTheFirstRowWritesNoRecord) {
  rows_ = {workRow(1, "W-1", "5")};
  runner().Stop();
  EXPECT_TRUE(runner().CurrentStatus().stopRequested);
  EXPECT_FALSE(runner().TogglePause());  // idle: nothing to pause
  escDown_ = true;
  runToEnd(plan(RunMode::kLive));
  EXPECT_FALSE(runner().CurrentStatus().stopRequested);
  EXPECT_EQ(rowAt(0).Status, RowStatus::kPending);
  EXPECT_EQ(audit_->EntryCount(), 0u);
  EXPECT_EQ(audit_->RunCount(), 0u);
  std::string log = logText();
  EXPECT_EQ(log,
            "warn Stop requested — halting immediately.\n"
            "warn Run stopped by operator (ESC / Stop button).\n");
  RunStatus st = runner().CurrentStatus();
  EXPECT_EQ(st.ended, "esc");
  EXPECT_EQ(st.endText, "Ended by ESC after 0 of 1 rows");
}

// A pause pressed during a row lets it finish; the next row waits; a stop
// during the pause ends the run.
TEST_F(BatchRunnerTest, PauseTakesEffectBetweenRowsAndStopEndsThePause) {
  useHost({meter("W-1001"), meter("W-1002")});
  rows_ = {workRow(1, "W-1001", "11"), workRow(2, "W-1002", "22")};
  std::atomic<bool> paused{false};
  driver_->onSendKeys = [&](const std::string&) {
    if (!paused.exchange(true)) {
      EXPECT_TRUE(runner_->TogglePause());
    }
    return Status::OK();
  };
  ASSERT_TRUE(runner().Start(plan(RunMode::kLive)).ok());
  for (int i = 0; i < 300 && rowAt(0).Status == RowStatus::kPending; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rowAt(0).Status, RowStatus::kUpdated) << rowAt(0).Message;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several pause polls
  EXPECT_EQ(rowAt(1).Status, RowStatus::kPending);
  RunStatus st = runner().CurrentStatus();
  EXPECT_TRUE(st.running);
  EXPECT_TRUE(st.paused);
  EXPECT_EQ(st.progressDone, 1);
  runner().Stop();
  ASSERT_TRUE(runner().WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(rowAt(1).Status, RowStatus::kPending);
  EXPECT_FALSE(runner().CurrentStatus().paused);
  std::string log = logText();
  EXPECT_NE(log.find("warn Paused after current meter."), std::string::npos);
  EXPECT_NE(log.find("warn Run stopped by operator (ESC / Stop button)."), std::string::npos);
  EXPECT_EQ(host_->Journal().size(), 1u);
  ASSERT_EQ(audit_->Runs().size(), 1u);
  EXPECT_EQ(audit_->Runs()[0].TotalRows, 1);
  EXPECT_EQ(runner().CurrentStatus().ended, "stopped");
  EXPECT_EQ(audit_->Runs()[0].Ended, "Stopped by the operator after 1 of 2 rows");
}

// A second start is refused while a run is active; WaitIdle gives up at its
// limit and succeeds once the run has ended.
TEST_F(BatchRunnerTest, OneRunAtATimeAndWaitIdleKeepsItsLimit) {
  std::unique_ptr<BatchRunner> held;
  {
    testing::HeldRun run(&held, session_.get());
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(held->Running());
    EXPECT_EQ(held->Start(plan(RunMode::kDryRun)).message(), "A run is already in progress");
    EXPECT_FALSE(held->WaitIdle(std::chrono::milliseconds(50)));
  }
  rows_ = {workRow(1, "W-1", "5")};
  runToEnd(plan(RunMode::kDryRun));
  runToEnd(plan(RunMode::kDryRun));  // a start after an ended run joins its task
  EXPECT_TRUE(runner().WaitIdle(std::chrono::milliseconds(0)));
}

// A live run passes over a meter held in doubt without a key.
TEST_F(BatchRunnerTest, HeldMeterIsPassedOver) {
  useHost({meter("W-1001"), meter("W-1002")});
  rows_ = {workRow(1, "W-1001", "11"), workRow(2, "W-1002", "22")};
  ASSERT_TRUE(inflight_->Begin(inflight_->NewRecord(rows_[0])).ok());
  runToEnd(plan(RunMode::kLive));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kPending);
  EXPECT_EQ(rowAt(1).Status, RowStatus::kUpdated) << rowAt(1).Message;
  ASSERT_EQ(host_->Journal().size(), 1u);
  EXPECT_EQ(host_->Journal()[0]["meter"], "W-1002");
  EXPECT_NE(logText().find("warn Passed over W-1001 (0100): held, check the meter on the host "
                           "and close the hold."),
            std::string::npos);
  EXPECT_EQ(runner().CurrentStatus().progressDone, 2);
  EXPECT_EQ(inflight_->OpenRecords().size(), 1u);
}

// Holds block only their own meter key: a thousand open holds, one of them
// the same meter in an earlier billing month, leave the current month's
// row to be keyed.
TEST_F(BatchRunnerTest, OpenHoldsOfOtherMetersAndMonthsDoNotBlockARow) {
  useHost({meter("W-1001")});
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(
        inflight_->Begin(inflight_->NewRecord(workRow(100 + i, Format("H-%d", i), "1"))).ok());
  }
  WorkRow earlier = workRow(1, "W-1001", "11");
  earlier.Month = "202001";
  ASSERT_TRUE(inflight_->Begin(inflight_->NewRecord(earlier)).ok());
  rows_ = {workRow(1, "W-1001", "11")};
  runToEnd(plan(RunMode::kLive));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kUpdated) << rowAt(0).Message;
  ASSERT_EQ(host_->Journal().size(), 1u);
  EXPECT_EQ(inflight_->OpenCount(), 1001u);
}

// The done check right before the first key: a second row of a meter this
// run already updated ends SKIPPED naming the first, with nothing sent.
TEST_F(BatchRunnerTest, SecondRowOfAMeterUpdatedInThisRunIsSkipped) {
  useHost({meter("W-1001")});
  WorkRow copy = workRow(2, "W-1001", "11");
  copy.FileName = "north (copy).xlsx";
  copy.Key = MakeRowKey(copy.FileName, copy.SheetName, copy.ExcelRow, "0100", "W-1001", kMonth);
  rows_ = {workRow(1, "W-1001", "11"), copy};
  runToEnd(plan(RunMode::kLive));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kUpdated) << rowAt(0).Message;
  EXPECT_EQ(rowAt(1).Status, RowStatus::kSkipped);
  EXPECT_EQ(rowAt(1).Message.rfind("Meter W-1001 already updated from north.xlsx, sheet Sheet1, "
                                   "row 2 (NR=11, ",
                                   0),
            0u)
      << rowAt(1).Message;
  EXPECT_EQ(host_->Journal().size(), 1u);
}

std::string meterKeyOf(const WorkRow& r) { return makeMeterKey(r.Service, r.Meter, r.Month); }

MeterClaimCheck claimCheck(MeterClaimCheck::Kind kind, const std::string& machine = "",
                           const std::string& op = "", int64_t since = 0,
                           const std::string& reason = "") {
  MeterClaimCheck c;
  c.kind = kind;
  c.machine = machine;
  c.operatorName = op;
  c.sinceMs = since;
  c.reason = reason;
  return c;
}

// A claim gate answering from a table by meter, noting every claim and
// release; a meter's first claim may merge a peer record into the trail,
// as an exchange during the row would.
class TableClaims : public MeterClaimGate {
 public:
  MeterClaimCheck Claim(const std::string& meterKey, const std::string& op, const std::string& run,
                        int64_t ttlMs) override {
    std::lock_guard<std::mutex> lock(mu);
    claims.push_back(meterKey);
    EXPECT_EQ(op, "DEMO");
    EXPECT_FALSE(run.empty());
    EXPECT_EQ(ttlMs, 7500);  // five wait limits of 1.5 s
    if (auto p = peerOnClaim.find(meterKey); p != peerOnClaim.end() && store) {
      EXPECT_TRUE(store->MergeRemote({p->second}, {}).ok());
      peerOnClaim.erase(p);
    }
    auto it = answers.find(meterKey);
    if (it != answers.end()) return it->second;
    MeterClaimCheck granted = claimCheck(MeterClaimCheck::Kind::kGranted);
    granted.withPeers = withPeers;
    return granted;
  }
  Status Release(const std::string& meterKey, bool shared) override {
    std::lock_guard<std::mutex> lock(mu);
    releases.push_back(meterKey + (shared ? " shared" : " local"));
    return Status::OK();
  }
  std::mutex mu;
  AuditStore* store = nullptr;
  bool withPeers = false;
  std::map<std::string, MeterClaimCheck> answers;
  std::map<std::string, AuditEntry> peerOnClaim;
  std::vector<std::string> claims;
  std::vector<std::string> releases;
};

// An UPDATED record of row's meter made on another station.
AuditEntry peerUpdate(const WorkRow& row) {
  AuditEntry e;
  e.Timestamp = "2027-01-05 10:40:00";
  e.MachineName = "PC-A";
  e.Operator = "anna";
  e.FileName = row.FileName;
  e.SheetName = row.SheetName;
  e.ExcelRow = row.ExcelRow;
  e.Key = row.Key;
  e.Service = row.Service;
  e.Meter = row.Meter;
  e.Month = row.Month;
  e.NewReading = row.NewReading;
  e.Status = RowStatus::kUpdated;
  e.Message = "Data updated";
  e.CreatedAt = 1799145600000;
  e.MeterKey = makeMeterKey(e.Service, e.Meter, e.Month);
  e.ID = makeAuditEntryID(e);
  return e;
}

// Each live row's meter is claimed before its first key: a live claim of
// another station skips the row (not done), one past its expiry becomes a
// hold here naming its holder, a peer's update merged during the row stops
// it before the commit Enter; only the committed row's claim waits for its
// record to be shared.
TEST_F(BatchRunnerTest, ClaimsDecideWhichRowsAreKeyed) {
  useHost({meter("W-1001"), meter("W-1002"), meter("W-1003"), meter("W-1004"),
           meter("W-1005", "wrong-meter")});
  rows_ = {workRow(1, "W-1001", "11"), workRow(2, "W-1002", "22"), workRow(3, "W-1003", "33"),
           workRow(4, "W-1004", "44"), workRow(5, "W-1005", "55")};
  TableClaims gate;
  gate.store = audit_.get();
  const int64_t since = 1799145725000;
  const std::string sinceText =
      LocalClockTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(since)));
  gate.answers[meterKeyOf(rows_[1])] =
      claimCheck(MeterClaimCheck::Kind::kHeldElsewhere, "PC-B", "anna", since);
  gate.answers[meterKeyOf(rows_[2])] =
      claimCheck(MeterClaimCheck::Kind::kStale, "PC-C", "olli", since);
  gate.peerOnClaim[meterKeyOf(rows_[3])] = peerUpdate(rows_[3]);
  claims_ = &gate;
  runToEnd(plan(RunMode::kLive));

  struct Want {
    RowStatus status;
    std::string message;  // its start
    bool selected;
  } want[] = {
      {RowStatus::kUpdated, "", false},
      {RowStatus::kSkipped, "Being keyed on PC-B by anna since " + sinceText, true},
      {RowStatus::kError,
       "HELD: meter W-1003 (service 0100, month " + kMonth +
           ") was being keyed on PC-C by olli since " + sinceText,
       false},
      {RowStatus::kSkipped, "Updated on PC-A by anna (2027-01-05 10:40:00); not keyed again", true},
      {RowStatus::kError, "", true},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rowAt(i).Status, want[i].status) << rowAt(i).Message;
    EXPECT_EQ(rowAt(i).Message.rfind(want[i].message, 0), 0u) << rowAt(i).Message;
    EXPECT_EQ(rowAt(i).Selected, want[i].selected);
  }
  ASSERT_EQ(host_->Journal().size(), 1u);
  EXPECT_EQ(host_->Journal()[0]["meter"], "W-1001");
  // The meter another station is keying is not done here.
  EXPECT_FALSE(audit_->IsDone(rows_[1].Key, meterKeyOf(rows_[1])));
  auto held = inflight_->HeldFor(meterKeyOf(rows_[2]));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Kind, kHoldStaleClaim);
  EXPECT_EQ(held->Holder, "PC-C by olli since " + sinceText);
  EXPECT_EQ(inflight_->OpenCount(), 1u);
  EXPECT_EQ(runner().CurrentStatus().ended, "finished");
  EXPECT_EQ(runner().CurrentStatus().endText,
            "Finished: 5 of 5 rows; 1 row held: check its meter on the host and close the hold");
  std::lock_guard<std::mutex> lock(gate.mu);
  // Every row's meter claimed in turn; the committed row's claim renewed
  // right before its commit Enter.
  std::vector<std::string> inTurn = gate.claims;
  inTurn.erase(std::unique(inTurn.begin(), inTurn.end()), inTurn.end());
  EXPECT_EQ(inTurn, (std::vector<std::string>{meterKeyOf(rows_[0]), meterKeyOf(rows_[1]),
                                              meterKeyOf(rows_[2]), meterKeyOf(rows_[3]),
                                              meterKeyOf(rows_[4])}));
  EXPECT_EQ(std::count(gate.claims.begin(), gate.claims.end(), meterKeyOf(rows_[0])), 2);
  EXPECT_EQ(gate.releases, (std::vector<std::string>{meterKeyOf(rows_[0]) + " shared",
                                                     meterKeyOf(rows_[3]) + " local",
                                                     meterKeyOf(rows_[4]) + " local"}));
}

// A claim that cannot be asked for keys nothing and halts the run with the
// reason; the rows after it stay as they were.
TEST_F(BatchRunnerTest, UnreachableClaimsHaltTheRun) {
  useHost({meter("W-1001"), meter("W-1002")});
  rows_ = {workRow(1, "W-1001", "11"), workRow(2, "W-1002", "22")};
  TableClaims gate;
  gate.answers[meterKeyOf(rows_[0])] = claimCheck(MeterClaimCheck::Kind::kUnreachable, "", "", 0,
                                                  "sync service unreachable: connection refused");
  claims_ = &gate;
  runToEnd(plan(RunMode::kLive));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kError);
  EXPECT_NE(rowAt(0).Message.find("not keyed: it could not be claimed: sync service unreachable"),
            std::string::npos)
      << rowAt(0).Message;
  EXPECT_EQ(rowAt(1).Status, RowStatus::kPending);
  EXPECT_TRUE(host_->Journal().empty());
  RunStatus st = runner().CurrentStatus();
  EXPECT_EQ(st.ended, "halted");
  EXPECT_NE(st.endText.find("sync service unreachable"), std::string::npos) << st.endText;
  std::lock_guard<std::mutex> lock(gate.mu);
  EXPECT_TRUE(gate.releases.empty());
}

// The exchange after a granted claim brings the record of the station that
// gave the claim up: that meter is not keyed, its claim goes at once. An
// exchange that fails keys nothing and halts the run.
TEST_F(BatchRunnerTest, ExchangeAfterTheClaimDecidesBeforeTheFirstKey) {
  useHost({meter("W-1001"), meter("W-1002"), meter("W-1003")});
  rows_ = {workRow(1, "W-1001", "11"), workRow(2, "W-1002", "22"), workRow(3, "W-1003", "33")};
  TableClaims gate;
  gate.withPeers = true;
  claims_ = &gate;
  int exchanges = 0;
  exchangeAfterClaim_ = [&] {
    ++exchanges;
    if (exchanges == 2) return audit_->MergeRemote({peerUpdate(rows_[1])}, {}).status();
    if (exchanges == 3) return Error("cloud pull: connection refused");
    return Status::OK();
  };
  runToEnd(plan(RunMode::kLive));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kUpdated) << rowAt(0).Message;
  EXPECT_EQ(rowAt(1).Status, RowStatus::kSkipped);
  EXPECT_EQ(rowAt(1).Message.rfind("Updated on PC-A by anna (2027-01-05 10:40:00)", 0), 0u)
      << rowAt(1).Message;
  EXPECT_EQ(rowAt(2).Status, RowStatus::kError);
  EXPECT_NE(rowAt(2).Message.find("not keyed: the trail could not be brought up to date after "
                                  "its claim: cloud pull: connection refused"),
            std::string::npos)
      << rowAt(2).Message;
  ASSERT_EQ(host_->Journal().size(), 1u);
  EXPECT_EQ(host_->Journal()[0]["meter"], "W-1001");
  EXPECT_EQ(runner().CurrentStatus().ended, "halted");
  std::lock_guard<std::mutex> lock(gate.mu);
  EXPECT_EQ(gate.releases, (std::vector<std::string>{meterKeyOf(rows_[0]) + " shared",
                                                     meterKeyOf(rows_[1]) + " local",
                                                     meterKeyOf(rows_[2]) + " local"}));
}

// A row left filled for the operator's Enter keeps its claim.
TEST_F(BatchRunnerTest, FillPauseRowKeepsItsClaim) {
  useHost({meter("W-1001")});
  rows_ = {workRow(1, "W-1001", "11")};
  TableClaims gate;
  claims_ = &gate;
  runToEnd(plan(RunMode::kFillPause));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kReadyConfirm) << rowAt(0).Message;
  std::lock_guard<std::mutex> lock(gate.mu);
  EXPECT_EQ(gate.claims.size(), 1u);
  EXPECT_TRUE(gate.releases.empty());
}

// An audit record that cannot be written stops the run at once; the
// committed row stays held in doubt and never shows UPDATED.
TEST_F(BatchRunnerTest, AuditWriteFailureHaltsTheRun) {
  useHost({meter("W-1001"), meter("W-1002")});
  fs::remove(JoinPath(dir_, kAuditLogFileName));
  fs::create_directories(JoinPath(dir_, kAuditLogFileName));  // the log cannot be opened
  rows_ = {workRow(1, "W-1001", "11"), workRow(2, "W-1002", "22")};
  runToEnd(plan(RunMode::kLive));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kError);
  EXPECT_EQ(rowAt(0).Message.rfind(
                "The host confirmed the update, but its audit record was not written: ", 0),
            0u)
      << rowAt(0).Message;
  EXPECT_NE(rowAt(0).Message.find("IN DOUBT: meter W-1001"), std::string::npos);
  EXPECT_FALSE(rowAt(0).Selected);
  EXPECT_EQ(rowAt(1).Status, RowStatus::kPending);
  EXPECT_EQ(host_->Journal().size(), 1u);
  std::string log = logText();
  std::string want = "err Audit record of R0001 W-1001 (0100) not written: ";
  size_t at = log.find(want);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(
      log.find("audit log: open " + JoinPath(dir_, kAuditLogFileName) + ": Is a directory", at),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("Batch finished"), std::string::npos);
  ASSERT_EQ(inflight_->OpenRecords().size(), 1u);
  EXPECT_TRUE(inflight_->HeldFor(makeMeterKey("0100", "W-1001", kMonth)).has_value());
  // Only the run record, which has a file of its own, is handed on.
  ASSERT_EQ(audit_->Runs().size(), 1u);
  EXPECT_EQ(queued_, std::vector<std::string>{audit_->Runs()[0].ID});
}

// A commit refused before its Enter because the in-flight record cannot be
// written sends nothing to the host.
TEST_F(BatchRunnerTest, UnwritableInFlightRecordKeepsTheCommitEnter) {
  useHost({meter("W-1001")});
  fs::create_directories(JoinPath(dir_, kInFlightFileName));
  rows_ = {workRow(1, "W-1001", "11")};
  runToEnd(plan(RunMode::kLive));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kError);
  EXPECT_EQ(rowAt(0).Message.rfind("In-flight record not written, Enter NOT pressed: ", 0), 0u)
      << rowAt(0).Message;
  EXPECT_TRUE(host_->Journal().empty());
}

// A session another caller keeps fails the row with nothing sent and halts.
TEST_F(BatchRunnerTest, BusySessionHaltsTheRun) {
  useHost({meter("W-1001"), meter("W-1002")});
  rows_ = {workRow(1, "W-1001", "11"), workRow(2, "W-1002", "22")};
  std::promise<void> leased, release;
  std::thread holder([&] {
    (void)session_->Run({}, [&](SessionLease&) {
      leased.set_value();
      release.get_future().wait();
    });
  });
  leased.get_future().wait();
  ASSERT_TRUE(runner().Start(plan(RunMode::kLive)).ok());
  const bool ended = runner().WaitIdle(std::chrono::seconds(30));
  release.set_value();
  holder.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(rowAt(0).Status, RowStatus::kError);
  EXPECT_EQ(rowAt(0).Message, "Terminal session is busy or closed; nothing was sent");
  EXPECT_EQ(rowAt(1).Status, RowStatus::kPending);
  EXPECT_NE(logText().find("err Run halted: the terminal session could not be used."),
            std::string::npos);
  EXPECT_TRUE(host_->Journal().empty());
}

}  // namespace
}  // namespace tarvo
