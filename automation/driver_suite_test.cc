// The same live rows through every terminal driver: the TN5250 client, the
// EHLLAPI library, the HACL COM worker and blind SendInput, each in front of
// the billing-host simulator, whose journal judges what was committed.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/qr417k_screen.h"
#include "automation/row_execution.h"
#include "automation/row_testing.h"
#include "base/mutex.h"
#include "platform/recording_desktop.h"
#include "platform/recording_desktop_testing.h"
#include "terminal/ehllapi/ehllapi_driver.h"
#include "terminal/haclcom/haclcom_driver.h"
#include "terminal/sendinput/sendinput_driver.h"
#include "terminal/tn5250/sim_host_testing.h"
#include "tools/hostsim/hostsim_testing.h"

namespace tarvo {
namespace {

using std::chrono::milliseconds;
using testing::HookedDriver;
using testing::SimHost;

// Runs whole rows through ExecuteQR417KRow against a simulated host, once for each driver kind,
// and judges them by the host's journal as well as by the returned outcome. A DriverKind supplies
// a start function that fills a Rig with a connected driver, and the fixture adds the view through
// which a test looks at the screen. The SendInput driver types into a recording desktop, where
// EmulatorWindow passes its keys on to a real session from a second thread, so those keys must be
// drained before the screen is read. Tests that need the screen read back use ReadBackRowTest,
// which leaves SendInput out.
const std::string kMonth = testing::CurrentMonth();

// The emulator's session window on a recording desktop. What is typed into
// it reaches a TN5250 session to the host the way the emulator passes keys
// on: in order, each once the keyboard takes it, on a thread of its own.
class EmulatorWindow {
 public:
  explicit EmulatorWindow(std::shared_ptr<TN5250Driver> session)
      : session_(std::move(session)), thread_([this] { run(); }) {
    platform::WindowHandle w = desktop_.AddWindow("Session A - [24 x 80]");
    desktop_.SetReceiver(w, [this](const platform::KeyboardInput& in) { receive(in); });
  }
  ~EmulatorWindow() {
    {
      // Only the flag is set under the lock. Joining while holding it would deadlock, because run
      // needs the same mutex to see the flag.
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }

  platform::RecordingDesktop& desktop() { return desktop_; }
  TN5250Driver& session() { return *session_; }

  // Until every key typed so far has reached the session; false after 5 s.
  bool Drained() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    MutexLock lock(mu_);
    // An empty queue is not enough: run takes a key off the queue before sending it, and typing_
    // covers that gap.
    while (!pending_.empty() || typing_) {
      if (!cv_.WaitUntil(mu_, deadline)) return false;
    }
    return true;
  }
  // Keys the emulator has no meaning for, and keys the session refused.
  std::vector<std::string> Faults() {
    MutexLock lock(mu_);
    return faults_;
  }

 private:
  // The virtual keys SendInput types, as the emulator's default keyboard
  // map reads them.
  static std::string tagFor(uint16_t vk) {
    switch (vk) {
      case 0x0D:
        return "[enter]";
      case 0x09:
        return "[tab]";
      case 0x72:
        return "[pf3]";
      case 0x7B:
        return "[pf12]";
      case 0x11:
        return "[reset]";
      case 0x6B:
        return "[field+]";
      case 0x23:
        return "[eraseeof]";
      // A code without an entry yields an empty tag, which receive records as a fault instead of
      // dropping the key unnoticed.
      default:
        return "";
    }
  }

  void receive(const platform::KeyboardInput& in) {
    // A key arrives as a press and a release; counting both would type it twice.
    if (in.flags & platform::kKeyUp) return;
    std::string key;
    if (in.flags & platform::kKeyUnicode) {
      // Unicode input carries the character in scan and not in vk. It is cut to one char, so the
      // values typed in these tests have to be plain single-byte text.
      key = std::string(1, static_cast<char>(in.scan));
    } else {
      key = tagFor(in.vk);
    }
    MutexLock lock(mu_);
    if (key.empty()) {
      faults_.push_back("unmapped key " + std::to_string(in.vk));
      return;
    }
    pending_.push_back(key);
    cv_.NotifyAll();
  }

  void run() {
    for (;;) {
      std::string key;
      {
        MutexLock lock(mu_);
        while (pending_.empty() && !stopping_) cv_.Wait(mu_);
        // Stopping wins over waiting keys: whatever is still queued is dropped. That is why the
        // Rig drains the window before it is destroyed.
        if (stopping_) return;
        key = pending_.front();
        pending_.pop_front();
        // Set under the same lock that removes the key, so Drained cannot find the queue empty and
        // typing_ false in between.
        typing_ = true;
      }
      // A key the locked keyboard does not take is lost, as on a real one.
      Status st = session_->WaitUnlocked(3000);
      // The send happens without mu_ held, so receive can go on queueing keys while the session
      // waits for its keyboard.
      if (st.ok()) st = session_->SendKeys(key);
      MutexLock lock(mu_);
      // The fault is stored before typing_ is cleared, both under one lock, so once Drained
      // returns true the list from Faults is complete for the keys typed so far.
      if (!st.ok()) faults_.push_back(key + ": " + st.message());
      typing_ = false;
      cv_.NotifyAll();
    }
  }

  platform::RecordingDesktop desktop_;
  const std::shared_ptr<TN5250Driver> session_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> pending_ GUARDED_BY(mu_);  // typed, not yet passed on
  bool typing_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::string> faults_ GUARDED_BY(mu_);
  // Declared last because members are built in order: run starts at once and uses the mutex, the
  // queue and the flags above.
  std::thread thread_;
};

// A simulator host and a driver signed on to its readings program.
struct Rig {
  // The order of these members matters, as they are destroyed from last to first: the driver goes
  // before the window whose desktop it points to, and the host goes after both.
  std::unique_ptr<SimHost> host;
  std::unique_ptr<EmulatorWindow> window;  // SendInput only
  std::shared_ptr<TerminalDriver> driver;
  // What the operator sees: the driver itself, or the emulator's session
  // behind a driver that cannot read it.
  TerminalDriver* view = nullptr;

  ~Rig() {
    if (window) {
      // Each SendInput test ends with this check, so a key that was unmapped or refused by the
      // session fails the test even if the row itself looked right.
      EXPECT_TRUE(window->Drained());
      EXPECT_EQ(window->Faults(), std::vector<std::string>{});
    }
    // The driver can be null when the host or the session did not start, since the Rig is then
    // destroyed half filled.
    if (driver) (void)driver->Close();
  }
};

Status signOnByKeys(TerminalDriver& d) {
  const struct {
    int row;
    const char* keys;
  } steps[] = {{6, "DEMO"}, {7, "DEMO5250"}, {8, "QR417K[enter]"}};
  // The cursor is placed for each field, so no step depends on where the one before left it. Only
  // the last string holds an Enter, so the form is submitted once and a single wait after the loop
  // is enough.
  for (const auto& s : steps) {
    if (Status st = d.SetCursor(s.row, 53); !st.ok()) return st;
    if (Status st = d.SendKeys(s.keys); !st.ok()) return st;
  }
  return d.WaitReady(3000);
}

Status startTN5250(Rig* rig) {
  auto d = rig->host->SignedOn();
  // SignedOn hands back a session already past the sign-on, or null, so this start needs no
  // signOnByKeys.
  if (!d) return Error("TN5250 sign-on failed");
  rig->driver = d;
  return Status::OK();
}

Status startEHLLAPI(Rig* rig) {
  // The stand-in library dials the simulator its environment names.
  std::string hp = "127.0.0.1:" + std::to_string(rig->host->port());
  // Set before the driver exists, since the library reads its host from the environment. The last
  // argument overwrites the value left by an earlier test, whose simulator had another port.
  setenv("TARVO_FAKE_PCOMM_HOST", hp.c_str(), 1);
  setenv("TARVO_FAKE_PCOMM_SESSIONS", "A", 1);
  unsetenv("TARVO_FAKE_HLLAPI_RC");
  unsetenv("TARVO_FAKE_HLLAPI_LOG");
  EHLLAPIOptions o;
  o.candidates = {TARVO_FAKE_HLLAPI};
  o.escDown = [] { return false; };
  auto d = std::make_shared<EHLLAPIDriver>(o);
  // Stored before Connect, so that a failed connection or sign-on still gets its Close from the
  // Rig's destructor.
  rig->driver = d;
  if (Status st = d->Connect("A"); !st.ok()) return st;
  return signOnByKeys(*d);
}

Status startHACLCOM(Rig* rig) {
  HACLCOMOptions o;
  o.program = TARVO_FAKE_COM_WORKER;
  o.args = {"--host", "127.0.0.1:" + std::to_string(rig->host->port())};
  // Connecting gets a longer limit than a single reply, 10 s against 5 s.
  o.connectDeadline = milliseconds(10000);
  o.replyDeadline = milliseconds(5000);
  auto d = std::make_shared<HACLCOMDriver>(o);
  rig->driver = d;
  if (Status st = d->Connect("A"); !st.ok()) return st;
  return signOnByKeys(*d);
}

Status startSendInput(Rig* rig) {
  // The clerk signed the emulator on; SendInput only types into its window.
  auto session = rig->host->SignedOn();
  if (!session) return Error("TN5250 sign-on failed");
  // The window has to be there before Connect is called, because the driver types into a session
  // window that it finds on this desktop.
  rig->window = std::make_unique<EmulatorWindow>(session);
  auto d = std::make_shared<SendInputDriver>(SendInputOptions{&rig->window->desktop()});
  rig->driver = d;
  return d->Connect("A");
}

struct DriverKind {
  const char* name;
  // False marks a driver whose rows are typed blind; the tests use it to choose which outcome and
  // messages to expect.
  bool readsScreen;
  // A plain function pointer is enough, because whatever a start creates is kept in the Rig and
  // not in the DriverKind.
  Status (*start)(Rig*);
};

// GoogleTest finds this overload by argument lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const DriverKind& k, std::ostream* os) { *os << k.name; }

const DriverKind kTN5250{"TN5250", true, startTN5250};
const DriverKind kEHLLAPI{"EHLLAPI", true, startEHLLAPI};
const DriverKind kHACLCOM{"HACLCOM", true, startHACLCOM};
const DriverKind kSendInput{"SendInput", false, startSendInput};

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
      // A fault for a meter that is not in the table above is silently ignored, so a test has to
      // name one of these four.
      if (meter == m[1]) fault = f;
    }
    // At the first entry out is only "[", one character long, so no comma is written before it.
    if (out.size() > 1) out += ",";
    out += std::string(R"({"service":")") + m[0] + R"(","meter":")" + m[1] +
           R"(","month":"current","meterType":")" + m[2] + R"(","reading":"000100")" +
           (fault.empty() ? "" : R"(,"fault":")" + fault + "\"") + "}";
  }
  // This meter is present in each list built here, already processed, so a lookup of it can be
  // declined without arming a fault. Its leading comma is valid because the table above is never
  // empty.
  out += R"(,{"service":"0100","meter":"W-0OLD","month":"current","meterType":"W15",)"
         R"("reading":"1","processed":true})";
  return out + "]";
}

using testing::row;
using testing::settings;

struct Trace {
  std::vector<std::string> lines;
  RowHooks hooks() {
    RowHooks h;
    // The callback holds a pointer to this Trace, so the Trace must outlive the hooks made from it
    // and must not be moved while they are in use.
    h.progress = [this](const std::string& l) { lines.push_back(l); };
    // Escape is fixed as not pressed, so the state of a real keyboard cannot abort a row.
    h.escDown = [] { return false; };
    return h;
  }
};

class LiveRowTest : public ::testing::TestWithParam<DriverKind> {
 protected:
  bool blind() const { return !GetParam().readsScreen; }

  // A host with these meters and a signed-on driver; null (with the test
  // failed) when either could not start.
  std::unique_ptr<Rig> start(const std::string& metersJson,
                             const hostsim::SessionOptions& session = {}) {
    auto rig = std::make_unique<Rig>();
    rig->host = SimHost::Start(metersJson, session);
    // A host that did not start is reported through error() and not by a null pointer, so it is
    // checked before any driver dials its port.
    if (!rig->host->error().empty()) {
      ADD_FAILURE() << "host: " << rig->host->error();
      return nullptr;
    }
    if (Status st = GetParam().start(rig.get()); !st.ok()) {
      // ADD_FAILURE records the failure and lets the function go on to return null; the fatal
      // ASSERT macros cannot be used in a function that returns a value.
      ADD_FAILURE() << GetParam().name << " sign-on: " << st.message();
      return nullptr;
    }
    // Behind SendInput the view is the emulator's own session; for the other kinds it is the
    // driver under test.
    rig->view = rig->window ? &rig->window->session() : rig->driver.get();
    return rig;
  }

  // The screen the operator sees, once every key typed has arrived.
  QR417KScreen screenOf(Rig& rig) {
    if (rig.window) {
      // Without this wait the screen could be read while the last keys of a blind row are still on
      // their way to the host.
      EXPECT_TRUE(rig.window->Drained());
    }
    ScreenSnapshot s;
    EXPECT_TRUE(rig.view->ReadScreen(&s).ok());
    return ParseQR417KScreen(s);
  }
};

// The drivers that read the screen back before every step.
class ReadBackRowTest : public LiveRowTest {};

TEST_P(LiveRowTest, LiveRowsCommitExactlyTheRowValue) {
  // Each layout gets its own host, so the journal starts empty and has to end with exactly the
  // three rows below.
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    hostsim::SessionOptions o;
    o.layout = layout;
    auto rig = start(meters(), o);
    ASSERT_TRUE(rig);
    Trace t;
    struct Case {
      WorkRow r;
      std::string reading;
    } cases[] = {{row("0100", "W-1001", "12345", "07"), "12345"},
                 {row("0200", "e2001", "99", "3"), "99"},  // one-digit reason: field exit after it
                 {row("0300", "G/3001", "5", ""), "5"}};   // reason left as the host filled it
    for (const Case& c : cases) {
      RowOutcome o2 =
          ExecuteQR417KRow(rig->driver.get(), c.r, settings(), RunMode::kLive, t.hooks());
      EXPECT_EQ(o2.Status, RowStatus::kUpdated) << o2.Message;
      EXPECT_FALSE(o2.InDoubt);
      // Checked after each row because the next one has to start from the lookup prompt.
      EXPECT_EQ(screenOf(*rig).State, ScreenState::kLookupReady);
    }
    std::vector<Json> j = rig->host->Journal();
    // The size is asserted, not just expected, since the lines below index three entries.
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["meter"], "W-1001");
    EXPECT_EQ(j[0]["newReading"], "12345");
    EXPECT_EQ(j[0]["reason"], "07");
    EXPECT_EQ(j[0]["meterType"], "W15");
    EXPECT_EQ(j[1]["reason"], "3");
    EXPECT_EQ(j[2]["newReading"], "5");
    // An empty reason in the journal shows that the row without one typed nothing into that field.
    EXPECT_EQ(j[2]["reason"], "");
  }
}

TEST_P(LiveRowTest, UpdatedMessageAndLog) {
  auto rig = start(meters());
  ASSERT_TRUE(rig);
  Trace t;
  RowOutcome o = ExecuteQR417KRow(rig->driver.get(), row("0100", "W-1001", "4321", "02"),
                                  settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kUpdated);
  EXPECT_EQ(rig->host->Journal().size(), 1u);
  // The journal above has already shown one commit for each driver kind; what differs for a blind
  // row is that it can say only that the keys were sent.
  if (blind()) {
    EXPECT_EQ(o.Message, "Sent via Win32 SendInput fallback (unverified)");
    EXPECT_EQ(t.lines,
              std::vector<std::string>{"BLIND SendInput: 0100 / W-1001 -> NR=4321 Rsn=\"02\""});
    return;
  }
  EXPECT_EQ(o.Message, "Verified Data updated (NR=4321, Reason=\"02\", MeterType=W15 untouched)");
  // The first two lines and the last one are compared, so three lines have to exist; lines between
  // them may vary.
  ASSERT_GE(t.lines.size(), 3u);
  EXPECT_EQ(t.lines[0], "Lookup 0100 | W-1001 | " + kMonth +
                            " (coords svc=22,17 mtr=22,37 mth=22,71 fields=3)");
  // The coordinates are part of the expected text, so a field found in another place on this
  // screen fails here even when the row commits.
  EXPECT_EQ(
      t.lines[1],
      "Verified record loaded: Service=0100 Meter=W-1001 (Orig MeterType=W15, NR coords=17,20 "
      "Rsn coords=17,54)");
  EXPECT_EQ(t.lines.back(), "CONFIRMED UPDATED: 0100 / W-1001 -> NR=4321 Rsn=\"02\"");
}

// Rows in turn on one session: a commit, a lookup the host declines, and a
// different meter loaded.
TEST_P(LiveRowTest, RowsInTurnOnOneSession) {
  const char kMeters[] =
      R"([{"service":"0100","meter":"W-1001","month":"current","meterType":"W15","reading":"000100"},)"
      R"({"service":"0100","meter":"W-1002","month":"current","meterType":"W20","reading":"000100",)"
      R"("fault":"wrong-meter"}])";
  auto rig = start(kMeters);
  ASSERT_TRUE(rig);
  struct Case {
    std::string meter, reading, reason;
    RowStatus status;
    std::string messagePrefix;
    size_t commits;
  } cases[] = {
      {"W-1001", "12345", "07", RowStatus::kUpdated,
       "Verified Data updated (NR=12345, Reason=\"07\", MeterType=W15 untouched)", 1},
      {"W-9999", "5", "01", RowStatus::kSkipped,
       "AS/400 lookup declined: Meter W-9999 not found for service 0100", 1},
      {"W-1002", "6", "01", RowStatus::kError,
       "SAFETY HALT: Loaded meter \"W-1001\" does NOT match target \"W-1002\"!", 1},
  };
  for (const auto& c : cases) {
    RowSettings cfg;
    cfg.StepDelayMs = 30;
    cfg.WaitTimeoutMs = 3000;
    RowHooks h;
    h.escDown = [] { return false; };
    RowOutcome o = ExecuteQR417KRow(rig->driver.get(), row("0100", c.meter, c.reading, c.reason),
                                    cfg, RunMode::kLive, h);
    // The count is for the session so far and not for one row: it stays at 1 because only the
    // first row may commit, for blind drivers as well.
    EXPECT_EQ(rig->host->Journal().size(), c.commits) << c.meter;
    if (blind()) {
      // Keys typed after the host's message are lost on its locked keyboard.
      EXPECT_EQ(o.Status, RowStatus::kUpdated) << c.meter;
      EXPECT_EQ(o.Message, "Sent via Win32 SendInput fallback (unverified)");
      continue;
    }
    EXPECT_EQ(o.Status, c.status) << c.meter << ": " << o.Message;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // an empty prefix accepts any message.
    EXPECT_EQ(o.Message.rfind(c.messagePrefix, 0), 0u) << o.Message;
  }
  std::vector<Json> j = rig->host->Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["meter"], "W-1001");
  EXPECT_EQ(j[0]["newReading"], "12345");
  EXPECT_EQ(j[0]["reason"], "07");
}

// Each host fault ends its row as the safety rules say, and the journal
// shows whether the host committed.
TEST_P(ReadBackRowTest, HostFaults) {
  // The waits and the stalls are chosen as pairs: a 2500 ms stall against a limit of 1000 must
  // time out, while 700 against 1500 must still succeed. Both drops around the save are in doubt,
  // although the host committed 0 rows in one and 1 in the other, because the driver's side sees
  // only a lost session.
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
      {"slow answers within the wait limit", "W-1001", "slow:300", 1500, RowStatus::kUpdated,
       "Verified Data updated", false, 1},
      {"edit mode unlocks late within the wait limit", "W-1001", "stall:edit:700", 1500,
       RowStatus::kUpdated, "Verified Data updated", false, 1},
      {"confirmation unlocks late within the wait limit", "W-1001", "stall:updated:700", 1500,
       RowStatus::kUpdated, "Verified Data updated", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> f;
    // Cases with an empty fault string arm nothing, as their meter alone makes the host decline.
    if (*c.fault) f.push_back({c.meter, c.fault});
    auto rig = start(meters(f));
    ASSERT_TRUE(rig);
    Trace t;
    std::string service = std::string(c.meter).substr(0, 1) == "E" ? "0200" : "0100";
    RowOutcome o = ExecuteQR417KRow(rig->driver.get(), row(service, c.meter, "777"),
                                    settings(c.waitMs), RunMode::kLive, t.hooks());
    EXPECT_EQ(o.Status, c.status) << o.Message;
    EXPECT_EQ(o.Message.rfind(c.messagePrefix, 0), 0u) << o.Message;
    EXPECT_EQ(o.InDoubt, c.inDoubt) << o.Message;
    // An outcome in doubt has to name the meter to look at, since only the host can tell whether
    // the row was saved.
    if (c.inDoubt) {
      EXPECT_NE(o.Message.find("check meter " + std::string(c.meter) + " on the host"),
                std::string::npos)
          << o.Message;
    }
    EXPECT_EQ(rig->host->Journal().size(), c.commits);
  }
}

TEST_P(ReadBackRowTest, MeterTypeChangedDuringEditHalts) {
  auto rig = start(meters({{"W-1001", "mtype-change:150"}}));
  ASSERT_TRUE(rig);
  // Typing the reading takes long enough for the other job's change to arrive.
  auto d = std::make_shared<HookedDriver>(rig->driver);
  d->onSendKeys = [](const std::string& keys) {
    // The hook picks out the step that types the reading and holds it for 400 ms. The fault is
    // armed with 150, so the changed type is on the screen before the check that precedes the
    // commit Enter.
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
  // Cancel has to take effect on the host as well: the outcome's text alone would not show that
  // the record was really left.
  EXPECT_EQ(screenOf(*rig).State, ScreenState::kLookupReady);
  EXPECT_TRUE(rig->host->Journal().empty());
}

TEST_P(ReadBackRowTest, LeftoverConfirmationIsClearedFirst) {
  auto rig = start(meters({{"W-1001", "sticky-updated"}}));
  ASSERT_TRUE(rig);
  TerminalDriver* d = rig->driver.get();
  Trace t;
  RowOutcome first =
      ExecuteQR417KRow(d, row("0100", "W-1001", "11"), settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(first.Status, RowStatus::kUpdated) << first.Message;
  // The precondition of the second half: the armed fault has left the confirmation standing, where
  // a normal row would be back at the lookup prompt.
  EXPECT_EQ(screenOf(*rig).State, ScreenState::kDataUpdated);
  // Emptied so that lines[0] below is the second row's first message.
  t.lines.clear();
  RowOutcome second =
      ExecuteQR417KRow(d, row("0100", "W-1002", "22"), settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(second.Status, RowStatus::kUpdated) << second.Message;
  ASSERT_FALSE(t.lines.empty());
  EXPECT_EQ(t.lines[0], "Clearing leftover 'Data updated' confirmation banner...");
  EXPECT_EQ(rig->host->Journal().size(), 2u);
}

TEST_P(ReadBackRowTest, LookupReadBackHalts) {
  auto rig = start(meters());
  ASSERT_TRUE(rig);
  auto d = std::make_shared<HookedDriver>(rig->driver);
  std::vector<std::string> sent;
  d->onSendKeys = [&sent](const std::string& k) {
    sent.push_back(k);
    return Status::OK();
  };
  // The service lands in the meter field: the service field reads back blank.
  d->onSetCursor = [](int* row, int* col) {
    // Column 17 is the service field. Column 45 lies inside the meter field, which starts at 37
    // and is 12 characters long, so the keys are accepted but land in the wrong field.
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
  // The halt has to come before the lookup: no string sent so far may contain an Enter.
  for (const std::string& k : sent) EXPECT_EQ(k.find("[enter]"), std::string::npos) << k;

  // The month lands elsewhere too: the prompt still shows the current month.
  d->onSetCursor = [](int* row, int* col) {
    // Assigning a new hook drops the earlier one, so the service is typed in its own field again
    // and only the month goes astray.
    if (*row == 22 && *col == 71) *col = 45;
  };
  // The previous month is asked for on purpose. With the current one the prompt would already show
  // the right value, and the stray typing could not be noticed.
  o = ExecuteQR417KRow(d.get(), row("0100", "W-1001", "5", "01", hostsim::PreviousMonth(kMonth)),
                       settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message.rfind("SAFETY HALT BEFORE LOOKUP: Month field read ", 0), 0u) << o.Message;
  EXPECT_TRUE(rig->host->Journal().empty());
}

// The row's own month is the one typed and compared, whatever the settings
// month; a row without one takes the settings month.
TEST_P(ReadBackRowTest, RowMonthIsTypedAndCompared) {
  std::string prev = hostsim::PreviousMonth(kMonth);
  auto rig = start(R"([{"service":"0100","meter":"W-1001","month":"previous",)"
                   R"("meterType":"W15","reading":"1"},)"
                   R"({"service":"0100","meter":"W-1002","month":"previous",)"
                   R"("meterType":"W15","reading":"1"}])");
  ASSERT_TRUE(rig);
  TerminalDriver* d = rig->driver.get();
  Trace t;
  RowSettings s = settings();
  // The settings hold the current month and the row the previous one, so a commit proves that the
  // row's month was used: both meters exist only for the previous month.
  s.Month = kMonth;
  RowOutcome o =
      ExecuteQR417KRow(d, row("0100", "W-1001", "8", "01", prev), s, RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kUpdated) << o.Message;
  // Now the row has no month and the settings supply the previous one.
  s.Month = prev;
  o = ExecuteQR417KRow(d, row("0100", "W-1002", "9", "01", ""), s, RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kUpdated) << o.Message;
  std::vector<Json> j = rig->host->Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["month"], prev);
  EXPECT_EQ(j[1]["month"], prev);
  // Both rows write to the same trace, so its first line belongs to the first row.
  EXPECT_EQ(t.lines[0].rfind("Lookup 0100 | W-1001 | " + prev + " ", 0), 0u) << t.lines[0];
}

// Values that do not fit: refused before any key when they cannot be keyed
// at all, and when the screen's field is shorter than the value; a row
// stopped on the loaded record leaves it with Cancel, or says why not.
TEST_P(ReadBackRowTest, ValuesThatDoNotFitAreNeverTyped) {
  auto rig = start(meters());
  ASSERT_TRUE(rig);
  // Clean-up between cases goes through the unwrapped driver, so its keys are not added to sent
  // and the screen changes do not touch it.
  TerminalDriver* inner = rig->driver.get();
  auto d = std::make_shared<HookedDriver>(rig->driver);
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
           // Shortens the reason field to one character in what the row reads; the host's real
           // field is unchanged. "12" then no longer fits although it is a valid code.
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
         // Replaces the line of key labels with one that names neither a cancel nor an exit key.
         // The 21 characters and 59 blanks make a full line of 80.
         s->Lines[22] = std::string("           F7=History") + std::string(59, ' ');
       },
       "Reason \"12\" does not fit the Reason field (1 characters); nothing was typed into the "
       "record. No cancel or exit key is labelled on the screen: the record was left as it is.",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that leaves its record loaded would make the next one fail on the wrong screen, so
    // the record is cancelled first.
    if (screenOf(*rig).State == ScreenState::kEditMode) {
      ASSERT_TRUE(inner->SendKeys("[pf12]").ok());
      ASSERT_TRUE(inner->WaitReady(1500).ok());
    }
    sent.clear();
    d->afterReadScreen = c.screen;
    Trace t;
    // A case refused in both modes must send nothing in either, since sent is not cleared between
    // the two runs.
    for (RunMode mode : {RunMode::kDryRun, RunMode::kLive}) {
      // The other cases depend on the live screen or are not refused in a dry run, so they run
      // live only.
      if (!c.dryRunToo && mode == RunMode::kDryRun) continue;
      RowOutcome o = ExecuteQR417KRow(d.get(), c.r, settings(), mode, t.hooks());
      EXPECT_EQ(o.Status, RowStatus::kError) << RunModeText(mode);
      EXPECT_EQ(o.Message, c.message) << RunModeText(mode);
    }
    d->afterReadScreen = nullptr;
    // The full lookup in order, with no month keys in it, so typing a month here would fail the
    // comparison.
    std::vector<std::string> lookup = {"[eraseeof]" + c.r.Service, "[eraseeof]" + c.r.Meter,
                                       "[enter]"};
    std::vector<std::string> want;
    if (c.lookedUp) want = lookup;
    // The expected F12 is derived from the message: a row that claims to have cancelled must have
    // sent the key, and one that says no key is labelled must not.
    if (c.lookedUp && c.message.find("F12=Cancel") != std::string::npos) want.push_back("[pf12]");
    EXPECT_EQ(sent, want);
  }
  EXPECT_TRUE(rig->host->Journal().empty());
}

TEST_P(ReadBackRowTest, ContinueEnterFailureAfterConfirmationStaysUpdated) {
  auto rig = start(meters());
  ASSERT_TRUE(rig);
  auto d = std::make_shared<HookedDriver>(rig->driver);
  int enters = 0;
  d->onSendKeys = [&enters](const std::string& k) {
    // Only plain Enters are counted: the first is the lookup, the second the commit and the third
    // the one that continues after the confirmation. The commit is already confirmed by then, so
    // the row has to stay Updated and only mention the error.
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
  EXPECT_EQ(rig->host->Journal().size(), 1u);
}

TEST_P(LiveRowTest, InFlightHookRunsBeforeTheCommitOnly) {
  auto rig = start(meters());
  ASSERT_TRUE(rig);
  TerminalDriver* d = rig->driver.get();
  Trace t;
  RowHooks h = t.hooks();
  int calls = 0;
  h.beforeCommit = [&calls] {
    ++calls;
    // Failing the hook shows that its error stops the row: neither the journal nor the screen may
    // show a save.
    return Error("disk full");
  };
  RowOutcome o = ExecuteQR417KRow(d, row("0100", "W-1001", "31"), settings(), RunMode::kLive, h);
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message,
            "In-flight record not written, Enter NOT pressed: disk full. Left the record with "
            "F12=Cancel.");
  // One call for one row: the hook is not tried again after it fails.
  EXPECT_EQ(calls, 1);
  // For the blind driver this shows that the F12 it sent really reached the host, which the row
  // itself could not see.
  EXPECT_EQ(screenOf(*rig).State, ScreenState::kLookupReady);
  EXPECT_TRUE(rig->host->Journal().empty());
  // Fill-pause never reaches it.
  h.beforeCommit = [&calls] {
    ++calls;
    return Status::OK();
  };
  o = ExecuteQR417KRow(d, row("0100", "W-1002", "31"), settings(), RunMode::kFillPause, h);
  EXPECT_EQ(o.Status, RowStatus::kReadyConfirm) << o.Message;
  // Still 1 from the live row above, so the filled row did not call the hook, even though this one
  // would have succeeded.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rig->host->Journal().empty());
}

TEST_P(LiveRowTest, FillPauseLeavesTheValuesAndTheNextRowStopsAtThePrompt) {
  auto rig = start(meters());
  ASSERT_TRUE(rig);
  TerminalDriver* d = rig->driver.get();
  Trace t;
  RowOutcome o = ExecuteQR417KRow(d, row("0100", "W-1001", "64", "05"), settings(),
                                  RunMode::kFillPause, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kReadyConfirm);
  EXPECT_EQ(o.Message,
            blind() ? "Blind SendInput filled NR + Reason and paused before Enter"
                    : "Filled NR=64 Reason=\"05\" (MeterType=W15 intact). Paused BEFORE Enter — "
                      "check PCOMM screen and press Enter manually if happy!");
  QR417KScreen s = screenOf(*rig);
  // The record has to be still open with the typed reading in it, ready for the operator's own
  // Enter.
  EXPECT_EQ(s.State, ScreenState::kEditMode);
  EXPECT_TRUE(NewReadingMatches(s.DisplayedNewRead, "64")) << s.DisplayedNewRead;
  EXPECT_TRUE(rig->host->Journal().empty());
  if (blind()) return;  // it cannot see which screen the next row starts on
  // A second row with another meter must refuse to start, or its lookup keys would be typed into
  // the record that is waiting.
  o = ExecuteQR417KRow(d, row("0100", "W-1002", "1"), settings(), RunMode::kLive, t.hooks());
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message,
            "Expected Lookup Prompt (Row 22 Service/Meter/Month), found state=EDIT_MODE "
            "(status=\"\"). Return to QR417K lookup prompt first.");
  EXPECT_TRUE(rig->host->Journal().empty());
}

TEST_P(ReadBackRowTest, AbortPoints) {
  struct Case {
    int stopAtCall;  // the stop query answers true from this call on
    const char* message;
  } cases[] = {{1, "Aborted by operator (ESC/Stop)"},
               {2, "Aborted before lookup"},
               {3, "Aborted before editing fields. Left the record with F12=Cancel."},
               {4, "Aborted right before commit Enter. Left the record with F12=Cancel."}};
  // One rig serves all the cases, because each abort has to end at the lookup prompt, which the
  // end of the loop checks.
  auto rig = start(meters());
  ASSERT_TRUE(rig);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Trace t;
    RowHooks h = t.hooks();
    int calls = 0;
    // The counter starts at zero for each case and the answer stays true once reached, so
    // stopAtCall 3 lets two queries pass and stops at the third, after the record was loaded.
    h.stopRequested = [&] { return ++calls >= c.stopAtCall; };
    RowOutcome o = ExecuteQR417KRow(rig->driver.get(), row("0100", "W-1001", "9"), settings(),
                                    RunMode::kLive, h);
    EXPECT_EQ(o.Status, RowStatus::kSkipped);
    EXPECT_EQ(o.Message, c.message);
    EXPECT_EQ(screenOf(*rig).State, ScreenState::kLookupReady);
  }
  EXPECT_TRUE(rig->host->Journal().empty());
}

TEST_P(ReadBackRowTest, DryRunAndWrongScreen) {
  auto rig = start(meters());
  ASSERT_TRUE(rig);
  TerminalDriver* d = rig->driver.get();
  RowHooks h;
  h.escDown = [] { return false; };
  RowOutcome o =
      ExecuteQR417KRow(d, row("0100", "W-1001", "5", "02"), settings(), RunMode::kDryRun, h);
  EXPECT_EQ(o.Status, RowStatus::kVerified);
  // The screen state in the message shows that the dry run did read the session, although it typed
  // no row.
  EXPECT_EQ(o.Message, "DRY RUN OK [screen=LOOKUP_READY]: 0100 / W-1001 -> NR=5 Rsn=\"02\"");
  ASSERT_TRUE(d->SendKeys("[pf3]").ok());  // to the main menu
  ASSERT_TRUE(d->WaitReady(1500).ok());
  // The row is valid and run live, so only the wrong screen can be the reason for the error.
  o = ExecuteQR417KRow(d, row("0100", "W-1001", "5"), settings(), RunMode::kLive, h);
  EXPECT_EQ(o.Status, RowStatus::kError);
  EXPECT_EQ(o.Message,
            "Session is NOT on QR417K (Correct Unprocessed Readings). Open QR417K first.");
}

// GoogleTest allows only letters, digits and underscores in these suffixes, so a DriverKind's name
// must keep to them.
std::string driverName(const ::testing::TestParamInfo<DriverKind>& i) { return i.param.name; }

// Tests on this fixture have to hold for blind entry too, so they either check what the host shows
// or branch on blind().
INSTANTIATE_TEST_SUITE_P(Drivers, LiveRowTest,
                         ::testing::Values(kTN5250, kEHLLAPI, kHACLCOM, kSendInput), driverName);
// The derived fixture is registered on its own, without SendInput, whose rows cannot notice the
// faults these tests arm.
INSTANTIATE_TEST_SUITE_P(Drivers, ReadBackRowTest, ::testing::Values(kTN5250, kEHLLAPI, kHACLCOM),
                         driverName);

// Blind entry of a whole row on the recording desktop alone: which keys reach
// the session window, and when, on the test's clock.
TEST(SendInputTest, BlindRowTimeline) {
  // The times follow from the driver's own pauses and the row's. In the first case the keys are 18
  // ms apart from 40 to 148, then 25 ms pass after the Enter and 500 for 2 x 250, which gives 673.
  // After the reason, whose last key is a character, it is 1064 + 18 + 250 = 1332. With a delay of
  // 400 the second step comes at 148 + 25 + 800 = 973.
  struct Case {
    int stepDelay;
    RunMode mode;
    RowStatus status;
    std::vector<std::string> want;
  } cases[] = {
      {180,
       RunMode::kLive,
       RowStatus::kUpdated,
       {"0 show 9",    "0 front",    "40 char 0",   "58 char 1",   "76 char 0",
        "94 char 0",   "112 char W", "130 char 1",  "148 key 0D",   // lookup, then 2 x 250
        "673 show 9",  "673 front",  "713 char 5",  "731 key 6B",   // reading, then 250
        "1006 show 9", "1006 front", "1046 char 0", "1064 char 1",  // reason, then 250
        "1332 show 9", "1332 front", "1372 key 0D",                 // commit, then 500
        "1897 show 9", "1897 front", "1937 key 0D"}},               // continue
      {400,
       RunMode::kLive,
       RowStatus::kUpdated,
       {"0 show 9",    "0 front",     "40 char 0",   "58 char 1",   "76 char 0",   "94 char 0",
        "112 char W",  "130 char 1",  "148 key 0D",  "973 show 9",  "973 front",   "1013 char 5",
        "1031 key 6B", "1456 show 9", "1456 front",  "1496 char 0", "1514 char 1", "1932 show 9",
        "1932 front",  "1972 key 0D", "2797 show 9", "2797 front",  "2837 key 0D"}},
      {180,
       RunMode::kFillPause,
       RowStatus::kReadyConfirm,
       {"0 show 9", "0 front", "40 char 0", "58 char 1", "76 char 0", "94 char 0", "112 char W",
        "130 char 1", "148 key 0D", "673 show 9", "673 front", "713 char 5", "731 key 6B",
        "1006 show 9", "1006 front", "1046 char 0", "1064 char 1"}},
  };
  for (const auto& c : cases) {
    // The desktop, the driver and the row hooks share this clock; with separate ones the pauses of
    // the row would not show in the times of the keys.
    hostsim::testing::FakeClock clock;
    platform::RecordingDesktop desk(&clock);
    // A second window, opened first, so the driver has to pick the session window by more than its
    // position.
    desk.AddWindow("Notes");
    auto w = desk.AddWindow("Session A - [24 x 80]");
    SendInputDriver d(SendInputOptions{&desk, &clock});
    ASSERT_TRUE(d.Connect("A").ok());
    WorkRow r;
    r.ID = "R0001";
    r.Service = "0100";
    r.Meter = "W1";
    r.NewReading = "5";
    r.Reason = "01";
    RowSettings cfg;
    cfg.StepDelayMs = c.stepDelay;
    RowHooks h;
    h.clock = &clock;
    // Escape is read from the recording desktop, where nothing presses it, so the row always runs
    // to its end.
    h.escDown = [&desk] {
      return (desk.KeyState(platform::kVkEscape) & platform::kKeyHeldBit) != 0;
    };
    RowOutcome o = ExecuteQR417KRow(&d, r, cfg, c.mode, h);
    EXPECT_EQ(o.Status, c.status) << c.stepDelay << " " << RunModeText(c.mode) << ": " << o.Message;
    EXPECT_EQ(platform::testing::KeyTimeline(desk, w), c.want)
        << c.stepDelay << " " << RunModeText(c.mode);
  }
}

}  // namespace
}  // namespace tarvo
