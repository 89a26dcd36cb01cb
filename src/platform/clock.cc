/*
 * Implements three clocks: the real one, one scaled by a factor against the real steady clock, and
 * a simulated one that moves only through its own calls. FastClock takes the real steady time
 * elapsed since construction, multiplies it by factor_, and adds the result to its wall or steady
 * start. Its sleeps and waits divide the requested span by factor_. SimulatedClock keeps a single
 * wall time under its mutex, derives its steady time from it, and each operation only moves that
 * time forward.
 */
#include "platform/clock.h"

#include <thread>

namespace orvane::platform {

WallTime RealClock::now() { return std::chrono::system_clock::now(); }

void RealClock::sleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

FastClock::FastClock(double factor)
    : factor_(factor),
      wallStart_(std::chrono::system_clock::now()),
      steadyStart_(std::chrono::steady_clock::now()) {}

WallTime FastClock::now() {
  const auto real = std::chrono::steady_clock::now() - steadyStart_;
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(real * factor_);
}

void FastClock::sleepFor(Duration d) {
  if (d > Duration::zero())
    std::this_thread::sleep_for(std::chrono::duration_cast<Duration>(d / factor_));
}

SteadyTime FastClock::steadyNow() {
  const auto real = std::chrono::steady_clock::now() - steadyStart_;
  return steadyStart_ + std::chrono::duration_cast<SteadyTime::duration>(real * factor_);
}

void FastClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline) {
  // Maps the scaled deadline back to real time. Example: with factor 1000, a deadline 3 s of
  // scaled time after steadyStart_ ends the real wait 3 ms after steadyStart_.
  const auto scaled = deadline - steadyStart_;
  cv.wait_until(lock,
                steadyStart_ + std::chrono::duration_cast<SteadyTime::duration>(scaled / factor_));
}

SimulatedClock::SimulatedClock(WallTime start) : now_(start), start_(start) {}

WallTime SimulatedClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

void SimulatedClock::sleepFor(Duration d) {
  std::lock_guard lock(mu_);
  ++sleepCount_;
  if (d > Duration::zero()) {
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
    slept_ += d;
  }
}

SteadyTime SimulatedClock::steadyNow() {
  std::lock_guard lock(mu_);
  return steadyLocked();
}

SteadyTime SimulatedClock::steadyLocked() const {
  // Steady time counts from the zero steady time point by the wall time moved since construction,
  // so advance, set, sleepFor and waitUntil move both alike.
  return SteadyTime{} + std::chrono::duration_cast<SteadyTime::duration>(now_ - start_);
}

void SimulatedClock::waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&,
                               SteadyTime deadline) {
  std::lock_guard lock(mu_);
  const SteadyTime steady = steadyLocked();
  if (deadline > steady) now_ += std::chrono::duration_cast<WallTime::duration>(deadline - steady);
}

void SimulatedClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  if (d > Duration::zero()) now_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void SimulatedClock::set(WallTime t) {
  std::lock_guard lock(mu_);
  if (t > now_) now_ = t;
}

Duration SimulatedClock::sleptTotal() const {
  std::lock_guard lock(mu_);
  return slept_;
}

int SimulatedClock::sleepCount() const {
  std::lock_guard lock(mu_);
  return sleepCount_;
}

}  // namespace orvane::platform
