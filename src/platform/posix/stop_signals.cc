#include "platform/posix/stop_signals.h"

#include <pthread.h>

#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::platform {
namespace {

// The thread now in `wait`, or a request that came while none was.
struct Waiter {
  std::mutex mu;
  std::optional<pthread_t> thread;
  int pending = 0;  // a requested signal not yet taken
};

Waiter& waiter() {
  static Waiter* w = new Waiter();  // used until the process ends, by any thread
  return *w;
}

// Each signal here ends the process by default on the systems that name it (on macOS,
// SIGIO is ignored by default, and it names neither SIGPOLL nor SIGPWR nor SIGSTKFLT).
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU})
    sigaddset(&set, s);
#ifdef SIGPWR
  sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
  sigaddset(&set, SIGSTKFLT);
#endif
#ifdef SIGPOLL
  sigaddset(&set, SIGPOLL);
#endif
#ifdef SIGRTMIN
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
#endif
  return set;
}

void ignoreSignal(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(signal, &ignore, nullptr);
}

}  // namespace

StopSignals::StopSignals() : set_(stopSet()) { pthread_sigmask(SIG_BLOCK, &set_, nullptr); }

int StopSignals::wait() {
  Waiter& w = waiter();
  {
    std::lock_guard lock(w.mu);
    if (w.pending != 0) return std::exchange(w.pending, 0);
    w.thread = pthread_self();
  }
  // A request from here on is a signal pending for this thread, which sigwait takes.
  int received = 0;
  while (sigwait(&set_, &received) != 0) {
  }
  std::lock_guard lock(w.mu);
  w.thread.reset();
  return received;
}

void StopSignals::release(std::thread& waiter) { pthread_kill(waiter.native_handle(), SIGINT); }

void StopSignals::request(int signal) {
  Waiter& w = waiter();
  std::lock_guard lock(w.mu);
  if (w.thread)
    pthread_kill(*w.thread, signal);
  else if (w.pending == 0)
    w.pending = signal;
}

HeldStopSignals::HeldStopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

HeldStopSignals::~HeldStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void ignoreBrokenPipeSignal() { ignoreSignal(SIGPIPE); }

void ignoreFileSizeLimitSignal() { ignoreSignal(SIGXFSZ); }

std::error_code lastWriteError() {
  const int error = errno;
  return error != 0 ? std::error_code(error, std::generic_category())
                    : std::make_error_code(std::errc::io_error);
}

bool lastWriteFoundNoReader() { return lastWriteError() == std::errc::broken_pipe; }

}  // namespace orvane::platform
