// The delayed call: run once, cancelled by Close before it begins, joined.
#include "base/delayed_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tarvo {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Exercises DelayedCall on real threads and the real clock, with promises marking when the call
// has begun or run, and Close as the point after which the counts are final.
TEST(DelayedCallTest, RunsOnceAtTheEarliestAskUnlessClosedFirst) {
  struct Case {
    const char* name;
    // Made in order: after an hour, a zero ask replaces the due time and wakes the thread; the
    // reverse order leaves the earlier time standing.
    std::vector<milliseconds> asks;
    bool runs;
  } cases[] = {
      {"never asked", {}, false},
      {"asked for later than Close", {hours(1)}, false},
      {"asked at once", {milliseconds(0)}, true},
      {"an earlier ask wins", {hours(1), milliseconds(0)}, true},
      {"a later ask does not delay", {milliseconds(0), hours(1)}, true},
      {"asked many times", {milliseconds(0), milliseconds(0), milliseconds(1)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::promise<void> ran;
    DelayedCall call([&] {
      // A second set_value would throw, so a repeated run shows up in the count instead.
      if (calls.fetch_add(1) == 0) ran.set_value();
    });
    for (milliseconds a : c.asks) call.RunAfter(a);
    // Close cancels a call that has not begun, so closing without this wait could leave the count
    // at 0.
    if (c.runs) ran.get_future().wait();
    call.Close();
    EXPECT_EQ(calls.load(), c.runs ? 1 : 0);
    EXPECT_EQ(call.Began(), c.runs);
    call.RunAfter(milliseconds(0));  // after Close: nothing
    EXPECT_EQ(calls.load(), c.runs ? 1 : 0);
  }
}

TEST(DelayedCallTest, CloseWaitsForACallInProgress) {
  std::promise<void> began, open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> finished{false};
  DelayedCall call([&] {
    began.set_value();
    opened.wait();
    finished.store(true);
  });
  call.RunAfter(milliseconds(0));
  began.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    call.Close();
    closed.store(true);
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(closed.load());
  // Lets the call finish, which is what the join inside Close is waiting for.
  open.set_value();
  closer.join();
  EXPECT_TRUE(finished.load());
}

TEST(DelayedCallTest, AskFromTheCallItselfChangesNothing) {
  std::atomic<int> calls{0};
  std::promise<void> ran;
  DelayedCall* self = nullptr;
  DelayedCall call([&] {
    // By now began_ is set and mu_ released, so this returns without deadlock or a second run.
    self->RunAfter(milliseconds(0));
    calls.fetch_add(1);
    ran.set_value();
  });
  // Set before RunAfter starts the thread that reads it.
  self = &call;
  call.RunAfter(milliseconds(0));
  ran.get_future().wait();
  call.Close();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tarvo
