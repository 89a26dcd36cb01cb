#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace orvane {

// The fire of a repeating schedule (start + index × interval) that runs next, after the
// fire `ran` ended at `now`. Fires that fell due meanwhile are not run one by one: the
// latest of them stands for all and is due at once; otherwise the next fire keeps the
// schedule's phase. Saturates instead of overflowing for huge intervals.
struct ScheduledFire {
  std::int64_t index = 0;
  platform::SteadyTime at;
};
ScheduledFire nextFire(platform::SteadyTime start, platform::Duration interval, std::int64_t ran,
                       platform::SteadyTime now);

// A timer period from seconds: at least 1 ns, at most about a century; nullopt for a
// value that is not a positive finite number.
std::optional<platform::Duration> timerInterval(double seconds);

// A serial work queue: one worker thread runs the queued work and the fires of its
// repeating timers one at a time, in order. The worker starts with the first piece of work
// (and inherits the signal mask of the thread that submits it). Thread-safe.
class SerialQueue {
 public:
  class Timer;

  SerialQueue(std::string label, platform::Clock& clock);
  // Cancels the timers, runs the work already queued and ends the worker. Timer handles
  // must be released first.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `work` and returns at once.
  void async(std::function<void()> work);
  // Runs `work` on the queue after everything queued before it, and waits for it. On the
  // queue's own thread it runs at once (waiting there could never end).
  void sync(const std::function<void()>& work);
  // True on the queue's worker thread.
  bool isCurrent() const;

  // A repeating timer on this queue: the first fire at once, then every `interval`
  // (phase kept; fires that fall due while the queue is busy merge into one). Runs until
  // cancelled or the handle is released.
  std::unique_ptr<Timer> startRepeating(platform::Duration interval, std::function<void()> handler);

  // Ends the worker after the work already queued; waits out the running piece of work.
  // Later work is dropped. Called by the destructor; never from the queue's own thread.
  void shutdown();

 private:
  struct TimerState;
  void ensureWorker();  // under mu_
  void run();
  void cancel(const std::shared_ptr<TimerState>& timer);

  const std::string label_;
  platform::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  std::vector<std::shared_ptr<TimerState>> timers_;
  bool stopping_ = false;
  std::thread worker_;
  std::thread::id workerId_;
};

// Handle of a repeating timer. Cancelling (or releasing the handle) stops further fires; a
// fire already running ends normally — cancel does not wait for it (a `sync` hop onto the
// queue does).
class SerialQueue::Timer {
 public:
  ~Timer();
  void cancel();

 private:
  friend class SerialQueue;
  Timer(SerialQueue& queue, std::shared_ptr<TimerState> state)
      : queue_(queue), state_(std::move(state)) {}
  SerialQueue& queue_;
  std::shared_ptr<TimerState> state_;
};

}  // namespace orvane
