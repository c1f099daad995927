// The run endpoints against the billing-host simulator: the start's
// refusals, a live run's records in the queue, the log and the outbox,
// updates held in doubt, and the real executable across a stop and a crash.
#include "app/run_endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/endpoints.h"
#include "app/hold_endpoints.h"
#include "app/trail_notice.h"
#include "automation/batch_runner_testing.h"
#include "automation/row_execution.h"
#include "base/files.h"
#include "platform/files.h"
#include "sync/meter_claims.h"
#include "sync/outbox.h"
#include "sync/sync_manager.h"
#include "terminal/tn5250/sim_host_testing.h"
#include "testing/console_client.h"
#include "testing/support_programs.h"
#include "testing/tarvo_process.h"
#include "testing/temp_folder.h"
#include "testing/workbook_zip.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HookedDriver;
using testing::SimHost;

// Read once at start-up, so rows, settings and expected log texts in a test all carry the same
// month even if the calendar month turns while the tests run.
const std::string kMonth = testing::CurrentMonth();

// One simulator meter; fault is played on its first lookup.
std::string meter(const std::string& service, const std::string& id,
                  const std::string& fault = "") {
  // The values are pasted in unescaped, so they must hold no quote or backslash. An empty fault
  // leaves the field out altogether; "wrong-meter" appends ,"fault":"wrong-meter" before the
  // closing brace.
  return R"({"service":")" + service + R"(","meter":")" + id +
         R"(","month":"current","meterType":"W15","reading":"000100")" +
         (fault.empty() ? "" : R"(,"fault":")" + fault + "\"") + "}";
}

// Status and Selected are left at their defaults. The tests rely on those being "PENDING" and
// selected, and set the exceptions on the row afterwards.
WorkRow workRow(int n, const std::string& service, const std::string& id,
                const std::string& reading) {
  WorkRow r;
  // Number 1 becomes "R0001", the form the request bodies use as rowId.
  r.ID = Format("R%04d", n);
  // Odd numbers go to one workbook and even ones to the other, so a run over rows 1 to 3 covers
  // two workbooks and its run record has two names to join.
  r.FileName = n % 2 ? "north.xlsx" : "south.xlsx";
  r.SheetName = "Sheet1";
  // Sheet row 1 is left for the headings, so row 1 sits on sheet row 2. It also keeps the keys of
  // rows with the same meter apart.
  r.ExcelRow = n + 1;
  r.Service = service;
  r.Meter = id;
  r.NewReading = reading;
  r.Reason = "01";
  r.Month = kMonth;
  // The key is built from the same values as the fields above it. A test that changes one of those
  // fields later would leave the key describing the old row.
  r.Key = MakeRowKey(r.FileName, r.SheetName, r.ExcelRow, service, id, kMonth);
  return r;
}

// A state on its own audit folder, as the process builds it.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = freshState(); }
  void TearDown() override {
    if (s_) {
      EXPECT_TRUE(s_->runner->WaitIdle(std::chrono::seconds(30)));
    }
  }
  std::unique_ptr<AppState> freshState() {
    auto s = std::make_unique<AppState>();
    s->audit = NewAuditStore(dir_, "TESTPC");
    s->inflight = InFlightLog::Open(dir_);
    s->settings.EditInMemory([](RunConfig& c) {
      c.StepDelayMs = 30;
      c.WaitTimeoutMs = 1500;
      c.Month = kMonth;
    });
    s->currentOperator = "DEMO";
    s->session = s->newTerminalSession(
        [](const DriverSelection&) -> Result<std::shared_ptr<TerminalDriver>> {
          return Status::Error("no terminal configured");
        });
    s->runner = s->newBatchRunner();
    return s;
  }
  void useHost(const std::vector<std::string>& meters) {
    std::string list = "[";
    for (const auto& m : meters) list += (list.size() > 1 ? "," : "") + m;
    host_ = SimHost::Start(list + "]");
    ASSERT_EQ(host_->error(), "");
    auto d = host_->SignedOn();
    ASSERT_TRUE(d);
    driver_ = std::make_shared<HookedDriver>(d);
    std::shared_ptr<TerminalDriver> connected = driver_;
    s_->session = s_->newTerminalSession(
        [connected](const DriverSelection&) -> Result<std::shared_ptr<TerminalDriver>> {
          return connected;
        });
    s_->runner = s_->newBatchRunner();
    Status st;
    ASSERT_TRUE(s_->session->Run({}, [&st](SessionLease& l) { st = l.EnsureConnected(); }));
    ASSERT_TRUE(st.ok()) << st.message();
  }
  httplib::Response call(void (*fn)(AppState&, const httplib::Request&, httplib::Response&),
                         const std::string& body = "") {
    httplib::Request req;
    req.method = "POST";
    req.body = body;
    httplib::Response res;
    fn(*s_, req, res);
    return res;
  }
  // Starts a run and waits for its end.
  void runToEnd(const std::string& body) {
    httplib::Response res = call(handleRunStart, body);
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(s_->runner->WaitIdle(std::chrono::seconds(30)));
  }
  WorkRow rowAt(size_t i) { return *s_->queue.RowAt(i); }
  // Puts rows in the queue as a rebuild would.
  void setRows(std::vector<WorkRow> rows) {
    s_->queue.Replace([&rows](QueueContents& q) { q.rows = std::move(rows); });
  }
  std::string logText() {
    MutexLock lock(s_->mu);
    std::string all;
    for (const auto& l : s_->log.Lines()) all += l.Level + " " + l.Message + "\n";
    return all;
  }

  testing::TempFolder folder_{"run"};
  std::string dir_ = folder_.path();
  std::unique_ptr<AppState> s_;
  std::unique_ptr<SimHost> host_;
  std::shared_ptr<HookedDriver> driver_;
};

TEST_F(RunTest, StartRefusals) {
  setRows(std::vector<WorkRow>{workRow(1, "0100", "W-1", "5"), workRow(2, "0100", "W-2", "6")});
  s_->queue.Edit([](QueueContents& q) { (*q.rows)[0].Status = RowStatus::kUpdated; });
  s_->queue.Edit([](QueueContents& q) { (*q.rows)[1].Status = RowStatus::kAlreadyDone; });
  s_->settings.EditInMemory([](RunConfig& c) { c.SkipAlreadyDone = true; });
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, DecodeJson("not json").message()},
      {"[1]", 400, "json: request body must be an object"},
      {R"({"mode": 5})", 400, "json: cannot unmarshal number into field mode"},
      {R"({"mode": "Live"})", 400, "invalid mode"},
      {R"({})", 400, "invalid mode"},
      {R"({"mode": "live", "rowId": "R9999"})", 400, "No eligible selected rows to run"},
      {R"({"mode": "live"})", 400, "No eligible selected rows to run"},  // all done
      {R"({"mode": "fill_pause", "rowId": "R0001"})", 400, "no terminal configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    httplib::Response res = call(handleRunStart, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(Json::parse(res.body), Json({{"error", c.error}}));
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
  }
  EXPECT_NE(logText().find("err Cannot start fill_pause: no terminal configured"),
            std::string::npos);
  EXPECT_FALSE(s_->runner->Running());
  {
    testing::HeldRun run(&s_->runner, s_->session.get());
    ASSERT_TRUE(run.ok());
    httplib::Response busy = call(handleRunStart, R"({"mode": "dry_run"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(Json::parse(busy.body), Json({{"error", "A run is already in progress"}}));
    httplib::Response p = call(handleRunPause);
    EXPECT_EQ(Json::parse(p.body), Json({{"ok", true}, {"paused", true}}));
  }
  // The same done rows run in a dry run, without a connection.
  runToEnd(R"({"mode": "dry_run"})");
  EXPECT_EQ(rowAt(0).Status, RowStatus::kVerified);
  EXPECT_EQ(rowAt(1).Status, RowStatus::kVerified);
  EXPECT_EQ(rowAt(1).Message,
            "DRY RUN OK: would lookup 0100 / W-2 (" + kMonth + ") -> NewReading=6, Reason=\"01\"");
  EXPECT_EQ(s_->audit->EntryCount(), 0u);
  EXPECT_EQ(s_->audit->RunCount(), 0u);
  EXPECT_NE(logText().find("ok Batch finished (2/2 rows processed)."), std::string::npos);
}

TEST_F(RunTest, LiveStartClearsDryRunMarksOfItsRows) {
  useHost({meter("0100", "W-1001"), meter("0100", "W-1002")});
  setRows(std::vector<WorkRow>{workRow(1, "0100", "W-1001", "4321"),
                               workRow(2, "0100", "W-1002", "8")});
  runToEnd(R"({"mode": "dry_run"})");
  ASSERT_EQ(rowAt(0).Status, RowStatus::kVerified);
  ASSERT_EQ(rowAt(1).Status, RowStatus::kVerified);
  s_->queue.Edit([](QueueContents& q) { (*q.rows)[1].Selected = false; });
  // A runner whose task waits before its first row, so that the queue can
  // be read between the start and that row.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  BatchRunner::Options o;
  o.session = s_->session.get();
  o.escDown = [] { return false; };
  o.rowAt = [&](size_t) -> std::optional<WorkRow> {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return go; });
    return std::nullopt;
  };
  s_->runner = std::make_unique<BatchRunner>(std::move(o));
  httplib::Response res = call(handleRunStart, R"({"mode": "live"})");
  ASSERT_EQ(res.status, 200) << res.body;
  WorkRow taken = rowAt(0), left = rowAt(1);
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(s_->runner->WaitIdle(std::chrono::seconds(10)));
  s_->runner = s_->newBatchRunner();
  EXPECT_EQ(taken.Status, RowStatus::kPending);
  EXPECT_EQ(taken.Message, "");
  EXPECT_EQ(left.Status, RowStatus::kVerified) << "a row the run does not take keeps its mark";
}

TEST_F(RunTest, PauseWhileIdleAndStopWithoutARun) {
  size_t lines = s_->log.Lines().size();
  httplib::Response p = call(handleRunPause);
  EXPECT_EQ(Json::parse(p.body), Json({{"ok", true}, {"paused", false}}));
  EXPECT_EQ(s_->log.Lines().size(), lines);
  httplib::Response st = call(handleRunStop);
  EXPECT_EQ(Json::parse(st.body), Json({{"ok", true}}));
  EXPECT_TRUE(s_->runner->CurrentStatus().stopRequested);
  EXPECT_NE(logText().find("warn Stop requested — halting immediately."), std::string::npos);
}

// Updated, declined by the host, and halted on a wrong record: each audited,
// one run record, only the updated row unselected.
TEST_F(RunTest, LiveRunAuditsEveryOutcomeAndRecordsTheRun) {
  useHost(
      {meter("0100", "W-1001"), meter("0100", "W-1002", "wrong-meter"), meter("0100", "W-1003")});
  setRows(std::vector<WorkRow>{workRow(1, "0100", "W-1001", "4321"),
                               workRow(2, "0100", "W-4040", "77"),
                               workRow(3, "0100", "W-1002", "55")});
  SyncSettings local;
  local.Mode = SyncMode::kLocal;
  s_->sync = NewSyncManager(s_->audit.get(), local);
  httplib::Response res = call(handleRunStart, R"({"mode": "live"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Json::parse(res.body), Json({{"ok", true}, {"queued", 3}}));
  ASSERT_TRUE(s_->runner->WaitIdle(std::chrono::seconds(30)));

  struct Want {
    RowStatus status;
    bool selected;
  } want[] = {{RowStatus::kUpdated, false}, {RowStatus::kSkipped, true}, {RowStatus::kError, true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rowAt(i).Status, want[i].status) << rowAt(i).Message;
    EXPECT_EQ(rowAt(i).Selected, want[i].selected);
  }
  EXPECT_EQ(rowAt(2).Message.rfind("SAFETY HALT: Loaded meter ", 0), 0u) << rowAt(2).Message;
  std::vector<AuditEntry> entries = s_->audit->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Operator, "DEMO");
  std::vector<BatchRun> runs = s_->audit->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].TotalRows, 3);
  EXPECT_EQ(runs[0].UpdatedCount, 1);
  EXPECT_EQ(runs[0].SkippedCount, 1);
  EXPECT_EQ(runs[0].ErrorCount, 1);
  EXPECT_EQ(runs[0].Mode, "live");
  EXPECT_EQ(runs[0].Month, kMonth);
  EXPECT_EQ(runs[0].Ended, "Finished: 3 of 3 rows");
  // The snapshot says how the run went until a Clear.
  Json snap = s_->snapshotResponse();
  EXPECT_EQ(snap["runResult"], Json({{"ended", "finished"},
                                     {"errors", 1},
                                     {"rowId", ""},
                                     {"skipped", 1},
                                     {"text", "Finished: 3 of 3 rows"},
                                     {"updated", 1}}));
  EXPECT_EQ(snap["progressTot"], 3);
  EXPECT_TRUE(runs[0].Workbooks == "north.xlsx, south.xlsx" ||
              runs[0].Workbooks == "south.xlsx, north.xlsx")
      << runs[0].Workbooks;
  // Every attempt and the run record wait in the outbox for the other workstations.
  auto outbox = platform::ReadFileBytes(s_->sync->OutboxPath());
  ASSERT_TRUE(outbox.ok()) << outbox.message();
  std::vector<outboxItem> queued = ParseOutbox(*outbox);
  ASSERT_EQ(queued.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(queued[i].Entry) << i;
    EXPECT_EQ(queued[i].Entry->ID, entries[i].ID);
  }
  ASSERT_TRUE(queued[3].Run);
  EXPECT_EQ(queued[3].Run->ID, runs[0].ID);
  std::vector<Json> journal = host_->Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["meter"], "W-1001");
  EXPECT_EQ(journal[0]["newReading"], "4321");
  std::string log = logText();
  EXPECT_NE(log.find("info [W-1001] Lookup 0100 | W-1001 | " + kMonth), std::string::npos) << log;
  EXPECT_NE(log.find("ok UPDATED W-1001 (0100): Verified Data updated"), std::string::npos);
  EXPECT_NE(log.find("warn SKIPPED W-4040 (0100): AS/400 lookup declined: "), std::string::npos);
  EXPECT_NE(log.find("err ERROR W-1002 (0100): SAFETY HALT"), std::string::npos);
  EXPECT_NE(log.find("ok Batch finished (3/3 rows processed)."), std::string::npos);
  EXPECT_TRUE(s_->inflight->OpenRecords().empty());
  EXPECT_FALSE(s_->runner->Running());
  EXPECT_EQ(s_->runner->CurrentStatus().activeRowID, "");
  // The halted row left its record with Cancel.
  EXPECT_EQ(s_->session->LastView().parsed.State, ScreenState::kLookupReady);
  call(handleClear);
  snap = s_->snapshotResponse();
  EXPECT_EQ(snap["progressTot"], 0);
  EXPECT_EQ(snap["runMode"], "");
  EXPECT_EQ(snap["runResult"]["ended"], "");
}

TEST_F(RunTest, FillPauseTakesTheFirstSelectedRowOnly) {
  useHost({meter("0100", "W-1001"), meter("0100", "W-1002")});
  std::vector<WorkRow> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back(workRow(i, "0100", "W-1001", "9"));
  setRows(std::move(rows));
  s_->queue.Edit([](QueueContents& q) { (*q.rows)[0].Selected = false; });
  httplib::Response res = call(handleRunStart, R"({"mode": "fill_pause"})");
  EXPECT_EQ(Json::parse(res.body), Json({{"ok", true}, {"queued", 1}}));
  ASSERT_TRUE(s_->runner->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kPending);
  EXPECT_EQ(rowAt(1).Status, RowStatus::kReadyConfirm) << rowAt(1).Message;
  EXPECT_EQ(rowAt(2).Status, RowStatus::kPending);
  EXPECT_EQ(s_->audit->EntryCount(), 0u);
  EXPECT_EQ(s_->audit->RunCount(), 0u);
  EXPECT_TRUE(host_->Journal().empty());
}

// The host saved the reading but its confirmation never came: the row is
// held in doubt until the operator takes it back.
TEST_F(RunTest, LostCommitAnswerHoldsTheRowInDoubt) {
  useHost({meter("0100", "W-1001", "drop:updated"), meter("0100", "W-1002")});
  setRows(std::vector<WorkRow>{workRow(1, "0100", "W-1001", "4321"),
                               workRow(2, "0100", "W-1002", "8")});
  s_->queue.Edit([](QueueContents& q) { (*q.rows)[1].Selected = false; });
  runToEnd(R"({"mode": "live"})");
  WorkRow r = rowAt(0);
  EXPECT_EQ(r.Status, RowStatus::kError);
  EXPECT_NE(r.Message.find("check meter W-1001 on the host before running this row again"),
            std::string::npos)
      << r.Message;
  EXPECT_FALSE(r.Selected);
  ASSERT_EQ(host_->Journal().size(), 1u);  // the host did commit
  ASSERT_EQ(s_->audit->EntryCount(), 1u);
  EXPECT_EQ(s_->audit->Entries()[0].Status, RowStatus::kError);
  ASSERT_EQ(s_->inflight->OpenRecords().size(), 1u);
  EXPECT_EQ(s_->inflight->OpenRecords()[0].NewReading, "4321");

  for (const char* action : {"all", "pending"}) {
    SCOPED_TRACE(action);
    call(handleRowsSelect, Json({{"action", action}}).dump());
    EXPECT_FALSE(rowAt(0).Selected);
    EXPECT_TRUE(rowAt(1).Selected);
  }
  call(handleRowsSelect, R"({"action": "none"})");
  httplib::Response again = call(handleRunStart, R"({"mode": "live", "rowId": "R0001"})");
  EXPECT_EQ(again.status, 400);

  // A restart keeps the hold and marks a later load of the meter.
  s_ = freshState();
  setRows(std::vector<WorkRow>{workRow(1, "0100", "W-1001", "4321")});
  reportHoldsAtStart(*s_);
  EXPECT_NE(logText().find("err 1 meter hold(s) open: 1 in doubt after a crash or a lost answer, "
                           "0 filled for the operator's Enter."),
            std::string::npos)
      << logText();
  markInDoubtRows(*s_);
  EXPECT_EQ(rowAt(0).Status, RowStatus::kError);
  EXPECT_EQ(rowAt(0).Message.rfind("IN DOUBT: meter W-1001 (service 0100, month " + kMonth +
                                       ") was being saved with new reading 4321 at ",
                                   0),
            0u)
      << rowAt(0).Message;
  EXPECT_FALSE(rowAt(0).Selected);

  // Selecting the row does not take it back; closing the hold as not on
  // the host does.
  httplib::Response sel = call(handleRowUpdate, R"({"id": "R0001", "selected": true})");
  EXPECT_EQ(sel.status, 409) << sel.body;
  EXPECT_FALSE(rowAt(0).Selected);
  httplib::Response closed = call(handleHoldClose, R"({"rowId": "R0001", "outcome": "not_found"})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_TRUE(rowAt(0).Selected);
  EXPECT_EQ(rowAt(0).Status, RowStatus::kPending);
  EXPECT_TRUE(s_->inflight->OpenRecords().empty());
  EXPECT_NE(logText().find("warn Meter W-1001 (0100): Hold closed by DEMO: not on the host"),
            std::string::npos)
      << logText();
  EXPECT_TRUE(InFlightLog::Open(dir_)->OpenRecords().empty());
}

// An audit write that fails during a run (the trail became unwritable
// after the start's check): the committed row never shows UPDATED, and the
// snapshot says the trail is not writable.
TEST_F(RunTest, AuditWriteFailureDuringARunShowsInTheSnapshot) {
  useHost({meter("0100", "W-1001")});
  setRows(std::vector<WorkRow>{workRow(1, "0100", "W-1001", "4321")});
  std::string csv = JoinPath(dir_, kAuditLogFileName);
  fs::remove(csv);
  fs::create_directories(csv);
  RunPlan plan;
  plan.positions = {0};
  plan.mode = RunMode::kLive;
  plan.settings = RowSettingsFrom(s_->settings.Get());
  plan.operatorName = "DEMO";
  ASSERT_TRUE(s_->runner->Start(plan).ok());
  ASSERT_TRUE(s_->runner->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(rowAt(0).Status, RowStatus::kError) << rowAt(0).Message;
  EXPECT_EQ(host_->Journal().size(), 1u);
  Json snap = s_->snapshotResponse();
  EXPECT_EQ(snap["auditWritable"], false);
  EXPECT_NE(snap["auditWriteError"].get<std::string>().find("Is a directory"), std::string::npos)
      << snap["auditWriteError"];
  EXPECT_EQ(snap["holdCount"], 1);
}

// Enter pressed in the emulator's own window, which Tarvo does not see:
// the next row's first read finds "Data updated" right after the filled
// record, and the filled meter is audited once and not keyed again.
TEST_F(RunTest, EnterInTheEmulatorIsSeenByTheNextRowsRead) {
  useHost({meter("0100", "W-1001"), meter("0100", "W-1002")});
  setRows(std::vector<WorkRow>{workRow(1, "0100", "W-1001", "4321"),
                               workRow(2, "0100", "W-1002", "8")});
  runToEnd(R"({"mode": "fill_pause"})");
  ASSERT_EQ(rowAt(0).Status, RowStatus::kReadyConfirm) << rowAt(0).Message;
  ASSERT_TRUE(driver_->SendKeys("[enter]").ok());  // past the session, as the emulator's window
  ASSERT_TRUE(driver_->WaitReady(1500).ok());
  ASSERT_EQ(host_->Journal().size(), 1u);
  call(handleRowsSelect, R"({"action": "all"})");
  runToEnd(R"({"mode": "live"})");
  EXPECT_EQ(rowAt(0).Status, RowStatus::kUpdated) << rowAt(0).Message;
  EXPECT_EQ(rowAt(0).Message.rfind("Confirmed by the operator's Enter", 0), 0u) << rowAt(0).Message;
  EXPECT_EQ(rowAt(1).Status, RowStatus::kUpdated) << rowAt(1).Message;
  std::vector<Json> j = host_->Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["meter"], "W-1002");
  std::vector<AuditEntry> e = s_->audit->Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Meter, "W-1001");
  EXPECT_EQ(e[0].Status, RowStatus::kUpdated);
  EXPECT_EQ(s_->inflight->OpenCount(), 0u);
}

// A record left by a crash after the update reached the audit trail is
// closed at start, not reported.
TEST_F(RunTest, StartClosesRecordsWhoseUpdateWasAudited) {
  WorkRow r = workRow(1, "0100", "W-1001", "4321");
  ASSERT_TRUE(s_->inflight->Begin(s_->inflight->NewRecord(r)).ok());
  (void)s_->audit->Append(r, RowStatus::kUpdated, "Verified Data updated", "DEMO");
  s_ = freshState();
  reportHoldsAtStart(*s_);
  EXPECT_EQ(logText().find("hold(s) open"), std::string::npos) << logText();
  EXPECT_TRUE(s_->inflight->OpenRecords().empty());
}

// The real executable against the real simulator program.
class RunProcessTest : public ::testing::Test {
 protected:
  // The simulator with these meters, journalling what it commits.
  void startHost(const std::vector<std::string>& meters) {
    host_ = std::make_unique<testing::JournalledHost>(simDir_.path(), meters);
    ASSERT_GT(host_->port(), 0) << host_->Output();
  }
  void startTarvo() {
    Status started = p_.Serve();
    ASSERT_TRUE(started.ok()) << started.message();
    console_ = std::make_unique<testing::ConsoleClient>(p_.port());
    client_ = &console_->http();
  }
  Json post(const std::string& path, const Json& body, int wantStatus = 200) {
    return console_->Post(path, body, wantStatus);
  }
  Json state() { return console_->State(); }
  // Settings, connection, sign-on to the readings program, the workbook.
  void prepare(const std::vector<std::array<std::string, 4>>& rows) {
    connect();
    upload(rows);
  }
  void connect() { console_->SignOnToSimulator(host_->port(), kMonth); }
  // The audit trail's records as the process wrote them.
  std::vector<AuditEntry> trail() {
    auto store = NewAuditStore(p_.dir(), "TESTPC");
    return store->Entries();
  }
  // Every commit in the journal has exactly one UPDATED record of the same
  // meter, value and month, and no meter is committed twice.
  void expectJournalMatchesTrail() {
    std::map<std::string, int> commits;
    for (const Json& c : journal()) {
      std::string key = makeMeterKey(c["service"].get<std::string>(), c["meter"].get<std::string>(),
                                     c["month"].get<std::string>());
      EXPECT_EQ(++commits[key], 1) << "committed twice: " << key;
      int updated = 0;
      for (const AuditEntry& e : trail()) {
        if (e.MeterKey == key && e.Status == RowStatus::kUpdated) {
          ++updated;
          EXPECT_EQ(e.NewReading, c["newReading"].get<std::string>()) << key;
        }
      }
      EXPECT_EQ(updated, 1) << key;
    }
  }
  void upload(const std::vector<std::array<std::string, 4>>& rows,
              const std::string& fileName = "interim-" + kMonth + ".xlsx") {
    console_->Upload(fileName, testing::InterimWorkbook(rows));
  }
  Json waitIdle() {
    return console_->WaitIdle(std::chrono::seconds(40), std::chrono::milliseconds(20));
  }
  std::vector<Json> journal() { return testing::ReadJournal(simDir_.Join("journal.jsonl")); }
  // Waits until the simulator journalled n commits.
  bool waitCommits(size_t n) {
    for (int i = 0; i < 1500; ++i) {
      if (journal().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until no loopback connection to the port is still open on the
  // client side (ESTABLISHED, or CLOSE_WAIT: the peer hung up and the client
  // has not closed its end yet).
  static bool waitLineShutByClient(int port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    for (int i = 0; i < 1000; ++i) {
      std::ifstream tcp("/proc/net/tcp");
      bool open = false;
      std::string line;
      std::getline(tcp, line);  // header
      while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (remote.size() > 5 && remote.compare(remote.size() - 5, 5, want) == 0 &&
            (state == "01" || state == "08")) {
          open = true;
        }
      }
      if (!open) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static std::string logText(const Json& st) { return testing::ConsoleClient::LogText(st); }

  testing::TempFolder simDir_{"runsim"};
  std::unique_ptr<testing::JournalledHost> host_;
  testing::TarvoProcess p_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::unique_ptr<testing::ConsoleClient> console_;
  httplib::Client* client_ = nullptr;
};

TEST_F(RunProcessTest, LiveRunKeysTheWorkbookAndAuditsIt) {
  startHost({meter("0100", "W-1001"), meter("0100", "W-1002", "refuse-save")});
  startTarvo();
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  Json start = post("/api/run/start", {{"mode", "live"}});
  EXPECT_EQ(start, Json({{"ok", true}, {"queued", 2}}));
  // Sent right after the first start, while the two rows still have their host waits and step
  // pauses ahead of them, so the real process must answer 409.
  Json busy = post("/api/run/start", {{"mode", "live"}}, 409);
  Json st = waitIdle();
  ASSERT_EQ(st["rows"].size(), 2u);
  EXPECT_EQ(st["rows"][0]["status"], "UPDATED") << st["rows"][0]["message"];
  EXPECT_EQ(st["rows"][0]["selected"], false);
  EXPECT_EQ(st["rows"][1]["status"], "ERROR");
  // Here the host answered and refused, so the outcome is known. That is what separates this row
  // from one whose answer was lost.
  EXPECT_EQ(st["rows"][1]["message"].get<std::string>().rfind("AS/400 did not confirm update: ", 0),
            0u)
      << st["rows"][1]["message"];
  EXPECT_EQ(st["rows"][1]["selected"], true);
  EXPECT_EQ(st["progressDone"], 2);
  EXPECT_EQ(st["progressTot"], 2);
  EXPECT_EQ(st["auditCount"], 2);
  ASSERT_EQ(st["runs"].size(), 1u);
  EXPECT_EQ(st["runs"][0]["updatedCount"], 1);
  EXPECT_EQ(st["runs"][0]["errorCount"], 1);
  EXPECT_EQ(st["runs"][0]["operator"], "DEMO");
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["meter"], "W-1001");
  EXPECT_EQ(j[0]["newReading"], "4567");
  EXPECT_NE(logText(st).find("info Starting live run on 2 row(s) [Driver=tn5250, Month=" + kMonth +
                             "] — Press ESC anytime to abort"),
            std::string::npos)
      << logText(st);
  // The refused save is no doubt: the row stays selectable and runs again.
  EXPECT_TRUE(InFlightLog::Open(p_.dir())->OpenRecords().empty());
}

// A shutdown that comes after the commit Enter lets the row finish and be
// audited before the process ends.
TEST_F(RunProcessTest, TerminateAfterTheCommitFinishesAndAuditsTheRow) {
  // The host commits first and then holds back its answer, which opens a window in which the
  // update is saved but the row is not yet finished.
  startHost({meter("0100", "W-1001", "stall:updated:1500"), meter("0100", "W-1002")});
  startTarvo();
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  post("/api/run/start", {{"mode", "live"}});
  // The journal line is the proof that the commit Enter has arrived; a signal sent earlier would
  // test the other case.
  ASSERT_TRUE(waitCommits(1));
  p_.Signal(SIGTERM);
  EXPECT_EQ(p_.WaitExit(20000), 0);
  auto csv = platform::ReadFileBytes(JoinPath(p_.dir(), kAuditLogFileName));
  ASSERT_TRUE(csv.ok());
  EXPECT_NE(csv->find(",UPDATED,\"Verified Data updated (NR=4567"), std::string::npos) << *csv;
  EXPECT_EQ(csv->find("W-1002"), std::string::npos) << *csv;  // the next row never started
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_TRUE(InFlightLog::Open(p_.dir())->OpenRecords().empty());
}

// A shutdown that comes before the commit Enter ends the row at its next
// abort point: nothing is committed and nothing is left in doubt.
TEST_F(RunProcessTest, TerminateBeforeTheCommitSkipsTheRow) {
  startHost({meter("0100", "W-1001", "stall:edit:1500"), meter("0100", "W-1002")});
  startTarvo();
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  post("/api/run/start", {{"mode", "live"}});
  bool inLookup = false;
  for (int i = 0; i < 500 && !inLookup; ++i) {
    inLookup = logText(state()).find("[W-1001] Lookup 0100 | W-1001") != std::string::npos;
    if (!inLookup) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(inLookup);
  p_.Signal(SIGTERM);
  EXPECT_EQ(p_.WaitExit(20000), 0);
  auto csv = platform::ReadFileBytes(JoinPath(p_.dir(), kAuditLogFileName));
  ASSERT_TRUE(csv.ok());
  EXPECT_NE(csv->find(",SKIPPED,Aborted before editing fields. Left the record with F12=Cancel.,"),
            std::string::npos)
      << *csv;
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(InFlightLog::Open(p_.dir())->OpenRecords().empty());
}

// Killed between the commit Enter and the audit record: after the restart
// the meter is held in doubt and is not keyed again.
TEST_F(RunProcessTest, KilledAfterTheCommitComesBackInDoubt) {
  startHost({meter("0100", "W-1001", "stall:updated:3000"), meter("0100", "W-1002")});
  startTarvo();
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  post("/api/run/start", {{"mode", "live"}});
  ASSERT_TRUE(waitCommits(1));
  p_.Signal(SIGKILL);
  p_.WaitExit(5000);
  host_.reset();
  startHost({meter("0100", "W-1001"), meter("0100", "W-1002")});

  startTarvo();
  Json st = state();
  EXPECT_NE(logText(st).find("err 1 meter hold(s) open: 1 in doubt after a crash or a lost "
                             "answer, 0 filled for the operator's Enter."),
            std::string::npos)
      << logText(st);
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  st = post("/api/rows/select", {{"action", "all"}});
  ASSERT_EQ(st["rows"].size(), 2u);
  EXPECT_EQ(st["rows"][0]["status"], "ERROR");
  EXPECT_EQ(st["rows"][0]["message"].get<std::string>().rfind("IN DOUBT: meter W-1001", 0), 0u)
      << st["rows"][0]["message"];
  EXPECT_EQ(st["rows"][0]["selected"], false);
  EXPECT_EQ(st["rows"][1]["selected"], true);
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][1]["status"], "UPDATED") << st["rows"][1]["message"];
  std::vector<Json> j = journal();  // both simulators journal to one file
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["meter"], "W-1001");
  EXPECT_EQ(j[1]["meter"], "W-1002");
  EXPECT_EQ(InFlightLog::Open(p_.dir())->OpenRecords().size(), 1u);
}

// An in-doubt record damaged on disk while tarvo was down still holds its
// meter: the damaged line names it, the start says so, a live start asks
// first, and the live run does not key the meter again.
TEST_F(RunProcessTest, DamagedInDoubtRecordStillHoldsItsMeter) {
  startHost({meter("0100", "W-1001", "drop:updated"), meter("0100", "W-1002")});
  startTarvo();
  post("/api/config", {{"stopOnError", false}});
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  post("/api/run/start", {{"mode", "live"}, {"rowId", "R0001"}});
  Json st = waitIdle();
  ASSERT_EQ(st["holdCount"], 1) << st["rows"][0]["message"];
  p_.Signal(SIGTERM);
  p_.WaitExit(10000);
  std::string path = JoinPath(p_.dir(), kInFlightFileName);
  std::string text = platform::ReadFileBytes(path).value();
  size_t at = text.find("\"createdAt\"");
  ASSERT_NE(at, std::string::npos) << text;
  text[at] = '\x01';  // the begin line no longer parses
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, text).ok());

  startTarvo();
  st = state();
  EXPECT_NE(logText(st).find("warn In-flight record " + path +
                             ": 1 damaged line(s) at line 1: 1 kept as holds in doubt for the "
                             "meter they name, 0 skipped."),
            std::string::npos)
      << logText(st);
  EXPECT_EQ(st["holdCount"], 1);
  connect();
  upload({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  st = post("/api/rows/select", {{"action", "all"}});
  EXPECT_EQ(st["rows"][0]["selected"], false);
  Json refused = post("/api/run/start", {{"mode", "live"}}, 409);
  EXPECT_NE(refused["error"].get<std::string>().find(path + ": at line 1, 0 skipped"),
            std::string::npos)
      << refused;
  post("/api/run/start", {{"mode", "live"}, {kAcknowledgeTrailMember, true}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][1]["status"], "UPDATED") << st["rows"][1]["message"];
  EXPECT_NE(st["rows"][0]["status"], "UPDATED");
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["meter"], "W-1001");
  EXPECT_EQ(j[1]["meter"], "W-1002");
  Json holds = Json::parse(client_->Get("/api/holds")->body);
  ASSERT_EQ(holds["holds"].size(), 1u) << holds;
  EXPECT_EQ(holds["holds"][0]["meterKey"], makeMeterKey("0100", "W-1001", kMonth));
}

// A damaged audit record that names a meter but no readable status holds the
// meter in doubt: the live run passes it over until the operator closes the
// hold, and then keys it once.
TEST_F(RunProcessTest, DamagedAuditRecordWithoutAStatusHoldsItsMeter) {
  startHost({meter("0100", "W-1001"), meter("0100", "W-1002")});
  ASSERT_TRUE(platform::ReplaceFileAtomic(
                  JoinPath(p_.dir(), kAuditLogFileName),
                  "timestamp,key,file,sheet,excel_row,service,meter,month,new_reading,reason,"
                  "status,message,id,meter_key,machine,operator,created_at\n"
                  "2026-12-30 10:00:00,k,old.xlsx,S,2,0100,W-1001," +
                      kMonth + ",4567,\"5,UPDATED,Verified\n")
                  .ok());
  startTarvo();
  Json st = state();
  EXPECT_NE(logText(st).find("warn 1 meter(s) named by damaged audit records whose status cannot "
                             "be read are held in doubt"),
            std::string::npos)
      << logText(st);
  EXPECT_EQ(st["holdCount"], 1);
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  post("/api/run/start", {{"mode", "live"}, {kAcknowledgeTrailMember, true}});
  st = waitIdle();
  EXPECT_NE(st["rows"][0]["status"], "UPDATED");
  EXPECT_EQ(st["rows"][1]["status"], "UPDATED") << st["rows"][1]["message"];
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0]["meter"], "W-1002");

  // Held once only: a restart holds nothing new while the hold is open.
  p_.Signal(SIGTERM);
  p_.WaitExit(10000);
  startTarvo();
  EXPECT_EQ(state()["holdCount"], 1);
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  post("/api/holds/close",
       {{"meterKey", makeMeterKey("0100", "W-1001", kMonth)}, {"outcome", "not_found"}});
  post("/api/run/start", {{"mode", "live"}, {kAcknowledgeTrailMember, true}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][0]["status"], "UPDATED") << st["rows"][0]["message"];
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["meter"], "W-1001");
}

// A lost line: the next row reconnects once; a session back on the sign-on
// screen halts the run with that row untouched, and the row whose line
// dropped after its commit is never keyed again.
TEST_F(RunProcessTest, LostLineReconnectsAtTheNextRowAndNeverRekeysTheDroppedRow) {
  // Each fault plays only on the first lookup of its meter, so W-1001 drops the line once and can
  // be entered normally in the second run.
  startHost({meter("0100", "W-1001", "drop:edit"), meter("0100", "W-1002"),
             meter("0100", "W-1003", "drop:updated"), meter("0100", "W-1004")});
  startTarvo();
  // With Stop-on-Error off, a failed row cannot be what ends the run, so the halts seen below come
  // from the lost session.
  post("/api/config", {{"stopOnError", false}});
  prepare({{"W-1001", "100", "11", "1"},
           {"W-1002", "100", "22", "2"},
           {"W-1003", "100", "33", "3"},
           {"W-1004", "100", "44", "4"}});
  auto signOnAgain = [&] {
    Json on = post("/api/as400/signon",
                   {{"username", "DEMO"}, {"password", "DEMO5250"}, {"runMacro", true}});
    ASSERT_EQ(on["parsedScreen"]["state"], "LOOKUP_READY") << on["screen"]["lines"];
  };
  // Gives each row as its status with "+" for selected or "-" for not, so one string shows which
  // rows the next run would take.
  auto statuses = [](const Json& st) {
    std::string all;
    for (const auto& r : st["rows"]) {
      all += r["status"].get<std::string>() + (r["selected"] == true ? "+ " : "- ");
    }
    return all;
  };

  // The line drops at the first lookup: that row fails, the next one finds
  // the new session on the sign-on screen and is not started.
  post("/api/run/start", {{"mode", "live"}});
  Json st = waitIdle();
  EXPECT_EQ(statuses(st), "ERROR+ PENDING+ PENDING+ PENDING+ ");
  EXPECT_EQ(st["rows"][0]["message"].get<std::string>().rfind("Host timeout after lookup", 0), 0u)
      << st["rows"][0]["message"];
  EXPECT_NE(logText(st).find("warn Reconnected to the host after a lost line (Screen: SIGN_ON)."),
            std::string::npos)
      << logText(st);
  EXPECT_NE(logText(st).find("err Run halted: the line to the host was lost and the new session "
                             "shows SIGN_ON, not QR417K."),
            std::string::npos);
  // The row that met the sign-on screen counts neither as done nor as an attempt, and stays
  // selected for the next run.
  EXPECT_EQ(st["progressDone"], 1);
  EXPECT_EQ(st["auditCount"], 1);
  EXPECT_TRUE(journal().empty());

  // Signed on again: the failed row and the next one are keyed; the line
  // drops after the host commits the third.
  signOnAgain();
  // The failed first row was never committed, so it is still selected and runs again. The third is
  // committed but loses its answer and is unselected; the fourth meets the new sign-on screen and
  // stays pending.
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(statuses(st), "UPDATED- UPDATED- ERROR- PENDING+ ") << logText(st);
  EXPECT_NE(st["rows"][2]["message"].get<std::string>().find("check meter W-1003 on the host"),
            std::string::npos)
      << st["rows"][2]["message"];
  ASSERT_EQ(journal().size(), 3u);

  signOnAgain();
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(statuses(st), "UPDATED- UPDATED- ERROR- UPDATED- ") << logText(st);
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 4u);
  std::vector<std::string> meters;
  for (const Json& c : j) meters.push_back(c["meter"]);
  // Four commits, one for each meter, in queue order: W-1003 appears once although its row shows
  // ERROR.
  EXPECT_EQ(meters, (std::vector<std::string>{"W-1001", "W-1002", "W-1003", "W-1004"}));
}

// With the host gone for good every row tries one reconnect and fails on
// its own.
TEST_F(RunProcessTest, RowsAfterALostLineEachTryOneReconnect) {
  startHost({meter("0100", "W-1001"), meter("0100", "W-1002"), meter("0100", "W-1003")});
  startTarvo();
  post("/api/config", {{"stopOnError", false}});
  prepare(
      {{"W-1001", "100", "11", "1"}, {"W-1002", "100", "22", "2"}, {"W-1003", "100", "33", "3"}});
  // Saved first, because the host object is gone when the port is needed for the wait below.
  const int hostPort = host_->port();
  host_.reset();
  // The run starts once tarvo has seen the line end, so every row meets a
  // lost line at its start; a line that drops during a row fails that row
  // with the connection error instead.
  ASSERT_TRUE(waitLineShutByClient(hostPort));
  post("/api/run/start", {{"mode", "live"}});
  Json st = waitIdle();
  ASSERT_EQ(st["rows"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(st["rows"][i]["status"], "ERROR");
    // A failed reconnect costs only the row that tried it, so the run goes on to the next one. It
    // halts only when a new session is there but on the wrong screen.
    EXPECT_EQ(st["rows"][i]["message"].get<std::string>().rfind(
                  "Reconnect after a lost line failed: ", 0),
              0u)
        << st["rows"][i]["message"];
  }
  EXPECT_EQ(st["progressDone"], 3);
  // Each of the three failures is audited, although no row reached the host.
  EXPECT_EQ(st["auditCount"], 3);
}

// Fill and pause, then the operator's Enter through the terminal view: the
// host's "Data updated" after the filled record is audited once, and a
// later live run sends nothing for that meter.
TEST_F(RunProcessTest, EnterAfterFillPauseIsAuditedOnceAndNotKeyedAgain) {
  startHost({meter("0100", "W-1001"), meter("0100", "W-1002")});
  startTarvo();
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  post("/api/run/start", {{"mode", "fill_pause"}});
  Json st = waitIdle();
  EXPECT_EQ(st["rows"][0]["status"], "READY_CONFIRM") << st["rows"][0]["message"];
  EXPECT_EQ(st["rows"][0]["selected"], false);
  EXPECT_EQ(st["holdCount"], 1);
  // Held: "select all" passes it over.
  st = post("/api/rows/select", {{"action", "all"}});
  EXPECT_EQ(st["rows"][0]["selected"], false);
  EXPECT_EQ(st["rows"][1]["selected"], true);
  EXPECT_TRUE(journal().empty());

  Json in = post("/api/terminal/input", {{"keys", "[enter]"}});
  EXPECT_EQ(in["parsedScreen"]["hasDataUpdated"], true) << in["screen"]["lines"];
  ASSERT_EQ(journal().size(), 1u);
  st = state();
  EXPECT_EQ(st["rows"][0]["status"], "UPDATED") << logText(st);
  EXPECT_EQ(
      st["rows"][0]["message"].get<std::string>().rfind("Confirmed by the operator's Enter", 0), 0u)
      << st["rows"][0]["message"];
  EXPECT_EQ(st["holdCount"], 0);
  std::vector<AuditEntry> t = trail();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Status, RowStatus::kUpdated);
  EXPECT_EQ(t[0].Operator, "DEMO");

  post("/api/terminal/input", {{"keys", "[enter]"}});  // back to the lookup prompt
  post("/api/rows/select", {{"action", "all"}});
  Json again = post("/api/run/start", {{"mode", "live"}, {"rowId", "R0001"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][0]["status"], "SKIPPED") << st["rows"][0]["message"];
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][1]["status"], "UPDATED") << st["rows"][1]["message"];
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["meter"], "W-1001");
  EXPECT_EQ(j[1]["meter"], "W-1002");
  expectJournalMatchesTrail();
}

// The operator's Enter on a filled row gives up the meter's claim once the
// record is in this station's file of the shared folder: another station
// may claim the meter and finds it done.
TEST_F(RunProcessTest, EnterAfterFillPauseReleasesTheMetersClaim) {
  startHost({meter("0100", "W-1001")});
  startTarvo();
  std::string share = JoinPath(p_.dir(), "share");
  fs::create_directories(share);
  post("/api/config", {{"syncMode", "folder"}, {"syncFolder", share}});
  prepare({{"W-1001", "100", "4567", "5"}});
  const std::string key = makeMeterKey("0100", "W-1001", kMonth);
  const std::string claim = JoinPath(JoinPath(share, kClaimsFolderName), ClaimFileName(key));
  post("/api/run/start", {{"mode", "fill_pause"}});
  Json st = waitIdle();
  ASSERT_EQ(st["rows"][0]["status"], "READY_CONFIRM") << st["rows"][0]["message"];
  EXPECT_TRUE(fs::exists(claim));  // held for the Enter: the claim stays

  Json in = post("/api/terminal/input", {{"keys", "[enter]"}});
  EXPECT_EQ(in["parsedScreen"]["hasDataUpdated"], true) << in["screen"]["lines"];
  EXPECT_EQ(state()["rows"][0]["status"], "UPDATED");
  for (int i = 0; i < 500 && fs::exists(claim); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(claim)) << logText(state());
  std::string shared;  // this station's file of the share
  for (const auto& f : fs::directory_iterator(share)) {
    if (f.path().filename().string().rfind("entries_", 0) == 0) {
      auto text = platform::ReadFileBytes(f.path().string());
      if (text.ok()) shared += *text;
    }
  }
  EXPECT_NE(shared.find("W-1001"), std::string::npos);
  auto other = ClaimInFolder(share, ClaimRequest{key, "PC-B", "anna", "run-2", 60000});
  ASSERT_TRUE(other.ok()) << other.message();
  EXPECT_TRUE(other->granted);
  ASSERT_EQ(journal().size(), 1u);
  expectJournalMatchesTrail();
}

// Fill and pause, then F12: the record is left without a save and the hold
// stays through a live run; closed as not on the host, the meter is keyed
// once by the next live run.
TEST_F(RunProcessTest, CancelledFillPauseStaysHeldUntilClosedAsNotOnTheHost) {
  startHost({meter("0100", "W-1001"), meter("0100", "W-1002")});
  startTarvo();
  prepare({{"W-1001", "100", "4567", "5"}, {"W-1002", "100", "88", "2"}});
  post("/api/run/start", {{"mode", "fill_pause"}});
  waitIdle();
  Json in = post("/api/terminal/input", {{"keys", "[pf12]"}});
  EXPECT_EQ(in["parsedScreen"]["state"], "LOOKUP_READY") << in["screen"]["lines"];
  Json st = state();
  EXPECT_EQ(st["holdCount"], 1);
  EXPECT_NE(logText(st).find("warn Meter W-1001 (0100) filled for the operator's Enter: the "
                             "record was left without a save."),
            std::string::npos)
      << logText(st);
  post("/api/rows/select", {{"action", "all"}});
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][0]["status"], "READY_CONFIRM");
  EXPECT_EQ(st["rows"][0]["message"].get<std::string>().rfind("HELD: meter W-1001", 0), 0u)
      << st["rows"][0]["message"];
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["meter"], "W-1002");

  Json holds = client_->Get("/api/holds") ? Json::parse(client_->Get("/api/holds")->body) : Json();
  ASSERT_EQ(holds["holds"].size(), 1u) << holds;
  EXPECT_EQ(holds["holds"][0]["kind"], "awaiting_enter");
  post("/api/holds/close", {{"meterKey", holds["holds"][0]["meterKey"]}, {"outcome", "maybe"}},
       400);
  post("/api/holds/close", {{"meterKey", holds["holds"][0]["meterKey"]}, {"outcome", "not_found"}});
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][0]["status"], "UPDATED") << st["rows"][0]["message"];
  EXPECT_EQ(st["holdCount"], 0);
  j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["meter"], "W-1001");
  EXPECT_EQ(j[1]["newReading"], "4567");
  expectJournalMatchesTrail();
}

// A hold closed as found on the host is audited UPDATED by the operator
// with the reading the host shows, and the meter is not keyed.
TEST_F(RunProcessTest, HoldFoundOnTheHostIsAuditedWithTheHostsReading) {
  startHost({meter("0100", "W-1001")});
  startTarvo();
  prepare({{"W-1001", "100", "4567", "5"}});
  post("/api/run/start", {{"mode", "fill_pause"}});
  waitIdle();
  post("/api/terminal/input", {{"keys", "[pf12]"}});
  post("/api/holds/close", {{"rowId", "R0001"}, {"outcome", "found"}, {"reading", "abc"}}, 400);
  Json st =
      post("/api/holds/close", {{"rowId", "R0001"}, {"outcome", "found"}, {"reading", "4567"}});
  EXPECT_EQ(st["rows"][0]["status"], "UPDATED");
  EXPECT_EQ(st["holdCount"], 0);
  std::vector<AuditEntry> t = trail();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Status, RowStatus::kUpdated);
  EXPECT_EQ(t[0].Operator, "DEMO");
  EXPECT_EQ(t[0].NewReading, "4567");
  EXPECT_NE(t[0].Message.find("Found on the host by DEMO: the host shows reading 4567"),
            std::string::npos)
      << t[0].Message;
  post("/api/holds/close", {{"rowId", "R0001"}, {"outcome", "found"}, {"reading", "4567"}}, 404);
  post("/api/rows/select", {{"action", "all"}});
  post("/api/run/start", {{"mode", "live"}, {"rowId", "R0001"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][0]["status"], "SKIPPED") << st["rows"][0]["message"];
  EXPECT_TRUE(journal().empty());
}

// Two copies of one workbook under two names: every meter is committed
// once, the second copy's rows end SKIPPED naming the first.
TEST_F(RunProcessTest, TwoCopiesOfOneWorkbookCommitEachMeterOnce) {
  startHost({meter("0100", "W-1001"), meter("0100", "W-1002"), meter("0100", "W-1003")});
  startTarvo();
  connect();
  std::vector<std::array<std::string, 4>> rows = {
      {"W-1001", "100", "11", "1"}, {"W-1002", "100", "22", "2"}, {"W-1003", "100", "33", "3"}};
  upload(rows, "readings-" + kMonth + ".xlsx");
  upload(rows, "readings-" + kMonth + " (copy).xlsx");
  Json st = state();
  ASSERT_EQ(st["rows"].size(), 6u);
  EXPECT_NE(st["rows"][3]["warning"].get<std::string>().find("Same meter and reading as R0001"),
            std::string::npos)
      << st["rows"][3];
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(st["rows"][i]["status"], "UPDATED") << i;
    EXPECT_EQ(st["rows"][i + 3]["status"], "SKIPPED") << i;
    EXPECT_NE(st["rows"][i + 3]["message"].get<std::string>().find(
                  "already updated from readings-" + kMonth + ".xlsx"),
              std::string::npos)
        << st["rows"][i + 3]["message"];
  }
  EXPECT_EQ(journal().size(), 3u);
  expectJournalMatchesTrail();
}

// One meter named twice with different readings: neither is keyed until
// the operator leaves only one selected.
TEST_F(RunProcessTest, OneMeterWithTwoReadingsIsHeldUntilOneIsDeselected) {
  startHost({meter("0100", "W-1001"), meter("0100", "W-1002")});
  startTarvo();
  prepare(
      {{"W-1001", "100", "11", "1"}, {"W-1002", "100", "22", "2"}, {"W-1001", "100", "19", "1"}});
  Json st = post("/api/rows/select", {{"action", "all"}});
  EXPECT_NE(st["rows"][0]["warning"].get<std::string>().find("different readings"),
            std::string::npos)
      << st["rows"][0];
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][0]["status"], "PENDING");
  EXPECT_EQ(st["rows"][2]["status"], "PENDING");
  ASSERT_EQ(journal().size(), 1u);
  post("/api/row/update", {{"id", "R0001"}, {"selected", false}});
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][2]["status"], "UPDATED") << st["rows"][2]["message"];
  std::vector<Json> j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["newReading"], "19");
  expectJournalMatchesTrail();
}

// Three rows in a row whose commit answer never came halt the run; the
// meters after them are not keyed.
TEST_F(RunProcessTest, ThreeRowsInDoubtInARowHaltTheRun) {
  startHost({meter("0100", "W-1001", "stall:updated:1400"),
             meter("0100", "W-1002", "stall:updated:1400"),
             meter("0100", "W-1003", "stall:updated:1400"), meter("0100", "W-1004")});
  startTarvo();
  post("/api/config", {{"stopOnError", false}});
  prepare({{"W-1001", "100", "11", "1"},
           {"W-1002", "100", "22", "2"},
           {"W-1003", "100", "33", "3"},
           {"W-1004", "100", "44", "4"}});
  post("/api/config", {{"waitTimeoutMs", 1000}});
  post("/api/run/start", {{"mode", "live"}});
  Json st = waitIdle();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(st["rows"][i]["status"], "ERROR") << i;
  EXPECT_EQ(st["rows"][3]["status"], "PENDING");
  EXPECT_EQ(st["holdCount"], 3);
  EXPECT_NE(logText(st).find("err Run halted: 3 rows in a row ended in doubt, the last W-1003"),
            std::string::npos)
      << logText(st);
  EXPECT_EQ(journal().size(), 3u);
}

// A trail that takes no writes refuses a live run at its start and says so
// in the snapshot; a dry run still goes.
TEST_F(RunProcessTest, UnwritableTrailRefusesALiveRun) {
  startHost({meter("0100", "W-1001")});
  startTarvo();
  prepare({{"W-1001", "100", "11", "1"}});
  std::string csv = JoinPath(p_.dir(), kAuditLogFileName);
  fs::remove(csv);
  fs::create_directories(csv);
  Json refused = post("/api/run/start", {{"mode", "live"}}, 409);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("audit trail not writable: ", 0), 0u)
      << refused;
  Json st = state();
  EXPECT_EQ(st["auditWritable"], false);
  EXPECT_NE(st["auditWriteError"].get<std::string>().find("Is a directory"), std::string::npos);
  post("/api/run/start", {{"mode", "dry_run"}});
  st = waitIdle();
  EXPECT_EQ(st["rows"][0]["status"], "VERIFIED");
  EXPECT_TRUE(journal().empty());
  fs::remove(csv);
  post("/api/run/start", {{"mode", "live"}});
  st = waitIdle();
  EXPECT_EQ(st["auditWritable"], true);
  EXPECT_EQ(st["rows"][0]["status"], "UPDATED");
}

}  // namespace
}  // namespace tarvo
