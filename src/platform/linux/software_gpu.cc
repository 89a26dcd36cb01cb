/*
 * Runs the GPU interfaces on the CPU for one kernel, stress. A device builds a library only from
 * source that declares that kernel, and the library hands out only that function. An encoder
 * records each dispatch with its pipeline and buffer. commit runs the recorded work on a thread of
 * its own, applying softwareStressKernel to each float, and waitUntilCompleted or the command
 * buffer's destructor joins that thread.
 */
#include "platform/linux/software_gpu.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

// Reported as every pipeline's maximum threads per threadgroup.
constexpr std::uint64_t threadgroupLimit = 1024;
constexpr std::string_view stressDeclaration = "kernel void stress(";

class Function final : public GPUFunction {};

class Library final : public GPULibrary {
 public:
  std::shared_ptr<GPUFunction> newFunctionWithName(std::string_view name) override {
    if (name != "stress") return nullptr;
    return std::make_shared<Function>();
  }
};

class Pipeline final : public GPUComputePipelineState {
 public:
  std::uint64_t maxTotalThreadsPerThreadgroup() const override { return threadgroupLimit; }
};

class Buffer final : public GPUBuffer {
 public:
  // The length is rounded up to whole floats: 10 bytes hold 3 floats, while length() still reports
  // 10.
  explicit Buffer(std::size_t length) : floats_((length + sizeof(float) - 1) / sizeof(float)) {
    length_ = length;
  }
  void* contents() override { return floats_.data(); }
  std::size_t length() const override { return length_; }

 private:
  std::vector<float> floats_;
  std::size_t length_ = 0;
};

// One dispatch as it was encoded.
struct Dispatch {
  std::shared_ptr<GPUComputePipelineState> pipeline;
  std::shared_ptr<GPUBuffer> buffer;
  std::uint64_t threads = 0;
};

class Encoder final : public GPUComputeCommandEncoder {
 public:
  explicit Encoder(std::vector<Dispatch>& work) : work_(work) {}
  void setComputePipelineState(std::shared_ptr<GPUComputePipelineState> pipeline) override {
    pipeline_ = std::move(pipeline);
  }
  void setBuffer(std::shared_ptr<GPUBuffer> buffer, std::size_t offset,
                 std::size_t index) override {
    // Only a buffer at index 0 with offset 0 is kept; any other binding is ignored.
    if (index == 0 && offset == 0) buffer_ = std::move(buffer);
  }
  void dispatchThreads(GPUSize threads, GPUSize) override {
    // A dispatch is dropped after endEncoding, or before both a pipeline and a buffer are set. The
    // grid's width, height and depth multiply into one thread count; the threadgroup size is not
    // used.
    if (!ended_ && pipeline_ && buffer_)
      work_.push_back({pipeline_, buffer_, threads.width * threads.height * threads.depth});
  }
  void endEncoding() override { ended_ = true; }

 private:
  std::vector<Dispatch>& work_;
  std::shared_ptr<GPUComputePipelineState> pipeline_;
  std::shared_ptr<GPUBuffer> buffer_;
  bool ended_ = false;
};

class CommandBuffer final : public GPUCommandBuffer {
 public:
  // Joining here keeps a committed run's thread from outliving its command buffer.
  ~CommandBuffer() override { waitUntilCompleted(); }
  std::shared_ptr<GPUComputeCommandEncoder> computeCommandEncoder() override {
    // Once committed, the buffer hands out no further encoders.
    if (committed_) return nullptr;
    return std::make_shared<Encoder>(work_);
  }
  void commit() override {
    if (committed_) return;
    committed_ = true;
    // The thread owns the work (and through it the buffers) until it is done.
    runner_ = std::thread([work = std::move(work_)] {
      for (const auto& d : work) {
        auto* data = static_cast<float*>(d.buffer->contents());
        // Threads beyond the buffer's whole floats do not run: 8 threads on a 10-byte buffer touch
        // 2 floats.
        const auto n = std::min<std::uint64_t>(d.threads, d.buffer->length() / sizeof(float));
        for (std::uint64_t id = 0; id < n; ++id) data[id] = softwareStressKernel(data[id]);
      }
    });
  }
  void waitUntilCompleted() override {
    // Without a commit, or on a second wait, there is no thread to join, so this returns at once.
    if (runner_.joinable()) runner_.join();
  }

 private:
  std::vector<Dispatch> work_;
  bool committed_ = false;
  std::thread runner_;
};

class Queue final : public GPUCommandQueue {
 public:
  std::shared_ptr<GPUCommandBuffer> commandBuffer() override {
    return std::make_shared<CommandBuffer>();
  }
};

class Device final : public GPUDevice {
 public:
  std::shared_ptr<GPULibrary> newLibraryWithSource(const std::string& source) override {
    // Source lacking the stress declaration builds no library.
    if (source.find(stressDeclaration) == std::string::npos) return nullptr;
    return std::make_shared<Library>();
  }
  std::shared_ptr<GPUComputePipelineState> newComputePipelineStateWithFunction(
      std::shared_ptr<GPUFunction> function) override {
    if (!function) return nullptr;
    return std::make_shared<Pipeline>();
  }
  std::shared_ptr<GPUCommandQueue> newCommandQueue() override { return std::make_shared<Queue>(); }
  std::shared_ptr<GPUBuffer> newBufferWithLength(std::size_t length) override {
    if (length == 0) return nullptr;
    try {
      return std::make_shared<Buffer>(length);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
};

}  // namespace

std::shared_ptr<GPUDevice> SoftwareGPU::createSystemDefaultDevice() {
  return std::make_shared<Device>();
}

}  // namespace orvane::platform
