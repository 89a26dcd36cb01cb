#include "platform/stop_signals.h"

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

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set_, s);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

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

void ignoreBrokenPipeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool lastWriteFoundNoReader() { return errno == EPIPE; }

}  // namespace orvane::platform
