// Blind entry's keys and pauses, seen through the clock seam.
#include <gtest/gtest.h>

#include "automation/row_execution.h"

namespace tarvo {
namespace {

// Runs blind rows through ExecuteQR417KRow on a clock that moves only when something sleeps on it.
// RecordingDriver reports that it cannot read the screen and stamps each key string with the
// clock's elapsed milliseconds, so a case can state both what was typed and exactly when. The
// clock keeps the list of pauses, including those with no keys between them. Screen reads, cursor
// moves and waits are noted in the same call list, so a blind row that used one would fail the
// comparison.
class StepClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point() + elapsed;
  }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::time_point() + elapsed;
  }
  void SleepFor(std::chrono::milliseconds d) override {
    elapsed += d;
    pauses.push_back(static_cast<int>(d.count()));
  }
  std::chrono::milliseconds elapsed{0};
  std::vector<int> pauses;
};

// A driver that cannot read the screen and notes every call with the time.
class RecordingDriver : public TerminalDriver {
 public:
  explicit RecordingDriver(StepClock& c) : clock_(c) {}
  bool CanReadScreen() override { return false; }
  Status Close() override { return Status::OK(); }
  Status Connect(const std::string&) override { return Status::OK(); }
  std::string Name() override { return "recording"; }
  Status ReadScreen(ScreenSnapshot*) override {
    calls.push_back("ReadScreen");
    return Error("blind");
  }
  Status SendKeys(const std::string& keys) override {
    // The call is noted before the failure check, so a send that is refused still appears in the
    // list.
    calls.push_back(std::to_string(clock_.elapsed.count()) + " " + keys);
    if (!failOn.empty() && keys == failOn) return Error("SendInput: aborted by ESC key");
    return Status::OK();
  }
  Status SetCursor(int, int) override {
    calls.push_back("SetCursor");
    return Status::OK();
  }
  Status WaitReady(int) override {
    calls.push_back("WaitReady");
    return Status::OK();
  }
  std::vector<std::string> calls;
  std::string failOn;

 private:
  // Held by reference and read on each send, so the clock has to outlive the driver.
  StepClock& clock_;
};

WorkRow blindRow(std::string reason) {
  WorkRow r;
  r.Service = "0100";
  r.Meter = "W-1";
  r.NewReading = "123";
  r.Reason = std::move(reason);
  return r;
}

TEST(BlindEntryTest, Timeline) {
  // With a delay of 180 the unit is 250: lookup at 0, reading at 500, reason at 750, commit at
  // 1000, continue at 1500. The case with an empty reason sends no reason keys but still takes
  // both 250 ms pauses, so its commit is at 1000 too. Fill-pause stops after the reason and takes
  // no further pause.
  struct Case {
    int stepDelay;
    RunMode mode;
    std::string reason;
    std::vector<std::string> calls;
    std::vector<int> pauses;
    RowStatus status;
  } cases[] = {
      {180,
       RunMode::kLive,
       "01",
       {"0 0100W-1[enter]", "500 123[fldext]", "750 01", "1000 [enter]", "1500 [enter]"},
       {500, 250, 250, 500, 250},
       RowStatus::kUpdated},
      {400,
       RunMode::kLive,
       "01",
       {"0 0100W-1[enter]", "800 123[fldext]", "1200 01", "1600 [enter]", "2400 [enter]"},
       {800, 400, 400, 800, 400},
       RowStatus::kUpdated},
      {0,
       RunMode::kLive,
       "",
       {"0 0100W-1[enter]", "500 123[fldext]", "1000 [enter]", "1500 [enter]"},
       {500, 250, 250, 500, 250},
       RowStatus::kUpdated},
      {180,
       RunMode::kFillPause,
       "7",
       {"0 0100W-1[enter]", "500 123[fldext]", "750 7"},
       {500, 250},
       RowStatus::kReadyConfirm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stepDelay);
    StepClock clock;
    RecordingDriver d(clock);
    RowSettings s;
    s.StepDelayMs = c.stepDelay;
    s.Month = "202612";
    RowHooks h;
    h.clock = &clock;
    h.escDown = [] { return false; };
    std::vector<std::string> log;
    h.progress = [&log](const std::string& l) { log.push_back(l); };
    RowOutcome o = ExecuteQR417KRow(&d, blindRow(c.reason), s, c.mode, h);
    EXPECT_EQ(o.Status, c.status);
    EXPECT_EQ(d.calls, c.calls);
    EXPECT_EQ(clock.pauses, c.pauses);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "BLIND SendInput: 0100 / W-1 -> NR=123 Rsn=\"" + c.reason + "\"");
    if (o.Status == RowStatus::kUpdated) {
      EXPECT_EQ(o.Message, "Sent via Win32 SendInput fallback (unverified)");
    } else {
      EXPECT_EQ(o.Message, "Blind SendInput filled NR + Reason and paused before Enter");
    }
  }
}

TEST(BlindEntryTest, EscapeAfterTheLookupAndDriverErrors) {
  StepClock clock;
  RecordingDriver d(clock);
  RowHooks h;
  h.clock = &clock;
  int asked = 0;
  // The second query comes after the lookup and its pause, which is why the lookup is the only
  // call expected below.
  h.escDown = [&asked] { return ++asked > 1; };  // up for the first test, held at the second
  RowOutcome o = ExecuteQR417KRow(&d, blindRow("01"), RowSettings{}, RunMode::kLive, h);
  EXPECT_EQ(o.Status, RowStatus::kSkipped);
  EXPECT_EQ(o.Message, "Aborted by ESC");
  EXPECT_EQ(d.calls, std::vector<std::string>{"0 0100W-1[enter]"});

  RecordingDriver failing(clock);
  failing.failOn = "123[fldext]";
  h.escDown = [] { return false; };
  o = ExecuteQR417KRow(&failing, blindRow("01"), RowSettings{}, RunMode::kLive, h);
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message, "SendInput: aborted by ESC key");
  // The lookup and the refused reading are the two calls: after a failed send neither the reason
  // nor an Enter follows.
  EXPECT_EQ(failing.calls.size(), 2u);
}

}  // namespace
}  // namespace tarvo
