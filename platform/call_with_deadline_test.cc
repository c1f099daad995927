// Calls with a deadline on helper threads that are joined, not left behind.
#include "platform/call_with_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tarvo::platform {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A gate a helper waits at until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(CallWithDeadlineTest, ValueInTimeAndNoRunPastDeadline) {
  HelperThreads helpers;
  EXPECT_EQ(CallWithDeadline<int>([] { return 7; }, SteadyClock::now() + std::chrono::seconds(10),
                                  helpers),
            7);
  // A deadline already past: even a call that returns at once is not run.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(CallWithDeadline<int>(
                   [ran] {
                     ran->store(true);
                     return 1;
                   },
                   SteadyClock::now() - milliseconds(1), helpers)
                   .has_value());
  EXPECT_EQ(helpers.Threads(), 0u);  // the first call's thread is joined
  EXPECT_FALSE(ran->load());
}

TEST(CallWithDeadlineTest, HungCallIsGivenUpAtTheDeadlineAndJoinedWhenItEnds) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(1);  // owned by the call, destroyed on its thread
  std::weak_ptr<int> heldSeen = held;
  auto helpers = std::make_unique<HelperThreads>();
  std::optional<std::string> r = CallWithDeadline<std::string>(
      [opened = gate->opened, finished, held = std::move(held)] {
        opened.wait();
        finished->store(true);
        return std::string("late");
      },
      SteadyClock::now() + milliseconds(30), *helpers);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(helpers->Running(), 1u);  // the call runs on after its deadline

  // Destroying the owner waits for the call: not done while the gate is shut.
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    helpers.reset();
    destroyed.store(true);
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  gate->open.set_value();
  destroyer.join();
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(heldSeen.expired());
}

TEST(CallWithDeadlineTest, GivenUpThreadIsJoinedByTheFirstStartAfterItEnds) {
  HelperThreads helpers;
  auto gate = std::make_shared<Gate>();
  EXPECT_FALSE(CallWithDeadline<int>(
                   [opened = gate->opened] {
                     opened.wait();
                     return 0;
                   },
                   SteadyClock::now() + milliseconds(10), helpers)
                   .has_value());
  // Calls in time come and go beside the hung one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CallWithDeadline<int>([i] { return i; },
                                    SteadyClock::now() + std::chrono::seconds(10), helpers),
              i);
    EXPECT_EQ(helpers.Running(), 1u);
    EXPECT_EQ(helpers.Threads(), 1u);
  }
  gate->open.set_value();
  for (int i = 0; i < 1000 && helpers.Running() > 0; ++i) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(helpers.Running(), 0u);
  EXPECT_EQ(helpers.Threads(), 1u);  // ended, not yet joined
  EXPECT_EQ(CallWithDeadline<int>([] { return 1; }, SteadyClock::now() + std::chrono::seconds(10),
                                  helpers),
            1);
  EXPECT_EQ(helpers.Threads(), 0u);
}

}  // namespace
}  // namespace tarvo::platform
