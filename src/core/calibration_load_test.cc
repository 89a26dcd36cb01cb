// The calibration load: CPU spinner threads and the GPU kernel behind one running flag.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/calibration_runner.h"
#include "test_support.h"

namespace orvane {
namespace {

using testing::eventually;

using Fail = testing::FakeGPU::Fail;

// Records each progress line together with the stress thread count at that moment, to show whether
// CPU threads began before a GPU warning.
struct LoadRig {
  explicit LoadRig(CalibrationStressType type, int cpus = 10) {
    fake.system.cpus = cpus;
    fake.system.home = home.path();
    fans = std::make_shared<FanControl>(fake.platform, EventLog(fake.platform));
    runner = std::make_unique<CalibrationRunner>(fans, CalibrationMode::quick, type, fake.platform);
    runner->onProgress = [this](const std::string& line) {
      lines.push_back(line);
      threadsAtLine.push_back(runner->stressThreadCount());
    };
  }
  // Stops the load and sees every thread end.
  void stopAndSeeAllEnd() {
    const auto before = fake.clock.sleptTotal();
    runner->stopStress();
    EXPECT_EQ(fake.clock.sleptTotal() - before, std::chrono::seconds(2));
    EXPECT_EQ(runner->stressThreadCount(), 0u);
    EXPECT_FALSE(runner->hasGPUObjects());
    EXPECT_TRUE(eventually([&] { return runner->runningLoadThreads() == 0; }));
  }

  testing::TempDir home;
  testing::FakePlatform fake;
  std::shared_ptr<FanControl> fans;
  std::unique_ptr<CalibrationRunner> runner;
  std::vector<std::string> lines;
  std::vector<std::size_t> threadsAtLine;
};

// With 10 CPUs: 0.5 gives 5 threads, 0.3 gives 3, and both 0.1 and 0.01 give 1, the latter after
// the minimum.
TEST(CalibrationLoad, CPUThreadCountFollowsIntensityAndEveryThreadEndsAfterStop) {
  struct Case {
    float intensity;
    std::size_t threads;
  } cases[] = {{0.5f, 5}, {0.3f, 3}, {0.1f, 1}, {0.01f, 1}};
  for (const auto& c : cases) {
    LoadRig rig(CalibrationStressType::cpu);
    rig.runner->startStress(c.intensity);
    EXPECT_EQ(rig.runner->stressThreadCount(), c.threads) << c.intensity;
    EXPECT_TRUE(eventually([&] { return rig.runner->runningLoadThreads() == int(c.threads); }));
    // Running: a second start changes nothing.
    rig.runner->startStress(0.5f);
    EXPECT_EQ(rig.runner->stressThreadCount(), c.threads);
    EXPECT_EQ(rig.runner->runningLoadThreads(), int(c.threads));
    rig.stopAndSeeAllEnd();
    EXPECT_TRUE(rig.fake.gpu.operations().empty()) << "type cpu never touches the GPU";
  }
}

// 0.5 × 2^22 = 2097152; 0.0002 × 2^22 truncates to 838 and is raised to 1024, as is 0.
TEST(CalibrationLoad, GPUBufferSizeAndStartValuesFollowIntensity) {
  struct Case {
    float intensity;
    std::int64_t elements;
  } cases[] = {{0.5f, 2097152}, {0.1f, 419430},  {0.02f, 83886}, {0.01f, 41943},
               {0.001f, 4194},  {0.0002f, 1024}, {0.0f, 1024}};
  for (const auto& c : cases) {
    LoadRig rig(CalibrationStressType::gpu);
    rig.runner->startStress(c.intensity);
    EXPECT_EQ(rig.runner->gpuElementCount(), c.elements) << c.intensity;
    EXPECT_EQ(rig.runner->stressThreadCount(), 1u) << "the submitting thread only";
    EXPECT_TRUE(rig.runner->hasGPUObjects());
    auto buffers = rig.fake.gpu.buffers();
    ASSERT_EQ(buffers.size(), 1u);
    // Four bytes per float element.
    ASSERT_EQ(buffers[0]->length(), std::size_t(c.elements) * 4);
    const auto* data = static_cast<const float*>(buffers[0]->contents());
    // Index 1000 checks that the start values wrap back to 0.
    for (auto [k, v] :
         {std::pair{0, 0.0f}, {1, 0.001f}, {999, 0.999f}, {1000, 0.0f}, {1001, 0.001f}})
      EXPECT_FLOAT_EQ(data[k], v) << k;
    rig.stopAndSeeAllEnd();
    EXPECT_EQ(rig.runner->gpuElementCount(), c.elements) << "kept after the stop";
  }
}

// 0.01 gives 41943 elements, so 167772 bytes. The fake's threadgroup size of 512 comes back from
// maxTotalThreadsPerThreadgroup and appears in the dispatch.
TEST(CalibrationLoad, GPULoadCompilesTheKernelAndDispatchesOnePassAtATime) {
  LoadRig rig(CalibrationStressType::gpu);
  rig.fake.gpu.threadgroupSize = 512;
  rig.runner->startStress(0.01f);
  ASSERT_TRUE(eventually([&] { return rig.fake.gpu.passes() >= 3; }));
  const std::vector<std::string> expected{"device",
                                          "library",
                                          "function stress",
                                          "pipeline",
                                          "queue",
                                          "buffer 167772",
                                          "command buffer",
                                          "encoder",
                                          "set pipeline",
                                          "set buffer of 167772 bytes at 0 index 0",
                                          "dispatch 41943x1x1 in 512x1x1",
                                          "end encoding",
                                          "commit",
                                          "wait"};
  auto ops = rig.fake.gpu.operations();
  ASSERT_GE(ops.size(), expected.size());
  // Only the set-up and the first pass are compared, because later passes keep adding operations.
  ops.resize(expected.size());
  EXPECT_EQ(ops, expected);
  const char* kernel[] = {"#include <metal_stdlib>",
                          "using namespace metal;",
                          "",
                          "kernel void stress(device float *data [[buffer(0)]],",
                          "                  uint id [[thread_position_in_grid]]) {",
                          "    float x = data[id];",
                          "    for (int i = 0; i < 2000; i++) {",
                          "        x = sin(x) * cos(x) + tan(x * 0.01);",
                          "        x = fma(x, x, float(i) * 0.001);",
                          "        x = sqrt(abs(x) + 1.0);",
                          "    }",
                          "    data[id] = x;",
                          "}"};
  std::string source;
  for (const char* line : kernel) source += (source.empty() ? "" : "\n") + std::string(line);
  ASSERT_EQ(rig.fake.gpu.sources().size(), 1u);
  EXPECT_EQ(rig.fake.gpu.sources()[0], source);
  // The length pins the exact text, including the newlines joined between lines.
  EXPECT_EQ(source.size(), 362u);
  rig.stopAndSeeAllEnd();
  const int passes = rig.fake.gpu.passes();
  // A second stop after every thread has ended must add no pass.
  rig.runner->stopStress();
  EXPECT_EQ(rig.fake.gpu.passes(), passes) << "no pass after the submitting thread ended";
}

// Library, function, pipeline and queue failures all share the pipeline warning. With 4 CPUs at
// 0.5 there are 2 CPU threads, and each start adds one more copy of the warning.
TEST(CalibrationLoad, GPUSetUpFailuresWarnAndLeaveTheCPULoadRunning) {
  const std::string device = "Warning: Metal device not available, running CPU-only stress";
  const std::string pipeline = "Warning: Metal pipeline setup failed, running CPU-only stress";
  const std::string buffer = "Warning: Metal buffer allocation failed, running CPU-only stress";
  struct Case {
    Fail fail;
    std::string warning;
  } cases[] = {{Fail::device, device},     {Fail::library, pipeline}, {Fail::function, pipeline},
               {Fail::pipeline, pipeline}, {Fail::queue, pipeline},   {Fail::buffer, buffer}};
  for (const auto& c : cases) {
    LoadRig rig(CalibrationStressType::combined, 4);
    rig.fake.gpu.fail = c.fail;
    for (int start = 0; start < 2; ++start) {
      rig.runner->startStress(0.5f);
      EXPECT_EQ(rig.lines, std::vector<std::string>(std::size_t(start) + 1, c.warning));
      // The thread count at the moment of the warning proves the CPU threads started first.
      EXPECT_EQ(rig.threadsAtLine.back(), 2u) << "CPU threads start before the GPU set-up";
      EXPECT_EQ(rig.runner->stressThreadCount(), 2u) << "no submitting thread";
      EXPECT_FALSE(rig.runner->hasGPUObjects());
      rig.stopAndSeeAllEnd();
    }
  }
  // The gpu type with no device leaves no load thread at all.
  LoadRig gpuOnly(CalibrationStressType::gpu);
  gpuOnly.fake.gpu.fail = Fail::device;
  gpuOnly.runner->startStress(0.5f);
  EXPECT_EQ(gpuOnly.runner->stressThreadCount(), 0u) << "type gpu starts no CPU thread";
  gpuOnly.stopAndSeeAllEnd();
}

// With 2 CPUs, 0.5 gives 1 CPU thread plus the submitter. 0.01 gives 0, raised to 1, plus the
// submitter, with 41943 elements.
TEST(CalibrationLoad, StopWithoutLoadStillWaitsTheGraceAndALaterStartRunsAfresh) {
  LoadRig rig(CalibrationStressType::combined, 2);
  rig.stopAndSeeAllEnd();
  rig.runner->startStress(0.5f);
  EXPECT_EQ(rig.runner->stressThreadCount(), 2u);
  rig.stopAndSeeAllEnd();
  rig.runner->startStress(0.01f);
  EXPECT_EQ(rig.runner->stressThreadCount(), 2u) << "one CPU thread and the submitting one";
  EXPECT_EQ(rig.runner->gpuElementCount(), 41943);
  // The stop dropped the first buffer's references, so the second start allocates its own.
  EXPECT_EQ(rig.fake.gpu.buffers().size(), 2u) << "every start builds the GPU objects afresh";
  rig.stopAndSeeAllEnd();
}

// 4 CPUs × 0.5 gives 2 CPU threads plus the GPU submitter, hence 3.
TEST(CalibrationLoad, ARunnerDestroyedWhileTheLoadRunsLetsItsThreadsEnd) {
  auto rig = std::make_unique<LoadRig>(CalibrationStressType::combined, 4);
  rig->runner->startStress(0.5f);
  const auto running = rig->runner->loadThreadCounter();
  ASSERT_TRUE(eventually([&] { return running->load() == 3; }));
  // The threads own the flag jointly with the runner and hold their own GPU objects.
  rig->runner.reset();
  // The counter and flag are shared with the threads, so they can still see the flag and end after
  // the runner is gone.
  EXPECT_TRUE(eventually([&] { return running->load() == 0; }));
}

}  // namespace
}  // namespace orvane
