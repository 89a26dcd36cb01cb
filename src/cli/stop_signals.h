#pragma once

#include <signal.h>

#include <thread>

namespace orvane::cli {

// The signals that stop a long-running command (`watch`, `calibrate`, `log`): Ctrl-C
// (SIGINT), SIGTERM, SIGHUP and Ctrl-\ (SIGQUIT). They are never handled asynchronously:
// the constructor blocks them in the calling thread, so every thread it starts afterwards
// inherits the mask, and `wait` takes the next one synchronously. They stay blocked for the
// rest of the process: a second Ctrl-C cannot cut the command's stop work short.
class StopSignals {
 public:
  // Call on the main thread before any worker thread of the command starts.
  StopSignals();
  // Blocks until one of the signals arrives; returns its number.
  int wait();
  // Ends the `wait` of `waiter` (a thread started after the constructor) by sending that
  // thread SIGINT; join `waiter` right after. On Linux the signal is pending on that thread
  // alone, but on macOS a `sigwait` in any thread may take it: `waiter` must be the only
  // thread in `wait`, and nothing may wait for a stop signal once it has been released.
  static void release(std::thread& waiter);

 private:
  sigset_t set_;
};

}  // namespace orvane::cli
