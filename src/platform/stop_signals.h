#pragma once

#include <signal.h>

#include <thread>

namespace orvane::platform {

// The signals that stop a long-running command (`watch`, `calibrate`, `log`, `daemon`):
// Ctrl-C (SIGINT), SIGTERM, SIGHUP and Ctrl-\ (SIGQUIT). They are never handled
// asynchronously: the constructor blocks them in the calling thread, so every thread it
// starts afterwards inherits the mask, and `wait` takes the next one synchronously. They
// stay blocked for the rest of the process: a second Ctrl-C cannot cut the command's stop
// work short.
class StopSignals {
 public:
  // Call on the main thread before any worker thread of the command starts.
  StopSignals();
  // Blocks until one of the signals arrives, or a stop is requested; returns the signal's
  // number (SIGINT for a plain request). While it blocks, the calling thread is the
  // process's stop waiter; one thread waits at a time.
  int wait();
  // Ends the `wait` of `waiter` (a thread started after the constructor) by sending that
  // thread SIGINT; join `waiter` right after. On Linux the signal is pending on that thread
  // alone, but on macOS a `sigwait` in any thread may take it: `waiter` must be the only
  // thread in `wait`, and nothing may wait for a stop signal once it has been released.
  static void release(std::thread& waiter);
  // A stop as if `signal` had come from outside: ends the wait of the process's stop waiter
  // now, or, while none waits, the next `wait` at once. Any thread. A command whose
  // standard output has lost its reader stops this way, through its Ctrl-C path.
  static void request(int signal = SIGINT);

 private:
  sigset_t set_;
};

// Keeps a write to a pipe or socket whose reader has gone from ending the process: the
// write simply fails (EPIPE). Call at the start of `main`, before any thread exists. Child
// processes started through the launcher still get the default action.
void ignoreBrokenPipeSignal();

// Whether the most recent failed write on the calling thread failed because nothing reads
// the other end of its pipe or socket any more. Ask right after the failure.
bool lastWriteFoundNoReader();

}  // namespace orvane::platform
