#include "platform/posix/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <set>
#include <thread>

namespace orvane::platform {
namespace {

// Every catchable signal that comes from outside and whose default action ends the
// process, where the system names it and it ends the process there.
std::set<int> terminatingSignals() {
  std::set<int> s = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                     SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
#ifdef SIGPWR
  s.insert(SIGPWR);
#endif
#ifdef SIGSTKFLT
  s.insert(SIGSTKFLT);
#endif
#ifdef SIGPOLL
  s.insert(SIGPOLL);
#endif
#ifdef SIGRTMIN
  for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt) s.insert(rt);
#endif
  return s;
}

// The signals blocked on the calling thread.
std::set<int> blockedHere() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::set<int> blocked;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&mask, s) == 1) blocked.insert(s);
  return blocked;
}

// Runs `body` on a thread of its own that starts with no signal blocked, so the test's
// own thread keeps its mask whatever `body` blocks.
template <class Body>
void onAThreadOfItsOwn(Body body) {
  std::thread([&] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    body();
  }).join();
}

TEST(StopSignals, TheSetIsEveryCatchableSignalThatWouldEndTheProcessAndEachIsTakenByWait) {
  onAThreadOfItsOwn([] {
    StopSignals signals;
    const std::set<int> expected = terminatingSignals();
    const std::set<int> blocked = blockedHere();
    for (int s = 1; s < NSIG; ++s)
      EXPECT_EQ(blocked.count(s), expected.count(s)) << s << " " << ::strsignal(s);
    // A crash keeps its default action; a lost reader and the file-size limit are ignored
    // instead, and the write fails.
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE, SIGXFSZ})
      EXPECT_EQ(blocked.count(s), 0u) << ::strsignal(s);
    ASSERT_EQ(blocked, expected);
    // Each one waits for `wait` instead of taking its default action.
    for (int s : expected) {
      ASSERT_EQ(pthread_kill(pthread_self(), s), 0);
      EXPECT_EQ(signals.wait(), s) << ::strsignal(s);
    }
  });
}

TEST(StopSignals, ARequestOrAReleaseEndsTheWaitAsASignalWould) {
  onAThreadOfItsOwn([] {
    StopSignals signals;
    // While nobody waits, the next wait takes the request at once, and only that wait.
    StopSignals::request(SIGHUP);
    EXPECT_EQ(signals.wait(), SIGHUP);
    int released = 0;
    std::thread waiter([&] { released = signals.wait(); });
    StopSignals::release(waiter);
    waiter.join();
    EXPECT_EQ(released, SIGINT);
    // From another thread, whether it comes before the waiter waits or during its wait.
    int requested = 0;
    std::thread stopWaiter([&] { requested = signals.wait(); });
    std::thread([] { StopSignals::request(SIGTERM); }).join();
    stopWaiter.join();
    EXPECT_EQ(requested, SIGTERM);
  });
}

TEST(HeldStopSignals, HoldsTheSetOffTheThreadThenRestoresTheMaskItFound) {
  onAThreadOfItsOwn([] {
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGCHLD);
    sigaddset(&before, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    {
      HeldStopSignals hold;
      std::set<int> held = terminatingSignals();
      held.insert(SIGCHLD);
      EXPECT_EQ(blockedHere(), held);
    }
    EXPECT_EQ(blockedHere(), (std::set<int>{SIGCHLD, SIGUSR1}));
  });
}

}  // namespace
}  // namespace orvane::platform
