#pragma once

#include "platform/gpu_device.h"
#include "platform/stress_arithmetic.h"

namespace orvane::platform {

// A GPU made of one CPU thread per dispatch, for hosts without one. Its compiler knows one
// kernel, "stress" (the calibration load: 2000 rounds of sin, cos, tan, fma and sqrt on each
// float of buffer 0), and takes any source that declares it; a source that declares no
// kernel it knows does not compile. A committed command buffer runs its dispatches on a
// thread of its own; waitUntilCompleted waits for that thread.
class SoftwareGPU final : public GPUDevices {
 public:
  std::shared_ptr<GPUDevice> createSystemDefaultDevice() override;
};

}  // namespace orvane::platform
