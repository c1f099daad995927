// The test-support library's process helpers, with /bin/sh and this build's
// simulator as the children.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/process_under_test.h"
#include "testing/support_programs.h"
#include "testing/temp_folder.h"

namespace tarvo::testing {
namespace {

TEST(ProcessUnderTestTest, ExitStatusesAndOutput) {
  TempFolder dir("process-test");
  struct Case {
    const char* script;
    int status;
    const char* output;  // of standard output and error in one file
  };
  const Case cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 3, ""},
      {"kill -TERM $$", 128 + 15, ""},
      {"echo out; echo err >&2", 0, "out\nerr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessLaunch launch;
    launch.argv = {"/bin/sh", "-c", c.script};
    launch.stdoutPath = launch.stderrPath = dir.Join("out");
    ProcessUnderTest p;
    ASSERT_TRUE(p.Start(launch).ok());
    EXPECT_EQ(p.WaitExit(10000), c.status);
    EXPECT_EQ(p.pid(), -1);
    EXPECT_EQ(ReadTextOrEmpty(dir.Join("out")), c.output);
  }
}

TEST(ProcessUnderTestTest, AProgramThatIsNotThereIsAStartError) {
  ProcessLaunch launch;
  launch.argv = {"/nonexistent/tarvo"};
  ProcessUnderTest p;
  Status st = p.Start(launch);
  EXPECT_EQ(st.message(), "start /nonexistent/tarvo: No such file or directory");
  EXPECT_TRUE(p.Exited());
}

// The number shows once the line is there; a child that ends without it
// ends the wait (a wait that missed the end would outlast the test's time).
TEST(ProcessUnderTestTest, WaitForNumberInReadsTheLineOrSeesTheEnd) {
  TempFolder dir("wait-test");
  const std::regex re("port (\\d+)");
  struct Case {
    const char* script;
    int want;
  };
  const Case cases[] = {
      {"echo starting; echo port 4711; sleep 5", 4711},
      {"echo no number here", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessLaunch launch;
    launch.argv = {"/bin/sh", "-c", c.script};
    launch.stdoutPath = dir.Join("out");
    ProcessUnderTest p;
    ASSERT_TRUE(p.Start(launch).ok());
    EXPECT_EQ(WaitForNumberIn(dir.Join("out"), re, 24 * 3600 * 1000, &p), c.want);
  }
}

// A support program's output files and a temporary folder of the same
// process share no path, whatever their labels.
TEST(SimProcessTest, StartsBesideATemporaryFolderOfItsName) {
  TempFolder folder("hostsim");
  HostSim sim;
  EXPECT_GT(sim.port(), 0) << sim.Output();
}

}  // namespace
}  // namespace tarvo::testing
