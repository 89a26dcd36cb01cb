/*
 * Blocks the four stop signals on the constructing thread, so later threads inherit the mask, and
 * takes them synchronously.
 */
#include "cli/stop_signals.h"

#include <pthread.h>

#include <initializer_list>

namespace orvane::cli {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set_, s);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::wait() {
  int received = 0;
  // sigwait returns nonzero on failure, so this retries until a signal is actually taken.
  while (sigwait(&set_, &received) != 0) {
  }
  return received;
}

void StopSignals::release(std::thread& waiter) { pthread_kill(waiter.native_handle(), SIGINT); }

}  // namespace orvane::cli
