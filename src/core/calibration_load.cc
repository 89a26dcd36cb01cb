// The load of a calibration: spinning CPU threads and a GPU kernel dispatched back to back,
// both switched by one running flag.
#include <chrono>
#include <cmath>
#include <utility>

#include "core/calibration_runner.h"
#include "platform/thread_priority.h"

namespace orvane {

// Metal source compiled at run time. Each GPU thread reads its own element, runs 2000 rounds of
// transcendental maths on it and writes it back, so one dispatch keeps the GPU busy for a while.
const std::string_view stressKernelSource =
    "#include <metal_stdlib>\n"
    "using namespace metal;\n"
    "\n"
    "kernel void stress(device float *data [[buffer(0)]],\n"
    "                  uint id [[thread_position_in_grid]]) {\n"
    "    float x = data[id];\n"
    "    for (int i = 0; i < 2000; i++) {\n"
    "        x = sin(x) * cos(x) + tan(x * 0.01);\n"
    "        x = fma(x, x, float(i) * 0.001);\n"
    "        x = sqrt(abs(x) + 1.0);\n"
    "    }\n"
    "    data[id] = x;\n"
    "}";

namespace {

// The element count is this times the intensity, never below minGPUElements.
constexpr std::int64_t gpuElementsAtFullIntensity = 4194304;  // 2^22
constexpr std::int64_t minGPUElements = 1024;
// stopStress sleeps this long after lowering the flag, whether or not any thread is running.
constexpr auto stopGrace = std::chrono::seconds(2);

}  // namespace

// Checking the period as well as the flag means a thread from an earlier start ends even if a
// later start has raised running again before it noticed.
bool CalibrationRunner::StressState::keepGoing(std::uint64_t ownPeriod) {
  std::lock_guard guard(lock);
  return running && period == ownPeriod;
}

// Starts a detached load thread; false when the system refuses a thread.
bool CalibrationRunner::startThread(std::function<void()> body) {
  // The count goes up before the thread exists and comes back down if creation throws, so it never
  // reads low while a thread is starting. The shared state outlives the runner because every
  // thread holds a reference.
  auto state = stress_;
  state->live.fetch_add(1);
  try {
    std::thread thread([state, body = std::move(body)] {
      platform::raiseThreadPriority();
      body();
      state->live.fetch_sub(1);
    });
    stressThreads_.push_back(thread.get_id());
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    state->live.fetch_sub(1);
    return false;
  }
}

void CalibrationRunner::startStress(float intensity) {
  std::uint64_t period = 0;
  {
    std::lock_guard guard(stress_->lock);
    // A second start while running does nothing; each real start gets a new period.
    if (stress_->running) return;
    stress_->running = true;
    period = ++stress_->period;
  }
  if (stressType_ != CalibrationStressType::gpu) {
    // Truncated, then at least 1: 0.3 × 10 CPUs gives 3, and 0.01 × 10 gives 0, raised to 1.
    auto n = std::int64_t(intensity * float(platform_.system->activeProcessorCount()));
    if (n < 1) n = 1;
    for (std::int64_t i = 0; i < n; ++i) {
      // The load is this loop: the threads contend for the lock as fast as they can.
      startThread([state = stress_, period] {
        while (state->keepGoing(period)) {
        }
      });
    }
  }
  // CPU threads are already running here, so a GPU set-up failure leaves the CPU load on.
  if (stressType_ != CalibrationStressType::cpu) startGPUStress(intensity);
}

void CalibrationRunner::startGPUStress(float intensity) {
  auto device = platform_.gpu->createSystemDefaultDevice();
  if (!device) {
    send("Warning: Metal device not available, running CPU-only stress");
    return;
  }
  std::shared_ptr<platform::GPUComputePipelineState> pipeline;
  std::shared_ptr<platform::GPUCommandQueue> queue;
  if (auto library = device->newLibraryWithSource(std::string(stressKernelSource))) {
    if (auto function = library->newFunctionWithName("stress")) {
      pipeline = device->newComputePipelineStateWithFunction(std::move(function));
      if (pipeline) queue = device->newCommandQueue();
    }
  }
  if (!pipeline || !queue) {
    send("Warning: Metal pipeline setup failed, running CPU-only stress");
    return;
  }
  // 0.01 × 4194304 = 41943.04, truncated to 41943; 0.0002 gives 838, raised to 1024.
  auto count = std::int64_t(intensity * float(gpuElementsAtFullIntensity));
  if (count < minGPUElements) count = minGPUElements;
  auto buffer = device->newBufferWithLength(std::size_t(count) * sizeof(float));
  if (!buffer) {
    send("Warning: Metal buffer allocation failed, running CPU-only stress");
    return;
  }
  auto* data = static_cast<float*>(buffer->contents());
  // Start values cycle 0, 0.001, … 0.999 and wrap every 1000 elements.
  for (std::int64_t k = 0; k < count; ++k) data[k] = float(k % 1000) * 0.001f;

  gpuDevice_ = device;
  gpuPipeline_ = pipeline;
  gpuQueue_ = queue;
  gpuBuffer_ = buffer;
  gpuElementCount_ = count;

  std::uint64_t period = 0;
  {
    std::lock_guard guard(stress_->lock);
    period = stress_->period;
  }
  // The thread holds its own references: a pass may outlast the grace of stopStress.
  startThread([state = stress_, period, pipeline, queue, buffer, count] {
    const std::uint64_t tpg = pipeline->maxTotalThreadsPerThreadgroup();
    while (state->keepGoing(period)) {
      auto commands = queue->commandBuffer();
      if (!commands) continue;
      auto encoder = commands->computeCommandEncoder();
      if (!encoder) continue;
      encoder->setComputePipelineState(pipeline);
      encoder->setBuffer(buffer, 0, 0);
      encoder->dispatchThreads({std::uint64_t(count), 1, 1}, {tpg, 1, 1});
      encoder->endEncoding();
      commands->commit();
      // Waiting for each pass before encoding the next keeps one pass in flight, and the flag is
      // checked between passes.
      commands->waitUntilCompleted();
    }
  });
}

// Thread ids and the runner's GPU references are dropped after the grace, but detached threads may
// still be running. gpuElementCount_ is kept.
void CalibrationRunner::stopStress() {
  {
    std::lock_guard guard(stress_->lock);
    stress_->running = false;
  }
  platform_.clock->sleepFor(stopGrace);
  stressThreads_.clear();
  gpuBuffer_.reset();
  gpuPipeline_.reset();
  gpuQueue_.reset();
  gpuDevice_.reset();
}

}  // namespace orvane
