/*
 * Runs each piece of background work on its own thread at utility priority, keeping the threads
 * and the stopping flag under mu_. run adds a Worker, starts its thread and first joins the
 * entries whose work has ended. runAfter wraps the work in sleepFor, which the clock times and
 * stop cuts short through cv_. stop sets the flag, wakes every wait, then joins threads one at a
 * time until only the caller's own is left.
 */
#include "core/utility_workers.h"

#include "platform/thread_priority.h"

namespace orvane {

UtilityWorkers::~UtilityWorkers() { stop(); }

void UtilityWorkers::run(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  reapFinished();
  // A std::list is used so that the `worker` reference captured by the thread stays valid while
  // other entries are added or erased.
  auto& worker = workers_.emplace_back();
  worker.thread = std::thread([this, &worker, work = std::move(work)] {
    platform::useUtilityPriority();
    work();
    std::lock_guard done(mu_);
    // Set under mu_ so that reapFinished joins only threads whose work has returned, and never
    // blocks on a running one.
    worker.finished = true;
  });
}

void UtilityWorkers::runAfter(platform::Duration delay, std::function<void()> work) {
  run([this, delay, work = std::move(work)] {
    if (sleepFor(delay)) work();
  });
}

bool UtilityWorkers::sleepFor(platform::Duration d) {
  const platform::SteadyTime deadline = clock_.steadyNow() + d;
  std::unique_lock lock(mu_);
  while (!stopping_ && clock_.steadyNow() < deadline) clock_.waitUntil(cv_, lock, deadline);
  return !stopping_;
}

bool UtilityWorkers::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void UtilityWorkers::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Threads may still be starting (a delayed item running `run`), so join until none is
  // left; `run` refuses new work once stopping.
  for (;;) {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      for (auto& w : workers_) {
        if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id()) {
          thread = std::move(w.thread);
          break;
        }
      }
      if (!thread.joinable()) return;
    }
    thread.join();
  }
}

void UtilityWorkers::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished && it->thread.joinable()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvane
