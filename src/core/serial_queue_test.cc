// The monitor's serial queue and repeating timer, on a simulated clock: the timer fires
// back to back in simulated time, so schedules can be checked exactly.
#include "core/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using platform::SteadyTime;

// The clock's epoch. Every expected time below is an offset from it.
const SteadyTime t0{};

TEST(SerialQueueSchedule, NextFireKeepsThePhaseAndMergesMissedFires) {
  // Each case uses start 1s and interval 100ms. now and at are offsets from that start, and index
  // is the fire expected next after fire ran.
  struct Case {
    const char* name;
    std::int64_t ran;
    Duration now;
    std::int64_t index;
    Duration at;
  } cases[] = {
      {"quick tick: the next slot", 0, 30ms, 1, 100ms},
      {"ended exactly on the next slot: at once", 0, 100ms, 1, 100ms},
      {"late tick: the missed slots merge into one, at once", 1, 450ms, 4, 400ms},
      {"after the merged fire: back on the grid", 4, 450ms, 5, 500ms},
      {"clock before the start", 0, -5ms, 1, 100ms},
  };
  for (const auto& c : cases) {
    auto next = nextFire(t0 + 1s, 100ms, c.ran, t0 + 1s + c.now);
    EXPECT_EQ(next.index, c.index) << c.name;
    EXPECT_EQ(next.at, t0 + 1s + c.at) << c.name;
  }
  // nextFire asks for fire 6, and 6 exceeds max / (max/3) = 3, so fireTime saturates to max().
  const Duration huge = Duration::max() / 3;
  EXPECT_EQ(nextFire(t0, huge, 5, t0 + 1s).at, SteadyTime::max());
}

TEST(SerialQueueSchedule, TimerIntervalIsAPositiveFiniteDuration) {
  EXPECT_EQ(timerInterval(0.1), Duration(100ms));
  // 1e-12 s is far below one tick and is raised to 1.
  EXPECT_EQ(timerInterval(1e-12), Duration(1));
  // 1e300 is capped at a century, which still exceeds the 50 years checked.
  EXPECT_GT(timerInterval(1e300).value(), Duration(24h * 365 * 50));
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(timerInterval(bad)) << bad;
}

TEST(SerialQueue, RunsWorkInOrderAndSyncFromTheQueueRunsInline) {
  platform::SimulatedClock clock;
  SerialQueue queue("test", clock);
  std::vector<int> order;
  // i is captured by value, so each closure records its own index. order is touched only on the
  // worker until sync returns.
  for (int i = 0; i < 5; ++i) queue.async([&, i] { order.push_back(i); });
  bool insideIsCurrent = false;
  // The outer sync is queued after the five closures, so it runs only after all of them.
  queue.sync([&] {
    queue.sync([&] { order.push_back(5); });  // would never end if it waited
    insideIsCurrent = queue.isCurrent();
  });
  EXPECT_EQ(order, (std::vector{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(insideIsCurrent);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, DestructionRunsTheQueuedWork) {
  platform::SimulatedClock clock;
  std::atomic<int> ran = 0;
  {
    SerialQueue queue("test", clock);
    // The destructor's shutdown drains these three closures before joining, so ran is 3 once the
    // block ends.
    for (int i = 0; i < 3; ++i) queue.async([&] { ++ran; });
  }
  EXPECT_EQ(ran, 3);
}

// Fires recorded in simulated time; the fire with index `slowAt` takes `slowFor`.
struct FireLog {
  // The handler advances this simulated clock itself, so a slow fire costs no real time.
  platform::SimulatedClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Duration> fires;

  std::function<void()> handler(int slowAt = -1, Duration slowFor = {}) {
    return [this, slowAt, slowFor] {
      std::lock_guard lock(mu);
      fires.push_back(clock.steadyNow() - SteadyTime{});
      // fires.size() - 1 is the index of the fire just logged. With slowAt 1, the second fire
      // moves the clock on by slowFor.
      if (int(fires.size()) - 1 == slowAt) clock.advance(slowFor);
      cv.notify_all();
    };
  }
  void waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fires.size() >= n; });
  }
};

TEST(SerialQueueTimer, FiresAtOnceThenEveryIntervalMergingFiresMissedDuringASlowTick) {
  FireLog log;
  SerialQueue queue("test", log.clock);
  // Fire 1 at 100ms takes 350ms and so ends at 450ms.
  auto timer = queue.startRepeating(100ms, log.handler(/*slowAt=*/1, /*slowFor=*/350ms));
  log.waitFor(6);
  // Releasing the handle stops further fires. The empty sync then waits out any fire still
  // running, so the log no longer changes. Only the first six fires are compared, because more may
  // have run before the reset.
  timer.reset();
  queue.sync([] {});
  std::lock_guard lock(log.mu);
  // 200, 300 and 400 fell due during the fire at 100 (ending at 450): one fire for all
  // of them, then the grid again.
  EXPECT_EQ(std::vector(log.fires.begin(), log.fires.begin() + 6),
            (std::vector<Duration>{0ms, 100ms, 450ms, 500ms, 600ms, 700ms}));
}

TEST(SerialQueueTimer, CancelDoesNotWaitForARunningFireButSyncDoes) {
  platform::SimulatedClock clock;
  SerialQueue queue("test", clock);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> fires = 0;
  std::atomic<bool> finished = false;
  auto timer = queue.startRepeating(100ms, [&] {
    // Only the first fire blocks: it signals that it has entered and waits for the release.
    if (fires++ == 0) {
      entered.set_value();
      released.wait();
      finished = true;
    }
  });
  entered.get_future().wait();
  timer->cancel();  // returns while the fire is still running
  EXPECT_FALSE(finished);
  // The sync runs on another thread because it blocks until the running fire returns, and that
  // needs the release sent from this thread.
  auto hop = std::async(std::launch::async, [&] { queue.sync([] {}); });
  release.set_value();
  hop.get();
  EXPECT_TRUE(finished);
  // This last hop ensures any fire that could have started has ended before fires is counted.
  queue.sync([] {});
  EXPECT_EQ(fires, 1) << "no fire starts after cancel";
}

}  // namespace
}  // namespace orvane
