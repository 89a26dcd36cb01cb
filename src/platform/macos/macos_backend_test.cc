// The macOS back end's own calls, run on a Mac only. None of them touches the SMC's fans:
// the IOKit check matches a class that does not exist.
#include "platform/macos/macos_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/calibration_runner.h"

namespace orvane::platform {
namespace {

TEST(MacBackend, ListsThisProcessFromTheKernelTable) {
  SysctlProcessTable table;
  auto entries = table.list();
  ASSERT_TRUE(entries);
  bool found = false;
  for (const auto& e : *entries) {
    if (e.pid != ::getpid()) continue;
    found = true;
    EXPECT_EQ(e.name, "orvane_tests");
  }
  EXPECT_TRUE(found);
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
  EXPECT_NE(data[1], 0.001f);
  EXPECT_FALSE(device->newLibraryWithSource("kernel void broken("));
}

TEST(MacBackend, FindsNoServiceForAnUnknownClass) {
  EXPECT_EQ(makeIOKitSMCCalls()->firstMatchingService("OrvaneNoSuchService"), 0u);
}

}  // namespace
}  // namespace orvane::platform
