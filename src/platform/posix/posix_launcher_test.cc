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
  const Case cases[] = {
      {"exit 3", false, 3},
      {"kill -TERM $$", false, 128 + 15},
      // Both output streams to the null device.
      {"[ /dev/stdout -ef /dev/null ] && [ /dev/stderr -ef /dev/null ]", true, 0},
  };
  PosixLauncher launcher;
  for (const auto& c : cases) {
    auto r = launcher.run("/bin/sh", {"-c", c.script}, c.toNullDevice);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.script;
    EXPECT_EQ(r.error, "") << c.script;
  }
}

TEST(PosixLauncher, SaysWhyAProgramCouldNotBeStarted) {
  PosixLauncher launcher;
  auto r = launcher.run("/nonexistent/orvane-tool", {}, false);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "No such file or directory");
}

}  // namespace
}  // namespace orvane::platform
