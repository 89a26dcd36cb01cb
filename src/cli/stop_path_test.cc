// The stop path on its own, driven by stops a test sends: the order of its steps, the exit
// status, a stop taken once, and a command whose work ends before, during or after a stop.
#include "cli/stop_path.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/console_writer.h"
#include "core/fan_control.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

// Stop signals that a test sends; `release` ends a wait without one, as on a command's end.
class TestStops {
 public:
  StopPath::Source source() {
    return {[this] { return wait(); }, [this](std::thread&) { release(); }};
  }
  void send(int signal) {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(signal);
    }
    cv_.notify_all();
  }
  int waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  bool released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  int wait() {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.wait(lock, [&] { return released_ || !sent_.empty(); });
    if (sent_.empty()) return SIGINT;
    const int signal = sent_.front();
    sent_.pop_front();
    return signal;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> sent_;
  int waits_ = 0;
  bool released_ = false;
};

// A clock whose timed waits last until they are woken: a wait for the command's work that
// only the work's end can end.
class UntilWokenClock final : public platform::Clock {
 public:
  platform::WallTime now() override { return {}; }
  platform::SteadyTime steadyNow() override { return {}; }
  void sleepFor(platform::Duration) override {}
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::SteadyTime) override {
    cv.wait(lock);
  }
};

// A command's stop steps that note what they did, in order, with the end of the process
// watched instead of taken.
struct Rig {
  explicit Rig(platform::Clock& clock = untilWoken()) : path(ctx, stops.source(), clock) {}

  static platform::Clock& untilWoken() {
    static UntilWokenClock clock;
    return clock;
  }

  void note(const std::string& event) {
    {
      std::lock_guard lock(mu);
      events.push_back(event);
    }
    cv.notify_all();
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(mu);
    return events;
  }
  // Waits until an event that begins with `prefix` has been noted.
  void waitFor(const std::string& prefix) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
    });
  }

  // The steps of a command that took fans; `refusal` makes the hand-back fail with it.
  StopSteps steps(std::optional<std::string> refusal = std::nullopt) {
    return {
        .stopLoop = [this] { note("stop loop"); },
        .handBack =
            [this, refusal] {
              note("hand back");
              // A second stop while the stop is under way.
              stops.send(SIGTERM);
              if (refusal) throw std::runtime_error(*refusal);
            },
        .closingLines =
            [this](bool handedBack) {
              note(handedBack ? "closing lines" : "closing lines, not handed back");
              console.printClosing("Fans reset.");
            },
        .waitInFlight = [this] { note("wait in flight"); },
        .console = &console,
    };
  }

  testing::FakePlatform fake;
  std::ostringstream out, err;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // under mu
  std::string outAtEnd;             // what standard output held when the process ended
  CommandContext ctx{fake.platform, EventLog(fake.platform), out, err, [this](int status) {
                       outAtEnd = out.str();
                       note("end " + std::to_string(status));
                     }};
  CommandConsole console{ctx};
  TestStops stops;
  StopPath path;
};

TEST(StopPath, TakesOneStopAndHandsBackBeforeTheClosingLinesAndTheEnd) {
  const std::string refusal = "Failed to write SMC key: Ftst. Run with sudo.";
  struct Case {
    const char* name;
    bool duringWork;  // the command's loop runs on the caller's thread (or elsewhere)
    bool refused;
  } cases[] = {{"waiting, handed back", false, false},
               {"waiting, hand-back refused", false, true},
               {"during the work, handed back", true, false},
               {"during the work, hand-back refused", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const StopSteps steps = rig.steps(c.refused ? std::optional(refusal) : std::nullopt);
    if (c.duringWork) {
      // The run goes on until the stop has ended the process, then fails as a run cut short
      // by the closed gate does; that failure is the stop's to report, not the command's.
      const bool ranToItsEnd = rig.path.run(steps, [&] {
        rig.stops.send(SIGINT);
        rig.waitFor("end");
        rig.note("work ended");
        throw std::runtime_error("Fan writes have stopped");
      });
      EXPECT_FALSE(ranToItsEnd);
    } else {
      rig.stops.send(SIGINT);
      rig.path.waitAndStop(steps);
    }

    std::vector<std::string> expected = {
        "stop loop", "hand back", c.refused ? "closing lines, not handed back" : "closing lines",
        "wait in flight", c.refused ? "end 1" : "end 0"};
    if (c.duringWork) expected.push_back("work ended");
    EXPECT_EQ(rig.noted(), expected);
    EXPECT_EQ(rig.stops.waits(), 1) << "the second stop is never taken";
    EXPECT_EQ(rig.outAtEnd, "Fans reset.\n") << "the closing lines are written before the end";
    EXPECT_EQ(rig.err.str(), c.refused ? "Error: " + handBackFailure(refusal) + "\n" : "");
  }
}

TEST(StopPath, WorkThatEndsBeforeAnyStopGoesOnItsOwnWay) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed" : "done");
    Rig rig;
    auto work = [&] {
      if (fails) throw std::runtime_error("disk full");
    };
    if (fails) {
      EXPECT_THROW(rig.path.run(rig.steps(), work), std::runtime_error);
    } else {
      EXPECT_TRUE(rig.path.run(rig.steps(), work));
    }
    EXPECT_TRUE(rig.stops.released()) << "the wait for a stop ended with the work";
    EXPECT_EQ(rig.noted(), std::vector<std::string>{});
    EXPECT_EQ(rig.out.str(), "");
  }
}

// The recorder: the stop ends its loop and waits for the work to end the session, and the
// command then ends its own way; a session that does not end in time is ended by the stop.
TEST(StopPath, AStopThatWaitsForTheWorkLeavesTheEndToTheWorkWhenItComesInTime) {
  struct Case {
    const char* name;
    bool inTime;
    bool fails;  // the work fails after the stop (a full disk at its last row)
  } cases[] = {
      {"in time", true, false}, {"in time, failed", true, true}, {"too late", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SimulatedClock timesOut;  // a timed wait ends at its deadline at once
    Rig rig(c.inTime ? Rig::untilWoken() : timesOut);
    StopSteps steps = rig.steps();
    steps.workEndWait = std::chrono::seconds(5);
    auto work = [&] {
      rig.stops.send(SIGINT);
      rig.waitFor(c.inTime ? "wait in flight" : "end");
      rig.note("work ended");
      if (c.fails) throw std::runtime_error("disk full");
    };
    if (c.fails) {
      EXPECT_THROW(rig.path.run(steps, work), std::runtime_error);
    } else {
      EXPECT_EQ(rig.path.run(steps, work), c.inTime);
    }
    std::vector<std::string> expected = {"stop loop", "hand back", "closing lines",
                                         "wait in flight"};
    if (!c.inTime) expected.push_back("end 0");
    expected.push_back("work ended");
    EXPECT_EQ(rig.noted(), expected);
  }
}

}  // namespace
}  // namespace orvane::cli
