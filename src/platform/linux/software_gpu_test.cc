/*
 * Checks the software GPU from end to end. It covers which sources and function names yield
 * objects, the pipeline's limit of 1024 threads, a 16-byte buffer, and two committed dispatches of
 * "stress" over it.
 */
#include "platform/linux/software_gpu.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/calibration_runner.h"

namespace orvane::platform {
namespace {

TEST(SoftwareGPU, CompilesOnlyTheStressKernelAndRunsItOverTheBuffer) {
  SoftwareGPU gpu;
  auto device = gpu.createSystemDefaultDevice();
  ASSERT_TRUE(device);
  // A source that declares only an unknown kernel gives no library, and neither does an empty
  // source.
  EXPECT_FALSE(device->newLibraryWithSource("kernel void other(device float *d) {}"));
  EXPECT_FALSE(device->newLibraryWithSource(""));
  auto library = device->newLibraryWithSource(std::string(stressKernelSource));
  ASSERT_TRUE(library);
  EXPECT_FALSE(library->newFunctionWithName("other"));
  auto pipeline =
      device->newComputePipelineStateWithFunction(library->newFunctionWithName("stress"));
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->maxTotalThreadsPerThreadgroup(), 1024u);
  EXPECT_FALSE(device->newComputePipelineStateWithFunction(nullptr));
  auto queue = device->newCommandQueue();
  ASSERT_TRUE(queue);
  auto buffer = device->newBufferWithLength(4 * sizeof(float));
  ASSERT_TRUE(buffer);
  ASSERT_EQ(buffer->length(), 16u);
  auto* data = static_cast<float*>(buffer->contents());
  const float start[4] = {0.0f, 0.001f, 0.5f, 0.999f};
  for (int k = 0; k < 4; ++k) data[k] = start[k];

  // Two passes, the second from what the first left; a grid wider than the buffer stays
  // inside it.
  for (int pass = 0; pass < 2; ++pass) {
    auto commands = queue->commandBuffer();
    ASSERT_TRUE(commands);
    auto encoder = commands->computeCommandEncoder();
    ASSERT_TRUE(encoder);
    encoder->setComputePipelineState(pipeline);
    encoder->setBuffer(buffer, 0, 0);
    // The first pass covers the four floats exactly. The second pass's 4096-wide grid must still
    // write only the four floats the buffer holds.
    encoder->dispatchThreads({pass == 0 ? 4u : 4096u, 1, 1}, {1024, 1, 1});
    encoder->endEncoding();
    commands->commit();
    commands->waitUntilCompleted();
  }
  for (int k = 0; k < 4; ++k) {
    // The kernel is applied twice because pass two starts from pass one's output. EXPECT_EQ
    // demands bit-equal floats, so the device must compute exactly as softwareStressKernel does.
    float expected = softwareStressKernel(softwareStressKernel(start[k]));
    EXPECT_EQ(data[k], expected) << k;
    EXPECT_TRUE(std::isfinite(data[k]) && data[k] >= 1.0f) << data[k];
  }
  EXPECT_NE(data[0], start[0]);
}

}  // namespace
}  // namespace orvane::platform
