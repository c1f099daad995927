// Row execution against the billing-host simulator over a real TN5250
// session, and its pure parts.
#include "automation/row_execution.h"

#include <gtest/gtest.h>

#include <thread>

#include "automation/qr417k_screen.h"
#include "automation/sim_host_testing.h"

namespace tarvo {
namespace {

using testing::HookedDriver;
using testing::SimHost;

const std::string kMonth = testing::CurrentMonth();

// Meters of the tests; a fault is armed for the first lookup of its meter.
std::string meters(const std::vector<std::pair<std::string, std::string>>& withFaults = {}) {
  std::string out = "[";
  const char* base[][3] = {{"0100", "W-1001", "W15"},
                           {"0100", "W-1002", "W20"},
                           {"0200", "E2001", "E1PH"},
                           {"0300", "G/3001", "G4"}};
  for (auto& m : base) {
    std::string fault;
    for (auto& [meter, f] : withFaults) {
      if (meter == m[1]) fault = f;
    }
    if (out.size() > 1) out += ",";
    out += std::string(R"({"service":")") + m[0] + R"(","meter":")" + m[1] +
           R"(","month":"current","meterType":")" + m[2] + R"(","reading":"000100")" +
           (fault.empty() ? "" : R"(,"fault":")" + fault + "\"") + "}";
  }
  out += R"(,{"service":"0100","meter":"W-0OLD","month":"current","meterType":"W15",)"
         R"("reading":"1","processed":true})";
  return out + "]";
}

WorkRow row(std::string service, std::string meter, std::string reading, std::string reason = "01",
            std::string month = kMonth) {
  WorkRow r;
  r.ID = "R0001";
  r.Service = std::move(service);
  r.Meter = std::move(meter);
  r.NewReading = std::move(reading);
  r.Reason = std::move(reason);
  r.Month = std::move(month);
  return r;
}

RowSettings settings(int waitMs = 1500) {
  RowSettings s;
  s.StepDelayMs = 30;
  s.WaitTimeoutMs = waitMs;
  return s;
}

struct Trace {
  std::vector<std::string> lines;
  RowHooks hooks() {
    RowHooks h;
    h.progress = [this](const std::string& l) { lines.push_back(l); };
    h.escDown = [] { return false; };
    return h;
  }
};

QR417KScreen screenOf(TerminalDriver& d) {
  ScreenSnapshot s;
  EXPECT_TRUE(d.ReadScreen(&s).ok());
  return ParseQR417KScreen(s);
}

TEST(RowExecutionTest, LiveRowsCommitExactlyTheRowValue) {
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    hostsim::SessionOptions o;
    o.layout = layout;
    auto host = SimHost::Start(meters(), o);
    ASSERT_EQ(host->error(), "");
    auto d = host->SignedOn();
    ASSERT_TRUE(d);
    Trace t;
    struct Case {
      WorkRow r;
      std::string reading;
    } cases[] = {{row("0100", "W-1001", "12345", "07"), "12345"},
                 {row("0200", "e2001", "99", "3"), "99"},  // one-digit reason: field exit after it
                 {row("0300", "G/3001", "5", ""), "5"}};   // reason left as the host filled it
    for (const Case& c : cases) {
      RowOutcome o2 = ExecuteQR417KRow(d.get(), c.r, settings(), RunMode::kLive, t.hooks());
      EXPECT_EQ(o2.Status, RowStatus::kUpdated) << o2.Message;
      EXPECT_FALSE(o2.InDoubt);
      EXPECT_EQ(screenOf(*d).State, kStateLookupReady);
    }
    std::vector<Json> j = host->Journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["meter"], "W-1001");
    EXPECT_EQ(j[0]["newReading"], "12345");
    EXPECT_EQ(j[0]["reason"], "07");
    EXPECT_EQ(j[0]["meterType"], "W15");
    EXPECT_EQ(j[1]["reason"], "3");
    EXPECT_EQ(j[2]["newReading"], "5");
    EXPECT_EQ(j[2]["reason"], "");
  }
}

TEST(RowExecutionTest, UpdatedMessageAndLog) {
  auto host = SimHost::Start(meters());
  auto d = host->SignedOn();
  ASSERT_TRUE(d);
  Trace t;
  RowOutcome o = ExecuteQR417KRow(d.get(), row("0100", "W-1001", "4321", "02"), settings(),
                                  RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kUpdated);
  EXPECT_EQ(o.Message, "Verified Data updated (NR=4321, Reason=\"02\", MeterType=W15 untouched)");
  ASSERT_GE(t.lines.size(), 3u);
  EXPECT_EQ(t.lines[0], "Lookup 0100 | W-1001 | " + kMonth +
                            " (coords svc=22,17 mtr=22,37 mth=22,71 fields=3)");
  EXPECT_EQ(
      t.lines[1],
      "Verified record loaded: Service=0100 Meter=W-1001 (Orig MeterType=W15, NR coords=17,20 "
      "Rsn coords=17,54)");
  EXPECT_EQ(t.lines.back(), "CONFIRMED UPDATED: 0100 / W-1001 -> NR=4321 Rsn=\"02\"");
}

// Each host fault ends its row as the safety rules say, and the journal
// shows whether the host committed.
TEST(RowExecutionTest, HostFaults) {
  struct Case {
    const char* name;
    const char* meter;
    const char* fault;
    int waitMs;
    RowStatus status;
    const char* messagePrefix;
    bool inDoubt;
    size_t commits;
  } cases[] = {
      {"unknown meter", "W-9999", "", 1500, RowStatus::kSkipped,
       "AS/400 lookup declined: Meter W-9999 not found for service 0100", false, 0},
      {"already processed", "W-0OLD", "", 1500, RowStatus::kSkipped,
       "AS/400 lookup declined: Meter W-0OLD, month", false, 0},
      {"different meter loaded", "W-1001", "wrong-meter", 1500, RowStatus::kError,
       "SAFETY HALT: Loaded meter \"W-1002\" does NOT match target \"W-1001\"!", false, 0},
      {"save refused", "W-1001", "refuse-save", 1500, RowStatus::kError,
       "AS/400 did not confirm update: Record is in use by another job. Nothing was saved.", false,
       0},
      {"drop at lookup", "W-1001", "drop:edit", 1500, RowStatus::kError, "", false, 0},
      {"unlock late after lookup", "W-1001", "stall:edit:2500", 1000, RowStatus::kError,
       "Host timeout after lookup: ", false, 0},
      {"drop before the commit", "W-1001", "drop:save", 1500, RowStatus::kError, "", true, 0},
      {"drop after the commit", "W-1001", "drop:updated", 1500, RowStatus::kError, "", true, 1},
      {"answer late after the commit", "W-1001", "stall:updated:2500", 1000, RowStatus::kError,
       "Host timeout after commit Enter: ", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> f;
    if (*c.fault) f.push_back({c.meter, c.fault});
    auto host = SimHost::Start(meters(f));
    ASSERT_EQ(host->error(), "");
    auto d = host->SignedOn();
    ASSERT_TRUE(d);
    Trace t;
    std::string service = std::string(c.meter).substr(0, 1) == "E" ? "0200" : "0100";
    RowOutcome o = ExecuteQR417KRow(d.get(), row(service, c.meter, "777"), settings(c.waitMs),
                                    RunMode::kLive, t.hooks());
    EXPECT_EQ(o.Status, c.status) << o.Message;
    EXPECT_EQ(o.Message.rfind(c.messagePrefix, 0), 0u) << o.Message;
    EXPECT_EQ(o.InDoubt, c.inDoubt) << o.Message;
    if (c.inDoubt) {
      EXPECT_NE(o.Message.find("check meter " + std::string(c.meter) + " on the host"),
                std::string::npos)
          << o.Message;
    }
    EXPECT_EQ(host->Journal().size(), c.commits);
  }
}

TEST(RowExecutionTest, MeterTypeChangedDuringEditHalts) {
  auto host = SimHost::Start(meters({{"W-1001", "mtype-change:150"}}));
  auto tn = host->SignedOn();
  ASSERT_TRUE(tn);
  // Typing the reading takes long enough for the other job's change to arrive.
  auto d = std::make_shared<HookedDriver>(tn);
  d->onSendKeys = [](const std::string& keys) {
    if (keys == "[eraseeof]777") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return Status::OK();
  };
  Trace t;
  RowOutcome o = ExecuteQR417KRow(d.get(), row("0100", "W-1001", "777"), settings(), RunMode::kLive,
                                  t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message,
            "SAFETY HALT BEFORE SAVE: Meter type changed from \"W15\" to \"XX99\"! Did NOT press "
            "Enter. Left the record with F12=Cancel.");
  EXPECT_EQ(screenOf(*d).State, kStateLookupReady);
  EXPECT_TRUE(host->Journal().empty());
}

TEST(RowExecutionTest, LeftoverConfirmationIsClearedFirst) {
  auto host = SimHost::Start(meters({{"W-1001", "sticky-updated"}}));
  auto d = host->SignedOn();
  ASSERT_TRUE(d);
  Trace t;
  RowOutcome first =
      ExecuteQR417KRow(d.get(), row("0100", "W-1001", "11"), settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(first.Status, RowStatus::kUpdated) << first.Message;
  EXPECT_EQ(screenOf(*d).State, kStateDataUpdated);
  t.lines.clear();
  RowOutcome second =
      ExecuteQR417KRow(d.get(), row("0100", "W-1002", "22"), settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(second.Status, RowStatus::kUpdated) << second.Message;
  ASSERT_FALSE(t.lines.empty());
  EXPECT_EQ(t.lines[0], "Clearing leftover 'Data updated' confirmation banner...");
  EXPECT_EQ(host->Journal().size(), 2u);
}

TEST(RowExecutionTest, LookupReadBackHalts) {
  auto host = SimHost::Start(meters());
  auto tn = host->SignedOn();
  ASSERT_TRUE(tn);
  auto d = std::make_shared<HookedDriver>(tn);
  std::vector<std::string> sent;
  d->onSendKeys = [&sent](const std::string& k) {
    sent.push_back(k);
    return Status::OK();
  };
  // The service lands in the meter field: the service field reads back blank.
  d->onSetCursor = [](int* row, int* col) {
    if (*row == 22 && *col == 17) *col = 45;
  };
  Trace t;
  RowOutcome o =
      ExecuteQR417KRow(d.get(), row("0100", "W-1001", "5"), settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message.rfind("SAFETY HALT BEFORE LOOKUP: Service field read \"\" instead of "
                            "\"0100\" (Row 22=",
                            0),
            0u)
      << o.Message;
  for (const std::string& k : sent) EXPECT_EQ(k.find("[enter]"), std::string::npos) << k;

  // The month lands elsewhere too: the prompt still shows the current month.
  d->onSetCursor = [](int* row, int* col) {
    if (*row == 22 && *col == 71) *col = 45;
  };
  o = ExecuteQR417KRow(d.get(), row("0100", "W-1001", "5", "01", hostsim::PreviousMonth(kMonth)),
                       settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message.rfind("SAFETY HALT BEFORE LOOKUP: Month field read ", 0), 0u) << o.Message;
  EXPECT_TRUE(host->Journal().empty());
}

// The row's own month is the one typed and compared, whatever the settings
// month; a row without one takes the settings month.
TEST(RowExecutionTest, RowMonthIsTypedAndCompared) {
  std::string prev = hostsim::PreviousMonth(kMonth);
  auto host = SimHost::Start(R"([{"service":"0100","meter":"W-1001","month":"previous",)"
                             R"("meterType":"W15","reading":"1"},)"
                             R"({"service":"0100","meter":"W-1002","month":"previous",)"
                             R"("meterType":"W15","reading":"1"}])");
  auto d = host->SignedOn();
  ASSERT_TRUE(d);
  Trace t;
  RowSettings s = settings();
  s.Month = kMonth;
  RowOutcome o = ExecuteQR417KRow(d.get(), row("0100", "W-1001", "8", "01", prev), s,
                                  RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kUpdated) << o.Message;
  s.Month = prev;
  o = ExecuteQR417KRow(d.get(), row("0100", "W-1002", "9", "01", ""), s, RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kUpdated) << o.Message;
  std::vector<Json> j = host->Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["month"], prev);
  EXPECT_EQ(j[1]["month"], prev);
  EXPECT_EQ(t.lines[0].rfind("Lookup 0100 | W-1001 | " + prev + " ", 0), 0u) << t.lines[0];
}

// Values that do not fit: refused before any key when they cannot be keyed
// at all, and when the screen's field is shorter than the value; a row
// stopped on the loaded record leaves it with Cancel, or says why not.
TEST(RowExecutionTest, ValuesThatDoNotFitAreNeverTyped) {
  auto host = SimHost::Start(meters());
  auto tn = host->SignedOn();
  ASSERT_TRUE(tn);
  auto d = std::make_shared<HookedDriver>(tn);
  std::vector<std::string> sent;
  d->onSendKeys = [&sent](const std::string& k) {
    sent.push_back(k);
    return Status::OK();
  };
  struct Case {
    const char* name;
    WorkRow r;
    std::function<void(ScreenSnapshot*)> screen;  // changes every screen read
    std::string message;
    bool lookedUp;   // the lookup keys went out
    bool dryRunToo;  // refused in a dry run as well
  } cases[] = {
      {"reason not a code", row("0100", "W-1001", "5", "abc"), nullptr,
       "Reason \"abc\" is not a reason code (one or two digits); nothing was sent", false, true},
      {"reading longer than the field", row("0100", "W-1001", "1234567890"), nullptr,
       "New reading \"1234567890\" does not fit the New reading field (9 characters); nothing "
       "was sent",
       false, true},
      {"meter longer than the field", row("0100", "W-1001-LONG-METER", "5"), nullptr,
       "Meter number \"W-1001-LONG-METER\" does not fit the Meter number field (12 characters); "
       "nothing was sent",
       false, false},
      {"reason field of one character", row("0100", "W-1001", "5", "12"),
       [](ScreenSnapshot* s) {
         for (ScreenField& f : s->Fields) {
           if (f.Row == 17 && f.Col == 54) f.Len = 1;
         }
       },
       "Reason \"12\" does not fit the Reason field (1 characters); nothing was typed into the "
       "record. Left the record with F12=Cancel.",
       true, false},
      {"no cancel or exit key labelled", row("0100", "W-1001", "5", "12"),
       [](ScreenSnapshot* s) {
         for (ScreenField& f : s->Fields) {
           if (f.Row == 17 && f.Col == 54) f.Len = 1;
         }
         s->Lines[22] = std::string("           F7=History") + std::string(59, ' ');
       },
       "Reason \"12\" does not fit the Reason field (1 characters); nothing was typed into the "
       "record. No cancel or exit key is labelled on the screen: the record was left as it is.",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (screenOf(*tn).State == kStateEditMode) {
      ASSERT_TRUE(tn->SendKeys("[pf12]").ok());
      ASSERT_TRUE(tn->WaitReady(1500).ok());
    }
    sent.clear();
    d->afterReadScreen = c.screen;
    Trace t;
    for (RunMode mode : {RunMode::kDryRun, RunMode::kLive}) {
      if (!c.dryRunToo && mode == RunMode::kDryRun) continue;
      RowOutcome o = ExecuteQR417KRow(d.get(), c.r, settings(), mode, t.hooks());
      EXPECT_EQ(o.Status, RowStatus::kError) << RunModeText(mode);
      EXPECT_EQ(o.Message, c.message) << RunModeText(mode);
    }
    d->afterReadScreen = nullptr;
    std::vector<std::string> lookup = {"[eraseeof]" + c.r.Service, "[eraseeof]" + c.r.Meter,
                                       "[enter]"};
    std::vector<std::string> want;
    if (c.lookedUp) want = lookup;
    if (c.lookedUp && c.message.find("F12=Cancel") != std::string::npos) want.push_back("[pf12]");
    EXPECT_EQ(sent, want);
  }
  EXPECT_TRUE(host->Journal().empty());
}

TEST(RowExecutionTest, ContinueEnterFailureAfterConfirmationStaysUpdated) {
  auto host = SimHost::Start(meters());
  auto tn = host->SignedOn();
  ASSERT_TRUE(tn);
  auto d = std::make_shared<HookedDriver>(tn);
  int enters = 0;
  d->onSendKeys = [&enters](const std::string& k) {
    if (k == "[enter]" && ++enters == 3) return Error("connection reset");
    return Status::OK();
  };
  Trace t;
  RowOutcome o =
      ExecuteQR417KRow(d.get(), row("0100", "W-1001", "31"), settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kUpdated);
  EXPECT_EQ(o.Message,
            "Verified Data updated (NR=31, Reason=\"01\", MeterType=W15 untouched); "
            "SendKeys(Continue Enter): connection reset");
  EXPECT_EQ(host->Journal().size(), 1u);
}

TEST(RowExecutionTest, InFlightHookRunsBeforeTheCommitOnly) {
  auto host = SimHost::Start(meters());
  auto d = host->SignedOn();
  ASSERT_TRUE(d);
  Trace t;
  RowHooks h = t.hooks();
  int calls = 0;
  h.beforeCommit = [&calls] {
    ++calls;
    return Error("disk full");
  };
  RowOutcome o =
      ExecuteQR417KRow(d.get(), row("0100", "W-1001", "31"), settings(), RunMode::kLive, h);
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message,
            "In-flight record not written, Enter NOT pressed: disk full. Left the record with "
            "F12=Cancel.");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(host->Journal().empty());
  // Fill-pause never reaches it.
  h.beforeCommit = [&calls] {
    ++calls;
    return Status::OK();
  };
  RowSettings s = settings();
  o = ExecuteQR417KRow(d.get(), row("0100", "W-1002", "31"), s, RunMode::kFillPause, h);
  EXPECT_EQ(o.Status, RowStatus::kReadyConfirm) << o.Message;
  EXPECT_EQ(calls, 1);
}

TEST(RowExecutionTest, FillPauseLeavesTheValuesAndTheNextRowStopsAtThePrompt) {
  auto host = SimHost::Start(meters());
  auto d = host->SignedOn();
  ASSERT_TRUE(d);
  Trace t;
  RowOutcome o = ExecuteQR417KRow(d.get(), row("0100", "W-1001", "64", "05"), settings(),
                                  RunMode::kFillPause, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kReadyConfirm);
  EXPECT_EQ(o.Message,
            "Filled NR=64 Reason=\"05\" (MeterType=W15 intact). Paused BEFORE Enter — check PCOMM "
            "screen and press Enter manually if happy!");
  QR417KScreen s = screenOf(*d);
  EXPECT_EQ(s.State, kStateEditMode);
  EXPECT_TRUE(NewReadingMatches(s.DisplayedNewRead, "64"));
  o = ExecuteQR417KRow(d.get(), row("0100", "W-1002", "1"), settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message,
            "Expected Lookup Prompt (Row 22 Service/Meter/Month), found state=EDIT_MODE "
            "(status=\"\"). Return to QR417K lookup prompt first.");
  EXPECT_TRUE(host->Journal().empty());
}

TEST(RowExecutionTest, AbortPoints) {
  struct Case {
    int stopAtCall;  // the stop query answers true from this call on
    const char* message;
  } cases[] = {{1, "Aborted by operator (ESC/Stop)"},
               {2, "Aborted before lookup"},
               {3, "Aborted before editing fields. Left the record with F12=Cancel."},
               {4, "Aborted right before commit Enter. Left the record with F12=Cancel."}};
  auto host = SimHost::Start(meters());
  auto d = host->SignedOn();
  ASSERT_TRUE(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Trace t;
    RowHooks h = t.hooks();
    int calls = 0;
    h.stopRequested = [&] { return ++calls >= c.stopAtCall; };
    RowOutcome o =
        ExecuteQR417KRow(d.get(), row("0100", "W-1001", "9"), settings(), RunMode::kLive, h);
    EXPECT_EQ(o.Status, RowStatus::kSkipped);
    EXPECT_EQ(o.Message, c.message);
    EXPECT_EQ(screenOf(*d).State, kStateLookupReady);
  }
  EXPECT_TRUE(host->Journal().empty());
  // Escape held at the start wins over a missing field, in every mode.
  RowHooks esc;
  esc.escDown = [] { return true; };
  for (RunMode mode : {RunMode::kLive, RunMode::kDryRun}) {
    RowOutcome o = ExecuteQR417KRow(nullptr, row("", "", ""), settings(), mode, esc);
    EXPECT_EQ(o.Status, RowStatus::kSkipped);
    EXPECT_EQ(o.Message, "Aborted by operator (ESC/Stop)");
  }
}

TEST(RowExecutionTest, WithoutHost) {
  RowHooks h;
  h.escDown = [] { return false; };
  struct Case {
    WorkRow r;
    RunMode mode;
    RowStatus status;
    std::string message;
  } cases[] = {
      {row("0100", "", "5"), RunMode::kDryRun, RowStatus::kError,
       "Missing required field (Service, Meter, or New Reading)"},
      {row("0100", "W-1", ""), RunMode::kLive, RowStatus::kError,
       "Missing required field (Service, Meter, or New Reading)"},
      {row("0100", "W-1", "5", "1"), RunMode::kDryRun, RowStatus::kVerified,
       "DRY RUN OK: would lookup 0100 / W-1 (" + kMonth + ") -> NewReading=5, Reason=\"1\""},
      {row("0100", "W-1", "5"), RunMode::kLive, RowStatus::kError,
       "Terminal driver is not connected"},
  };
  for (const Case& c : cases) {
    RowOutcome o = ExecuteQR417KRow(nullptr, c.r, settings(), c.mode, h);
    EXPECT_EQ(o.Status, c.status) << c.message;
    EXPECT_EQ(o.Message, c.message);
  }
}

TEST(RowExecutionTest, DryRunAndWrongScreen) {
  auto host = SimHost::Start(meters());
  auto d = host->SignedOn();
  ASSERT_TRUE(d);
  RowHooks h;
  h.escDown = [] { return false; };
  RowOutcome o =
      ExecuteQR417KRow(d.get(), row("0100", "W-1001", "5", "02"), settings(), RunMode::kDryRun, h);
  EXPECT_EQ(o.Status, RowStatus::kVerified);
  EXPECT_EQ(o.Message, "DRY RUN OK [screen=LOOKUP_READY]: 0100 / W-1001 -> NR=5 Rsn=\"02\"");
  ASSERT_TRUE(d->SendKeys("[pf3]").ok());  // to the main menu
  ASSERT_TRUE(d->WaitReady(1500).ok());
  o = ExecuteQR417KRow(d.get(), row("0100", "W-1001", "5"), settings(), RunMode::kLive, h);
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message,
            "Session is NOT on QR417K (Correct Unprocessed Readings). Open QR417K first.");
}

TEST(RowExecutionTest, NewReadingReadBack) {
  struct Case {
    const char* screen;
    const char* row;
    bool ok;
  } cases[] = {
      {"12 345", "12345", true}, {"12345", "012345", false}, {"1234", "234", false},
      {"001234", "1234", true},  {"   1234", "1234", true},  {"1234", "1234", true},
      {"", "1", false},          {"0", "0", true},           {"1004", "4", false},
      {"00 4", "4", true},       {"12345", "1234", false},   {"x1234", "1234", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewReadingMatches(c.screen, c.row), c.ok) << c.screen << " / " << c.row;
  }
}

}  // namespace
}  // namespace tarvo
