#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::platform {

// A compute GPU in the shape of Metal's objects, so the macOS back end maps one call to one
// Metal call. Objects are shared (std::shared_ptr, as Metal's references are counted): an
// object stays usable for as long as anyone holds it, also after the device or the Platform
// that made it has been dropped. Every "or null" result means that the step failed; nothing
// here throws. An object is used by one thread at a time; a command queue hands out command
// buffers to any thread.

struct GPUSize {
  std::uint64_t width = 1;
  std::uint64_t height = 1;
  std::uint64_t depth = 1;
};

// A kernel function taken from a library.
class GPUFunction {
 public:
  virtual ~GPUFunction() = default;
};

// Kernel source compiled for the device.
class GPULibrary {
 public:
  virtual ~GPULibrary() = default;
  // The kernel function `name`, or null when the library has none of that name.
  virtual std::shared_ptr<GPUFunction> newFunctionWithName(std::string_view name) = 0;
};

// A function made ready to dispatch.
class GPUComputePipelineState {
 public:
  virtual ~GPUComputePipelineState() = default;
  // The largest thread group this pipeline can be dispatched with (at least 1).
  virtual std::uint64_t maxTotalThreadsPerThreadgroup() const = 0;
};

// Memory shared between the CPU and the device.
class GPUBuffer {
 public:
  virtual ~GPUBuffer() = default;
  // The buffer's bytes, valid for the buffer's life; `length()` bytes, suitably aligned
  // for floats.
  virtual void* contents() = 0;
  virtual std::size_t length() const = 0;
};

// Records the commands of one compute pass.
class GPUComputeCommandEncoder {
 public:
  virtual ~GPUComputeCommandEncoder() = default;
  virtual void setComputePipelineState(std::shared_ptr<GPUComputePipelineState> pipeline) = 0;
  virtual void setBuffer(std::shared_ptr<GPUBuffer> buffer, std::size_t offset,
                         std::size_t index) = 0;
  // `threads` kernel threads in all, in groups of `threadsPerThreadgroup`.
  virtual void dispatchThreads(GPUSize threads, GPUSize threadsPerThreadgroup) = 0;
  virtual void endEncoding() = 0;
};

// One unit of work for the device: encoded, committed, then waited for.
class GPUCommandBuffer {
 public:
  virtual ~GPUCommandBuffer() = default;
  // An encoder for a compute pass, or null.
  virtual std::shared_ptr<GPUComputeCommandEncoder> computeCommandEncoder() = 0;
  // Hands the encoded work to the device; returns at once.
  virtual void commit() = 0;
  // Blocks until the committed work has run (at once when nothing was committed).
  virtual void waitUntilCompleted() = 0;
};

class GPUCommandQueue {
 public:
  virtual ~GPUCommandQueue() = default;
  // A new command buffer, or null.
  virtual std::shared_ptr<GPUCommandBuffer> commandBuffer() = 0;
};

class GPUDevice {
 public:
  virtual ~GPUDevice() = default;
  // Compiles kernel source text with default options; null when it does not compile (the
  // compiler's message is not kept).
  virtual std::shared_ptr<GPULibrary> newLibraryWithSource(const std::string& source) = 0;
  virtual std::shared_ptr<GPUComputePipelineState> newComputePipelineStateWithFunction(
      std::shared_ptr<GPUFunction> function) = 0;
  virtual std::shared_ptr<GPUCommandQueue> newCommandQueue() = 0;
  // A buffer of `length` bytes in storage shared with the CPU, or null.
  virtual std::shared_ptr<GPUBuffer> newBufferWithLength(std::size_t length) = 0;
};

// Where devices come from. Thread-safe.
class GPUDevices {
 public:
  virtual ~GPUDevices() = default;
  // The system's default device, a new handle on each call, or null when there is none.
  virtual std::shared_ptr<GPUDevice> createSystemDefaultDevice() = 0;
};

}  // namespace orvane::platform
