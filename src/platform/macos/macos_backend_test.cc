// The macOS back end's own calls, run on a Mac only. None of them touches the SMC's fans:
// the IOKit check matches a class that does not exist.
#include "platform/macos/macos_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "core/calibration_runner.h"
#include "platform/macos_sequences/kernel_power.h"
#include "platform/macos_sequences/task_time_table.h"
#include "platform/stress_arithmetic.h"

namespace orvane::platform {
namespace {

// A thread of this process kept busy for a little over the table's refresh period shows in
// this process's share, in the unit of the host's table: near one CPU, neither 0 nor a
// figure off by the clock's unit.
TEST(MacBackend, ListsThisProcessWithTheShareOfItsBusyThread) {
  TaskTimeProcessTable table(makeSysctlTaskTimeCalls());
  auto own = [&]() -> std::optional<ProcessEntry> {
    auto entries = table.list();
    if (!entries) return std::nullopt;
    for (const auto& e : *entries)
      if (e.pid == ::getpid()) return e;
    return std::nullopt;
  };
  const auto first = own();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "orvane_tests");

  std::thread([] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    while (std::chrono::steady_clock::now() < end) {
    }
  }).join();
  const auto second = own();
  ASSERT_TRUE(second);
  EXPECT_GT(second->pctcpu, 0.1 * pctcpuPerShare);
  EXPECT_LT(second->pctcpu, 1.5 * pctcpuPerShare);
}

TEST(MacBackend, ReadsTheMachineModelAndTheVersionText) {
  EXPECT_FALSE(sysctlMachineModel().empty());
  EXPECT_FALSE(processInfoOSVersion().empty());
}

TEST(MacBackend, KnowsItsOwnExecutable) {
  const auto path = loaderExecutablePath();
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.filename(), "orvane_tests");
}

// The kernel compiles on the machine's own device and one pass changes the buffer as the
// software device's kernel would.
TEST(MacBackend, MetalRunsTheStressKernel) {
  auto device = makeMetalDevices()->createSystemDefaultDevice();
  if (!device) GTEST_SKIP() << "no Metal device here";
  auto library = device->newLibraryWithSource(std::string(stressKernelSource));
  ASSERT_TRUE(library);
  EXPECT_FALSE(library->newFunctionWithName("nothing"));
  auto pipeline =
      device->newComputePipelineStateWithFunction(library->newFunctionWithName("stress"));
  ASSERT_TRUE(pipeline);
  auto queue = device->newCommandQueue();
  auto buffer = device->newBufferWithLength(1024 * sizeof(float));
  ASSERT_TRUE(queue && buffer);
  auto* data = static_cast<float*>(buffer->contents());
  for (int k = 0; k < 1024; ++k) data[k] = float(k % 1000) * 0.001f;
  auto commands = queue->commandBuffer();
  ASSERT_TRUE(commands);
  auto encoder = commands->computeCommandEncoder();
  ASSERT_TRUE(encoder);
  encoder->setComputePipelineState(pipeline);
  encoder->setBuffer(buffer, 0, 0);
  encoder->dispatchThreads({1024, 1, 1}, {pipeline->maxTotalThreadsPerThreadgroup(), 1, 1});
  encoder->endEncoding();
  commands->commit();
  commands->waitUntilCompleted();
  // Metal compiles with fast arithmetic by default: close to the CPU's result, not equal.
  EXPECT_NEAR(data[1], softwareStressKernel(0.001f), 1e-3);
  EXPECT_FALSE(device->newLibraryWithSource("kernel void broken("));
}

// Registration only: nothing runs the main run loop here, so no message arrives.
TEST(MacBackend, RegistersForSystemPowerAndAttachesToTheMainRunLoop) {
  struct Sink final : PowerMessageSink {
    void powerMessage(std::uint32_t, std::intptr_t) override {}
  };
  static Sink sink;  // the registration lasts as long as the process
  auto calls = makeIOKitPowerCalls();
  const auto registration = calls->registerForSystemPower(&sink);
  EXPECT_NE(registration.rootPort, 0u);
  ASSERT_NE(registration.notificationPort, nullptr);
  EXPECT_TRUE(calls->addToMainRunLoop(registration.notificationPort));
}

TEST(MacBackend, FindsNoServiceForAnUnknownClass) {
  EXPECT_EQ(makeIOKitSMCCalls()->firstMatchingService("OrvaneNoSuchService"), 0u);
}

}  // namespace
}  // namespace orvane::platform
