#include "core/utility_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "step_clock.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(UtilityWorkers, ADelayedItemRunsOnceItsDelayHasPassedOnTheClock) {
  platform::SimulatedClock clock;  // a wait moves it to its deadline at once
  const platform::SteadyTime start = clock.steadyNow();
  UtilityWorkers workers(clock);
  std::promise<platform::Duration> ranAfter;
  workers.runAfter(5s, [&] { ranAfter.set_value(clock.steadyNow() - start); });
  auto ran = ranAfter.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.get(), 5s);
}

TEST(UtilityWorkers, StopDropsPendingItemsEndsEveryWaitAndJoinsEveryThread) {
  testing::StepClock clock;
  std::atomic<bool> delayedRan = false, loopEnded = false;
  std::atomic<int> loops = 0;
  UtilityWorkers workers(clock);
  workers.runAfter(1h, [&] { delayedRan = true; });
  workers.run([&] {
    while (workers.sleepFor(1s)) ++loops;
    loopEnded = true;
  });
  clock.settle(2);
  clock.advance(1s);
  clock.settle(2);  // the loop's second wait, and the delayed item's
  EXPECT_EQ(loops, 1);

  workers.stop();
  EXPECT_TRUE(loopEnded);
  EXPECT_FALSE(delayedRan);
  EXPECT_TRUE(workers.stopping());
  // Once stopped, the set takes no more work and waits no more.
  workers.run([&] { delayedRan = true; });
  EXPECT_FALSE(workers.sleepFor(1h));
  workers.stop();  // joins whatever it would have started
  EXPECT_FALSE(delayedRan);
}

TEST(UtilityWorkers, AWorkerMayStopItsOwnSet) {
  testing::StepClock clock;
  std::atomic<bool> loopEnded = false;
  std::promise<void> stopped;
  UtilityWorkers workers(clock);
  workers.run([&] {
    while (workers.sleepFor(1s)) {
    }
    loopEnded = true;
  });
  clock.settle(1);
  workers.run([&] {
    workers.stop();  // joins the loop, not the worker it runs on
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(loopEnded);
}

}  // namespace
}  // namespace orvane
