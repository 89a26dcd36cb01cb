// The GPU device over Metal, one call for each operation of platform/gpu_device.h; what is
// compiled, dispatched and waited for is the calibration load's. Built with automatic
// reference counting: every Metal object is held by a strong member of the object that
// wraps it, so it lives as long as that wrapper, and each operation drains what its calls
// autorelease in a pool of its own (the threads that call them drain none).
#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include "platform/macos/macos_backend.h"

namespace orvane::platform {
namespace {

NSString* text(std::string_view s) {
  return [NSString stringWithUTF8String:std::string(s).c_str()];
}

class MetalFunction final : public GPUFunction {
 public:
  explicit MetalFunction(id<MTLFunction> function) : function_(function) {}
  id<MTLFunction> function() const { return function_; }

 private:
  id<MTLFunction> function_;
};

class MetalLibrary final : public GPULibrary {
 public:
  explicit MetalLibrary(id<MTLLibrary> library) : library_(library) {}
  std::shared_ptr<GPUFunction> newFunctionWithName(std::string_view name) override {
    @autoreleasepool {
      NSString* functionName = text(name);
      if (!functionName) return nullptr;
      id<MTLFunction> function = [library_ newFunctionWithName:functionName];
      if (!function) return nullptr;
      return std::make_shared<MetalFunction>(function);
    }
  }

 private:
  id<MTLLibrary> library_;
};

class MetalPipeline final : public GPUComputePipelineState {
 public:
  explicit MetalPipeline(id<MTLComputePipelineState> pipeline) : pipeline_(pipeline) {}
  std::uint64_t maxTotalThreadsPerThreadgroup() const override {
    const NSUInteger n = [pipeline_ maxTotalThreadsPerThreadgroup];
    return n > 0 ? n : 1;
  }
  id<MTLComputePipelineState> pipeline() const { return pipeline_; }

 private:
  id<MTLComputePipelineState> pipeline_;
};

class MetalBuffer final : public GPUBuffer {
 public:
  explicit MetalBuffer(id<MTLBuffer> buffer) : buffer_(buffer) {}
  void* contents() override { return [buffer_ contents]; }
  std::size_t length() const override { return [buffer_ length]; }
  id<MTLBuffer> buffer() const { return buffer_; }

 private:
  id<MTLBuffer> buffer_;
};

// Metal takes an encoder released before its end, or used after it, for a fault of the
// program, so the wrapper ends it exactly once and ignores calls after the end.
class MetalEncoder final : public GPUComputeCommandEncoder {
 public:
  explicit MetalEncoder(id<MTLComputeCommandEncoder> encoder) : encoder_(encoder) {}
  ~MetalEncoder() override { endEncoding(); }

  void setComputePipelineState(std::shared_ptr<GPUComputePipelineState> pipeline) override {
    auto* metal = dynamic_cast<MetalPipeline*>(pipeline.get());
    if (ended_ || !metal) return;
    [encoder_ setComputePipelineState:metal->pipeline()];
    pipelineSet_ = true;
  }
  void setBuffer(std::shared_ptr<GPUBuffer> buffer, std::size_t offset,
                 std::size_t index) override {
    auto* metal = dynamic_cast<MetalBuffer*>(buffer.get());
    if (ended_ || !metal) return;
    [encoder_ setBuffer:metal->buffer() offset:offset atIndex:index];
  }
  void dispatchThreads(GPUSize threads, GPUSize threadsPerThreadgroup) override {
    // A dispatch without a pipeline is a fault of the device, not an empty pass.
    if (ended_ || !pipelineSet_) return;
    [encoder_ dispatchThreads:MTLSizeMake(threads.width, threads.height, threads.depth)
        threadsPerThreadgroup:MTLSizeMake(threadsPerThreadgroup.width, threadsPerThreadgroup.height,
                                          threadsPerThreadgroup.depth)];
  }
  void endEncoding() override {
    if (ended_) return;
    ended_ = true;
    [encoder_ endEncoding];
  }

 private:
  id<MTLComputeCommandEncoder> encoder_;
  bool pipelineSet_ = false;
  bool ended_ = false;
};

class MetalCommandBuffer final : public GPUCommandBuffer {
 public:
  explicit MetalCommandBuffer(id<MTLCommandBuffer> commands) : commands_(commands) {}

  std::shared_ptr<GPUComputeCommandEncoder> computeCommandEncoder() override {
    if (committed_) return nullptr;
    @autoreleasepool {
      id<MTLComputeCommandEncoder> encoder = [commands_ computeCommandEncoder];
      if (!encoder) return nullptr;
      return std::make_shared<MetalEncoder>(encoder);
    }
  }
  void commit() override {
    if (committed_) return;
    committed_ = true;
    @autoreleasepool {
      [commands_ commit];
    }
  }
  void waitUntilCompleted() override {
    // Metal would wait for ever on a buffer that was never committed.
    if (!committed_) return;
    @autoreleasepool {
      [commands_ waitUntilCompleted];
    }
  }

 private:
  id<MTLCommandBuffer> commands_;
  bool committed_ = false;
};

class MetalQueue final : public GPUCommandQueue {
 public:
  explicit MetalQueue(id<MTLCommandQueue> queue) : queue_(queue) {}
  std::shared_ptr<GPUCommandBuffer> commandBuffer() override {
    @autoreleasepool {
      id<MTLCommandBuffer> commands = [queue_ commandBuffer];
      if (!commands) return nullptr;
      return std::make_shared<MetalCommandBuffer>(commands);
    }
  }

 private:
  id<MTLCommandQueue> queue_;
};

class MetalDevice final : public GPUDevice {
 public:
  explicit MetalDevice(id<MTLDevice> device) : device_(device) {}

  std::shared_ptr<GPULibrary> newLibraryWithSource(const std::string& source) override {
    @autoreleasepool {
      NSString* kernelSource = text(source);
      if (!kernelSource) return nullptr;
      NSError* error = nil;  // the compiler's message is not kept
      id<MTLLibrary> library = [device_ newLibraryWithSource:kernelSource options:nil error:&error];
      if (!library) return nullptr;
      return std::make_shared<MetalLibrary>(library);
    }
  }
  std::shared_ptr<GPUComputePipelineState> newComputePipelineStateWithFunction(
      std::shared_ptr<GPUFunction> function) override {
    auto* metal = dynamic_cast<MetalFunction*>(function.get());
    if (!metal) return nullptr;
    @autoreleasepool {
      NSError* error = nil;
      id<MTLComputePipelineState> pipeline =
          [device_ newComputePipelineStateWithFunction:metal->function() error:&error];
      if (!pipeline) return nullptr;
      return std::make_shared<MetalPipeline>(pipeline);
    }
  }
  std::shared_ptr<GPUCommandQueue> newCommandQueue() override {
    @autoreleasepool {
      id<MTLCommandQueue> queue = [device_ newCommandQueue];
      if (!queue) return nullptr;
      return std::make_shared<MetalQueue>(queue);
    }
  }
  std::shared_ptr<GPUBuffer> newBufferWithLength(std::size_t length) override {
    // No buffer of no bytes, as on every device of this interface.
    if (length == 0) return nullptr;
    @autoreleasepool {
      id<MTLBuffer> buffer = [device_ newBufferWithLength:length
                                                  options:MTLResourceStorageModeShared];
      if (!buffer) return nullptr;
      return std::make_shared<MetalBuffer>(buffer);
    }
  }

 private:
  id<MTLDevice> device_;
};

class MetalDevices final : public GPUDevices {
 public:
  std::shared_ptr<GPUDevice> createSystemDefaultDevice() override {
    @autoreleasepool {
      id<MTLDevice> device = MTLCreateSystemDefaultDevice();
      if (!device) return nullptr;
      return std::make_shared<MetalDevice>(device);
    }
  }
};

}  // namespace

std::unique_ptr<GPUDevices> makeMetalDevices() { return std::make_unique<MetalDevices>(); }

}  // namespace orvane::platform
