#pragma once

#include <signal.h>

#include <system_error>
#include <thread>

namespace orvane::platform {

// The signals that stop a long-running command (`watch`, `calibrate`, `log`, `daemon`):
// every catchable signal that comes from outside and whose default action ends the
// process. Ctrl-C (SIGINT), SIGTERM, SIGHUP, Ctrl-\ (SIGQUIT), SIGUSR1, SIGUSR2, the timer
// signals (SIGALRM, SIGVTALRM, SIGPROF), a CPU-time limit (SIGXCPU), and where the system
// has them and they end the process there SIGPWR, SIGSTKFLT, SIGPOLL (SIGIO on Linux) and
// the real-time signals. The signals of a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP, SIGSYS) keep their default action; SIGPIPE and SIGXFSZ are ignored (below).
// They are never handled asynchronously: the constructor blocks them in the calling
// thread, so every thread it starts afterwards inherits the mask, and `wait` takes the next
// one synchronously. They stay blocked for the rest of the process: a second Ctrl-C cannot
// cut the command's stop work short.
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

// Holds the stop signals off the calling thread while it lives: a short sequence of fan
// writes that must not be cut in two (the "Ftst" unlock and the mode writes that follow
// it), or the start of a thread that must never take one. A stop signal that comes
// meanwhile takes its course when the hold ends: its default action, unless the thread
// had them blocked before. For a thread that no other thread could take the signal for
// (the main thread of a one-shot command).
class HeldStopSignals {
 public:
  HeldStopSignals();
  ~HeldStopSignals();
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;

 private:
  sigset_t previous_;
};

// Keeps a write to a pipe or socket whose reader has gone from ending the process: the
// write simply fails (EPIPE). Call at the start of `main`, before any thread exists. Child
// processes started through the launcher still get the default action.
void ignoreBrokenPipeSignal();

// Keeps a write past the file-size limit (RLIMIT_FSIZE) from ending the process: the write
// fails (EFBIG) and the command takes its error path. Call at the start of `main`, before
// any thread exists. Child processes started through the launcher still get the default
// action.
void ignoreFileSizeLimitSignal();

// Whether the most recent failed write on the calling thread failed because nothing reads
// the other end of its pipe or socket any more. Ask right after the failure.
bool lastWriteFoundNoReader();

// Why the most recent failed write on the calling thread failed, in the system's terms (no
// space left on the device, a file-size limit, a reader that has gone). An input/output
// error when the system gave no reason. Ask right after the failure.
std::error_code lastWriteError();

}  // namespace orvane::platform
