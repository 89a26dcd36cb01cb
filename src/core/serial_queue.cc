/*
 * Runs queued closures and repeating timers on one lazily started worker thread. All shared state
 * (the work deque, the timer list, the stopping flag and the worker thread) is guarded by mu_, and
 * cv_ wakes the worker whenever any of it changes. The worker always takes queued work before
 * timers. It runs the timer with the earliest next fire once that time is reached. nextFire and
 * fireTime compute the timer schedule and saturate at SteadyTime::max() instead of overflowing. A
 * Timer handle shares its TimerState with the queue, and cancelling marks that state and removes
 * it from the list under the lock.
 */
#include "core/serial_queue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace orvane {
namespace {

using platform::Duration;
using platform::SteadyTime;
using namespace std::chrono_literals;

// The longest the worker waits before looking at the time again; keeps every wait
// deadline far from the clock's limits.
constexpr Duration longestWait = 24h;

// Compares d with the room left between t's tick count and the rep maximum before adding. For
// example, t at max minus 5 ticks plus d of 10 ticks would overflow, so max() is returned instead.
SteadyTime addSaturating(SteadyTime t, Duration d) {
  const auto since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  if (d.count() > std::numeric_limits<Duration::rep>::max() - since.count())
    return SteadyTime::max();
  return t + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// start + index × interval, or SteadyTime::max() where that does not fit.
SteadyTime fireTime(SteadyTime start, Duration interval, std::int64_t index) {
  // Dividing the rep maximum by the interval tests index × interval for overflow without computing
  // it. nextFire is the only caller and raises the interval to at least one tick, so the division
  // never sees zero.
  if (index > std::numeric_limits<Duration::rep>::max() / interval.count())
    return SteadyTime::max();
  return addSaturating(start, interval * index);
}

}  // namespace

// due is the index of the latest grid slot at or before now. Example: start 1s, interval 100ms,
// ran 1 and now 1.45s give due 4, so fire 4 at 1.4s runs at once. With ran 4 at the same now, due
// is not greater, so fire 5 at 1.5s follows.
ScheduledFire nextFire(SteadyTime start, Duration interval, std::int64_t ran, SteadyTime now) {
  // A zero or negative interval would make the division below meaningless, so it is raised to one
  // tick.
  interval = std::max(interval, Duration(1));
  // When the clock reads before start, the elapsed span is negative, so the next index in sequence
  // is taken instead.
  if (now >= start) {
    const std::int64_t due = std::chrono::duration_cast<Duration>(now - start) / interval;
    if (due > ran) return {due, fireTime(start, interval, due)};
  }
  return {ran + 1, fireTime(start, interval, ran + 1)};
}

// `!(seconds > 0)` rejects zero, negatives and NaN in one test. Seconds are capped at 100 × 365
// days before scaling by 1e9. Example: 0.1 gives 100,000,000 ticks, and anything under one tick,
// such as 1e-12, is raised to 1.
std::optional<Duration> timerInterval(double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0)) return std::nullopt;
  constexpr double maxSeconds = 100.0 * 365 * 24 * 3600;
  const double ns = std::min(seconds, maxSeconds) * 1e9;
  return Duration(std::max<Duration::rep>(1, Duration::rep(ns)));
}

// Shared between the queue's timer list and the Timer handle. next and cancelled are read and
// written only under mu_. The worker calls handler with the lock released.
struct SerialQueue::TimerState {
  SteadyTime start;
  Duration interval;
  std::function<void()> handler;
  // Set to index 0 at start, so the first fire is due the moment the worker looks.
  ScheduledFire next;
  bool cancelled = false;
};

SerialQueue::SerialQueue(std::string label, platform::Clock& clock)
    : label_(std::move(label)), clock_(clock) {}

SerialQueue::~SerialQueue() { shutdown(); }

// Needs mu_ held. Recording workerId_ under the same lock lets isCurrent compare ids without
// racing the thread start. Once stopping_ is set, no new worker is created.
void SerialQueue::ensureWorker() {
  if (worker_.joinable() || stopping_) return;
  worker_ = std::thread([this] { run(); });
  workerId_ = worker_.get_id();
}

void SerialQueue::async(std::function<void()> work) {
  std::lock_guard lock(mu_);
  // After shutdown has begun, the work is dropped without running.
  if (stopping_) return;
  work_.push_back(std::move(work));
  ensureWorker();
  cv_.notify_all();
}

// The wrapper sets done under its own mutex after work returns, and the predicate wait tolerates
// spurious wake-ups. The locals it captures by reference stay alive because sync returns only once
// done is set.
void SerialQueue::sync(const std::function<void()>& work) {
  // On the worker itself, queuing and then waiting would block the only thread that could run the
  // work.
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    work_.push_back([&] {
      work();
      std::lock_guard doneLock(doneMu);
      done = true;
      doneCv.notify_all();
    });
    ensureWorker();
    cv_.notify_all();
  }
  std::unique_lock doneLock(doneMu);
  doneCv.wait(doneLock, [&] { return done; });
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lock(mu_);
  // Before any worker exists, workerId_ is a default id, and the joinable check keeps that from
  // matching.
  return worker_.joinable() && std::this_thread::get_id() == workerId_;
}

std::unique_ptr<SerialQueue::Timer> SerialQueue::startRepeating(Duration interval,
                                                                std::function<void()> handler) {
  auto state = std::make_shared<TimerState>();
  state->interval = std::max(interval, Duration(1));
  state->handler = std::move(handler);
  std::lock_guard lock(mu_);
  // start is read under the lock, and the first fire is set to start itself. Once stopping_ is set
  // the state is never listed, so the returned handle never fires.
  state->start = clock_.steadyNow();
  state->next = {0, state->start};
  if (!stopping_) {
    timers_.push_back(state);
    ensureWorker();
    cv_.notify_all();
  }
  return std::unique_ptr<Timer>(new Timer(*this, std::move(state)));
}

void SerialQueue::cancel(const std::shared_ptr<TimerState>& timer) {
  std::lock_guard lock(mu_);
  // The flag matters for a fire that is already running. The worker holds its own shared_ptr copy
  // and, when the handler returns, sees the flag and skips rescheduling.
  timer->cancelled = true;
  std::erase(timers_, timer);
  cv_.notify_all();
}

// worker_ is moved out under the lock and joined only after the lock is released, because the
// worker needs mu_ to drain the remaining work.
void SerialQueue::shutdown() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& t : timers_) t->cancelled = true;
    timers_.clear();
    cv_.notify_all();
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void SerialQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Queued work is checked before stopping_, so every closure queued before shutdown still runs
    // before the loop breaks.
    if (!work_.empty()) {
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // This is a linear scan for the earliest next.at. The shared_ptr copy keeps the state alive
    // while the handler runs, even if it is cancelled and erased meanwhile.
    auto timer = *std::min_element(timers_.begin(), timers_.end(),
                                   [](auto& a, auto& b) { return a->next.at < b->next.at; });
    const SteadyTime now = clock_.steadyNow();
    if (now < timer->next.at) {
      // The worker waits until the fire is due, or at most longestWait. Any notify (new work, a
      // new or cancelled timer, shutdown) wakes it early, and the loop re-evaluates.
      clock_.waitUntil(cv_, lock, std::min(timer->next.at, addSaturating(now, longestWait)));
      continue;
    }
    lock.unlock();
    timer->handler();
    lock.lock();
    // The next fire is computed from the time after the handler returned, so slots missed while it
    // ran merge into one fire.
    if (!timer->cancelled)
      timer->next = nextFire(timer->start, timer->interval, timer->next.index, clock_.steadyNow());
  }
}

SerialQueue::Timer::~Timer() { cancel(); }

void SerialQueue::Timer::cancel() {
  // A second call, such as the destructor after an explicit cancel, finds nothing to erase and
  // only sets the flag again.
  if (state_) queue_.cancel(state_);
}

}  // namespace orvane
