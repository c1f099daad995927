#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvo::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::unique_ptr<ChildProcess> sh(const std::string& script, ChildOptions o = {}) {
  auto r = ChildProcess::Start("/bin/sh", {"-c", script}, o);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(ChildProcessTest, LinesEchoedBackWithoutLineEnds) {
  auto c = sh("while read l; do printf '%s\\r\\n' \"$l\"; done");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("one\ntwo\n").ok());
  std::string line;
  auto deadline = steady_clock::now() + milliseconds(5000);
  ASSERT_EQ(c->ReadLine(&line, deadline, nullptr, nullptr), LineStatus::kLine);
  EXPECT_EQ(line, "one");
  ASSERT_EQ(c->ReadLine(&line, deadline, nullptr, nullptr), LineStatus::kLine);
  EXPECT_EQ(line, "two");
  c->CloseInput();
  EXPECT_EQ(c->ReadLine(&line, deadline, nullptr, nullptr), LineStatus::kEnd);
  EXPECT_EQ(line, "two");
}

TEST(ChildProcessTest, OutcomesOtherThanALine) {
  struct Case {
    std::string name, script;
    size_t maxLine;
    bool cancel;
    bool afterExit;  // the whole output waits in the pipe before the first read
    LineStatus want;
  } cases[] = {
      {"silent child times out", "sleep 5", 1024, false, false, LineStatus::kTimedOut},
      {"cancel wins over a silent child", "sleep 5", 1024, true, false, LineStatus::kCancelled},
      {"exit without a line ends the stream", "printf partial", 1024, false, false,
       LineStatus::kEnd},
      {"a line past the limit", "head -c 3000 /dev/zero | tr '\\0' x; echo", 1024, false, false,
       LineStatus::kTooLong},
      {"a line past the limit read with its line end", "printf '%03000d\\n' 0", 1024, false, true,
       LineStatus::kTooLong},
  };
  for (const auto& c : cases) {
    ChildOptions o;
    o.maxLine = c.maxLine;
    o.initialBuffer = 64;
    auto child = sh(c.script, o);
    ASSERT_TRUE(child) << c.name;
    if (c.afterExit) {
      ASSERT_TRUE(child->WaitExit(steady_clock::now() + milliseconds(10000))) << c.name;
    }
    std::string line = "untouched";
    std::atomic<bool> cancelled{false};
    std::thread t;
    if (c.cancel) {
      t = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(50));
        cancelled = true;
      });
    }
    // Short only where the time-out is the outcome; the others end sooner on
    // their own, however slow the machine.
    auto deadline =
        steady_clock::now() + milliseconds(c.want == LineStatus::kTimedOut ? 300 : 10000);
    Status err;
    EXPECT_EQ(child->ReadLine(
                  &line, deadline, [&] { return cancelled.load(); }, &err),
              c.want)
        << c.name;
    EXPECT_EQ(line, "untouched") << c.name;
    if (t.joinable()) t.join();
  }
}

TEST(ChildProcessTest, WriteToAChildThatHasGoneFails) {
  auto c = sh("exit 0");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitExit(steady_clock::now() + milliseconds(5000)));
  // The first write may still fit the pipe buffer of a closing pipe; keep
  // writing until the broken pipe shows.
  Status st;
  for (int i = 0; i < 100 && st.ok(); ++i) st = c->Write(std::string(65536, 'x'));
  EXPECT_EQ(st.message(), "write to child: Broken pipe");
}

TEST(ChildProcessTest, StartOfAMissingProgramGivesTheSystemText) {
  bool pipeFailed = true;
  auto r = ChildProcess::Start("/nonexistent/worker", {}, {}, &pipeFailed);
  EXPECT_EQ(r.message(), "No such file or directory");
  EXPECT_FALSE(pipeFailed);
}

TEST(ChildProcessTest, KillEndsAHungChild) {
  auto c = sh("sleep 30");
  ASSERT_TRUE(c);
  c->Kill();
  EXPECT_TRUE(c->WaitExit(steady_clock::now()));
  EXPECT_EQ(c->Write("x\n").message(), "write to child: input closed");
}

}  // namespace
}  // namespace tarvo::platform
