#include "platform/macos_sequences/kernel_power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon_test_support.h"

namespace orvane::platform {
namespace {

using ::testing::ElementsAre;

// Ends a run of the main loop in a test, where the real one never ends.
struct LoopEnded {};

// System calls that record each operation; the main run loop delivers the scripted
// messages to the registered context and then ends the test's run.
class RecordingPowerCalls final : public PowerKernelCalls {
 public:
  explicit RecordingPowerCalls(std::vector<std::string>& log) : log_(log) {}
  int port = 0;  // stands for the notification port
  Registration answer{9, &port, 11};
  bool hasSource = true;
  std::vector<std::pair<std::uint32_t, std::intptr_t>> messages;
  PowerMessageSink* sink = nullptr;

  Registration registerForSystemPower(PowerMessageSink* s) override {
    log_.push_back("register");
    sink = s;
    return answer;
  }
  bool addToMainRunLoop(void* notificationPort) override {
    log_.push_back(notificationPort == &port ? "attach the port" : "attach something else");
    return hasSource;
  }
  int allowPowerChange(KernelHandle rootPort, std::intptr_t argument) override {
    log_.push_back("allow " + std::to_string(rootPort) + " " + std::to_string(argument));
    return 0;
  }
  void runMainRunLoop() override {
    log_.push_back("run loop");
    for (const auto& [type, argument] : messages) sink->powerMessage(type, argument);
    throw LoopEnded{};
  }

 private:
  std::vector<std::string>& log_;
};

struct PowerFixture {
  std::vector<std::string> log;
  RecordingPowerCalls* calls = nullptr;
  KernelPowerEvents events = [this] {
    auto c = std::make_unique<RecordingPowerCalls>(log);
    calls = c.get();
    return KernelPowerEvents(std::move(c));
  }();
};

// The daemon over the system's power calls: registered and attached at start, then, on
// the thread running the main loop, both sleep messages allowed through the root port
// and the wake handed to the daemon.
TEST(KernelPowerEvents, DaemonRegistersAllowsSleepAndHearsTheWake) {
  PowerFixture f;
  testing::LiveDaemon d;
  d.fake.platform.power = &f.events;
  d.start();
  EXPECT_THAT(f.log, ElementsAre("register", "attach the port"));
  EXPECT_TRUE(d.logged("Orvane daemon: registered for wake notifications"));

  constexpr std::uint32_t systemWillPowerOn = 0xE0000320;
  f.calls->messages = {{PowerEvents::canSystemSleep, 42},
                       {PowerEvents::systemWillSleep, 43},
                       {systemWillPowerOn, 44},
                       {PowerEvents::systemHasPoweredOn, 0}};
  EXPECT_FALSE(d.logged("Orvane daemon: woke \u2014 no profile to re-apply"));
  EXPECT_THROW(f.events.runMainLoop(), LoopEnded);
  EXPECT_THAT(f.log,
              ElementsAre("register", "attach the port", "run loop", "allow 9 42", "allow 9 43"));
  EXPECT_TRUE(d.logged("Orvane daemon: woke \u2014 no profile to re-apply"));
}

TEST(KernelPowerEvents, FailedRegistrationsAllowNothing) {
  struct Case {
    const char* name;
    KernelHandle rootPort;
    bool hasPort;
    bool hasSource;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"no root port", 0, true, true, {"register"}},
      {"no notification port", 9, false, true, {"register"}},
      {"no run-loop source", 9, true, false, {"register", "attach the port"}},
  };
  for (const auto& c : cases) {
    PowerFixture f;
    f.calls->answer = {c.rootPort, c.hasPort ? &f.calls->port : nullptr, 11};
    f.calls->hasSource = c.hasSource;
    EXPECT_FALSE(f.events.registerForSystemPower([](std::uint32_t, std::intptr_t) {})) << c.name;
    f.events.allowPowerChange(42);
    EXPECT_EQ(f.log, c.log) << c.name;
  }
}

TEST(KernelPowerEvents, RegistersOnlyOnce) {
  PowerFixture f;
  int calls = 0;
  ASSERT_TRUE(f.events.registerForSystemPower([&](std::uint32_t, std::intptr_t) { ++calls; }));
  EXPECT_FALSE(f.events.registerForSystemPower([&](std::uint32_t, std::intptr_t) { calls += 10; }));
  EXPECT_THAT(f.log, ElementsAre("register", "attach the port"));
  f.calls->messages = {{PowerEvents::systemHasPoweredOn, 0}};
  EXPECT_THROW(f.events.runMainLoop(), LoopEnded);
  EXPECT_EQ(calls, 1) << "the first callback only, once";
}

}  // namespace
}  // namespace orvane::platform
