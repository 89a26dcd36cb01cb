#pragma once

// A clock for tests of code that waits on other threads: time moves only when the test
// calls `advance`, and every wait (sleepFor, waitUntil) blocks until the clock has reached
// its deadline. `settle` lets a test wait until every thread it expects has run what fell
// due and gone back to waiting, so each step of a test sees a quiet system.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"

namespace orvane::testing {

class StepClock final : public platform::Clock {
 public:
  explicit StepClock(platform::WallTime start = std::chrono::system_clock::from_time_t(1738324800))
      : start_(start) {}

  platform::WallTime now() override {
    std::lock_guard lock(mu_);
    ++readings_;
    return start_ + std::chrono::duration_cast<platform::WallTime::duration>(moved_);
  }
  platform::SteadyTime steadyNow() override {
    std::lock_guard lock(mu_);
    return platform::SteadyTime{} + moved_;
  }
  void sleepFor(platform::Duration d) override {
    std::unique_lock lock(mu_);
    const platform::Duration deadline = moved_ + d;
    auto it = waiting_.insert(deadline);
    cv_.wait(lock, [&] { return moved_ >= deadline; });
    waiting_.erase(it);
  }
  // Returns after a millisecond of real time at most, or once `cv` is notified (the
  // notification belongs to the caller, so the clock cannot see it); callers re-check
  // their condition and the time, as the contract allows.
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& callerLock,
                 platform::SteadyTime deadline) override {
    const platform::Duration at = deadline - platform::SteadyTime{};
    std::multiset<platform::Duration>::iterator it;
    {
      std::lock_guard lock(mu_);
      if (moved_ >= at) return;
      it = waiting_.insert(at);
    }
    cv.wait_for(callerLock, std::chrono::milliseconds(1));
    std::lock_guard lock(mu_);
    waiting_.erase(it);
  }

  void advance(platform::Duration d) {
    {
      std::lock_guard lock(mu_);
      moved_ += d;
    }
    cv_.notify_all();
  }

  // How many times `now` has been read: a test can tell that a thread has looked at the
  // time.
  std::uint64_t readings() {
    std::lock_guard lock(mu_);
    return readings_;
  }

  // Waits (real time, up to 10 s) until exactly `sleepers` threads wait for a moment still
  // ahead; throws when that does not happen.
  void settle(int sleepers) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        int ahead = 0;
        for (auto d : waiting_) ahead += d > moved_;
        if (ahead == sleepers) return;
      }
      if (std::chrono::steady_clock::now() > giveUp)
        throw std::runtime_error("the waiting threads did not settle");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const platform::WallTime start_;
  platform::Duration moved_{0};
  std::multiset<platform::Duration> waiting_;
  std::uint64_t readings_ = 0;
};

}  // namespace orvane::testing
