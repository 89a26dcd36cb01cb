#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace orvane {

// Background work at utility priority, each piece on a thread of its own: long-running
// loops and delayed items. Waits go through the given clock. Releasing the set stops it:
// pending delayed items are dropped, waits end at once, and every thread is joined (so
// loops must check `stopping` after each wait). Thread-safe.
class UtilityWorkers {
 public:
  explicit UtilityWorkers(platform::Clock& clock) : clock_(clock) {}
  ~UtilityWorkers();
  UtilityWorkers(const UtilityWorkers&) = delete;
  UtilityWorkers& operator=(const UtilityWorkers&) = delete;

  // Runs `work` on a new thread.
  void run(std::function<void()> work);
  // Runs `work` on a new thread once `delay` has passed on the clock, unless the set is
  // stopped first.
  void runAfter(platform::Duration delay, std::function<void()> work);
  // Waits `d` on the clock; false (at once) when the set is stopping.
  bool sleepFor(platform::Duration d);
  bool stopping() const;
  // Stops the set and joins every thread but the caller's own. Called by the destructor.
  void stop();

 private:
  void reapFinished();  // under mu_

  platform::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  std::list<Worker> workers_;
};

}  // namespace orvane
