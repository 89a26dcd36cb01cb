/*
 * Tests PosixLauncher in two ways. First it runs /bin/sh scripts that exit with a code, kill
 * themselves, or check that their output streams are the null device. Then it names programs that
 * cannot be started and checks the error text.
 */
#include "platform/posix/posix_launcher.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(PosixLauncher, RunsAChildToItsEndAndReportsHowItEnded) {
  struct Case {
    const char* script;
    bool toNullDevice;
    int exitStatus;
  };
  // Each case gives a script for sh -c, whether output goes to the null device, and the exit
  // status expected.
  const Case cases[] = {
      {"exit 3", false, 3},
      {"kill -TERM $$", false, 128 + 15},
      // Both output streams to the null device.
      {"[ /dev/stdout -ef /dev/null ] && [ /dev/stderr -ef /dev/null ]", true, 0},
  };
  PosixLauncher launcher;
  for (const auto& c : cases) {
    // argv becomes "sh", "-c" and the script, so the shell runs the script text itself.
    auto r = launcher.run("/bin/sh", {"-c", c.script}, c.toNullDevice);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.script;
    EXPECT_EQ(r.error, "") << c.script;
  }
}

// The program named, then the system's reason.
TEST(PosixLauncher, SaysWhichProgramCouldNotBeStartedAndWhy) {
  const struct {
    const char* program;
    const char* error;
  } cases[] = {
      {"/nonexistent/orvane-tool", "/nonexistent/orvane-tool: No such file or directory"},
      {"/dev/null", "/dev/null: Permission denied"},
      {"/", "/: Permission denied"},
  };
  PosixLauncher launcher;
  for (const auto& c : cases) {
    // The last two paths exist but cannot be executed, so the spawn fails rather than the child.
    auto r = launcher.run(c.program, {}, false);
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
}  // namespace orvane::platform
