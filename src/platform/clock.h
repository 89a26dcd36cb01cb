#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane::platform {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The system's sense of time. Every wait and every time stamp of the core goes through a
// Clock so that tests can run minutes of fan control in microseconds.
// Thread-safe: any thread may call any operation.
class Clock {
 public:
  virtual ~Clock() = default;
  // Current wall-clock time.
  virtual WallTime now() = 0;
  // Blocks the calling thread for `d` (returns at once for d <= 0).
  virtual void sleepFor(Duration d) = 0;

  // Monotonic time for schedules (timers); unaffected by changes of the wall clock.
  virtual SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }
  // Waits on `cv` (with `lock` held on entry and on return) until `deadline` or a
  // notification, whichever comes first; spurious returns are possible, so callers
  // re-check their condition and the time.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime deadline) {
    cv.wait_until(lock, deadline);
  }
};

// The real system clock.
class RealClock final : public Clock {
 public:
  WallTime now() override;
  void sleepFor(Duration d) override;
};

// The real clock run `factor` times faster (factor > 1): its sleeps and timed waits last
// 1/factor of what was asked, and its wall and steady time advance `factor` times as fast
// from the moment it was made. Lets the emulated machine run minutes of calibration or
// watchdog time in seconds through the very same code paths.
class FastClock final : public Clock {
 public:
  explicit FastClock(double factor);
  WallTime now() override;
  void sleepFor(Duration d) override;
  SteadyTime steadyNow() override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline) override;
  double factor() const { return factor_; }

 private:
  const double factor_;
  const WallTime wallStart_;
  const SteadyTime steadyStart_;
};

// A clock that only moves when told to. `sleepFor` advances the clock by the requested
// amount itself and returns at once, so a single-threaded test sees exactly the waits the
// code under test asked for, in order (recorded in `sleeps()`). `waitUntil` likewise moves
// the clock to the deadline and returns without waiting, so a timer driven by this clock
// fires back to back in simulated time; its steady time is the time moved since
// construction.
// Thread-safe; time only ever moves forward.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(WallTime start = WallTime{});
  WallTime now() override;
  void sleepFor(Duration d) override;
  SteadyTime steadyNow() override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline) override;
  void advance(Duration d);
  void set(WallTime t);
  // Total time slept through `sleepFor` and number of calls.
  Duration sleptTotal() const;
  int sleepCount() const;

 private:
  SteadyTime steadyLocked() const;  // under mu_

  mutable std::mutex mu_;
  WallTime now_;
  const WallTime start_;
  Duration slept_{0};
  int sleepCount_ = 0;
};

}  // namespace orvane::platform
