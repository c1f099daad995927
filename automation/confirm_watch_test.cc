// The watch over a filled row: which sequences of screens and keys count as
// the operator's Enter saving the held values.
#include "automation/confirm_watch.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Plays sequences of keys and screens into a ConfirmWatch armed with one held record and checks
// the verdict of the last screen. The helpers build parsed screens directly, so no terminal or
// parser takes part. The edit screen carries the held service, month and reason, which leaves the
// meter and the reading as the parts a case can vary. After a verdict the watch must be empty and
// stay silent.
InFlightRecord held() {
  InFlightRecord r;
  r.ID = "1-1";
  r.Kind = kHoldAwaitingEnter;
  r.Service = "0100";
  r.Meter = "W-1001";
  r.Month = "202701";
  r.NewReading = "4567";
  r.Reason = "5";
  return r;
}

QR417KScreen edit(const std::string& meter, const std::string& reading) {
  QR417KScreen s;
  s.State = ScreenState::kEditMode;
  s.IsQR417K = true;
  s.IsEditMode = true;
  s.DisplayedService = "0100";
  s.DisplayedMeter = meter;
  s.DisplayedMonth = "202701";
  // The reading is padded with blanks on the left, so a match has to ignore them: "     4567" must
  // count as the held 4567.
  s.DisplayedNewRead = "     " + reading;
  s.DisplayedReason = "5";
  return s;
}

QR417KScreen updated(const std::string& meter) {
  // The reading is left blank on the confirmation screen, so a confirmed verdict cannot come from
  // reading the value there; it rests on the earlier screens and keys.
  QR417KScreen s = edit(meter, "");
  s.State = ScreenState::kDataUpdated;
  s.IsEditMode = false;
  s.HasDataUpdated = true;
  return s;
}

QR417KScreen lookup() {
  QR417KScreen s;
  s.State = ScreenState::kLookupReady;
  s.IsQR417K = true;
  s.IsLookupReady = true;
  return s;
}

QR417KScreen signOn() {
  QR417KScreen s;
  s.State = ScreenState::kSignOn;
  s.IsSignOn = true;
  return s;
}

// One step: keys sent, or a screen read (locked: the keyboard was locked).
struct Step {
  std::string keys;
  // Empty for a step that only sends keys. If a step had both, the keys would be reported first.
  std::optional<QR417KScreen> screen;
  bool locked = false;
};

TEST(ConfirmWatchTest, Table) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // No value means that the watch must still be running after the last step.
    std::optional<ConfirmEvent::Kind> want;  // the verdict of the last step
    std::string why;
  } cases[] = {
      {"Enter right after the filled record",
       {{"[enter]", {}}, {"", updated("W-1001")}},
       ConfirmEvent::Kind::kConfirmed,
       ""},
      {"Reset and Enter after a refresh of the filled record",
       {{"", edit("W-1001", "4567")}, {"[reset][enter]", {}}, {"", updated("W-1001")}},
       ConfirmEvent::Kind::kConfirmed,
       ""},
      {"an interim screen with the keyboard locked decides nothing",
       {{"[enter]", {}}, {"", signOn(), true}, {"", updated("W-1001")}},
       ConfirmEvent::Kind::kConfirmed,
       ""},
      {"a value typed with the Enter",
       {{"9999[enter]", {}}, {"", updated("W-1001")}},
       ConfirmEvent::Kind::kLeft,
       "the host saved after other keys or another screen"},
      {"the reading changed on the screen before the Enter",
       {{"", edit("W-1001", "9999")}, {"[enter]", {}}, {"", updated("W-1001")}},
       ConfirmEvent::Kind::kLeft,
       "the host saved after other keys or another screen"},
      {"changed back to the held value counts again",
       {{"", edit("W-1001", "9999")},
        {"", edit("W-1001", "4567")},
        {"[enter]", {}},
        {"", updated("W-1001")}},
       ConfirmEvent::Kind::kConfirmed,
       ""},
      {"Data updated of another meter",
       {{"[enter]", {}}, {"", updated("W-2002")}},
       ConfirmEvent::Kind::kLeft,
       "the host saved after other keys or another screen"},
      {"F12 back to the lookup prompt",
       {{"[pf12]", {}}, {"", lookup()}},
       ConfirmEvent::Kind::kLeft,
       "the record was left without a save"},
      {"another meter looked up",
       {{"", edit("W-2002", "11")}},
       ConfirmEvent::Kind::kLeft,
       "another meter was looked up"},
      {"the session lost",
       {{"", signOn()}},
       ConfirmEvent::Kind::kLeft,
       "the session left the readings screen (SIGN_ON)"},
      {"the filled record read again: still watching", {{"", edit("W-1001", "4567")}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmWatch w;
    // Arm alone counts as having seen the held values, so a case may begin with the Enter and
    // needs no edit screen first.
    w.Arm(held());
    std::optional<ConfirmEvent> last;
    for (const Step& s : c.steps) {
      if (!s.keys.empty()) w.OnKeys(s.keys);
      // Each screen overwrites the result, so a verdict given too early is lost here and the last
      // step then returns nothing. The interim sign-on case relies on this: had the locked screen
      // ended the watch, the confirmation after it would yield no event and the has_value check
      // would fail.
      if (s.screen) last = w.OnScreen(*s.screen, s.locked);
    }
    ASSERT_EQ(last.has_value(), c.want.has_value());
    if (!last) {
      EXPECT_TRUE(w.Watched().has_value());
      // The remaining checks read the event, which does not exist while the watch is still
      // running.
      continue;
    }
    EXPECT_EQ(last->kind, *c.want);
    EXPECT_EQ(last->why, c.why);
    EXPECT_EQ(last->record.ID, "1-1");
    EXPECT_FALSE(w.Watched().has_value());  // one verdict per watch
    // Nothing is held any more, so even a matching confirmation must give no event.
    EXPECT_FALSE(w.OnScreen(updated("W-1001"), false).has_value());
  }
}

}  // namespace
}  // namespace tarvo
