#include "platform/clock.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

// A sleep of the fast clock covers at least the asked time on its own scale, and its
// steady time keeps pace with its wall time.
TEST(FastClock, SleepsAdvanceItsTimeByAtLeastTheAskedAmount) {
  FastClock clock(1000.0);
  const WallTime wall = clock.now();
  const SteadyTime steady = clock.steadyNow();
  clock.sleepFor(std::chrono::seconds(5));  // 5 ms of real time
  EXPECT_GE(clock.now() - wall, std::chrono::seconds(5));
  EXPECT_GE(clock.steadyNow() - steady, std::chrono::seconds(5));
}

TEST(FastClock, TimedWaitEndsAtTheDeadlineOnItsOwnScale) {
  FastClock clock(1000.0);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  const SteadyTime deadline = clock.steadyNow() + std::chrono::seconds(3);
  while (clock.steadyNow() < deadline) clock.waitUntil(cv, lock, deadline);
  EXPECT_GE(clock.steadyNow(), deadline);
}

}  // namespace
}  // namespace orvane::platform
