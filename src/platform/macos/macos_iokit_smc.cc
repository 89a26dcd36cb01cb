// The SMC user client's IOKit calls, nothing more: the order of the calls, what is
// released when, and the record sizes are KernelSMCService's.
#include <IOKit/IOKitLib.h>
#include <mach/mach.h>

#include "platform/macos/macos_backend.h"

namespace orvane::platform {
namespace {

static_assert(sizeof(io_object_t) == sizeof(KernelHandle));
static_assert(sizeof(io_connect_t) == sizeof(KernelHandle));

class IOKitSMCCalls final : public SMCKernelCalls {
 public:
  KernelHandle firstMatchingService(const char* name) override {
    CFMutableDictionaryRef matching = IOServiceMatching(name);
    if (!matching) return IO_OBJECT_NULL;
    // Consumes `matching`. MACH_PORT_NULL is the default main port on every SDK, where
    // kIOMainPortDefault exists only from macOS 12 and its older name is deprecated.
    return IOServiceGetMatchingService(MACH_PORT_NULL, matching);
  }

  int openService(KernelHandle service, std::uint32_t type, KernelHandle& connection) override {
    io_connect_t opened = IO_OBJECT_NULL;
    const kern_return_t rc = IOServiceOpen(service, mach_task_self(), type, &opened);
    if (rc == KERN_SUCCESS) connection = opened;
    return rc;
  }

  void release(KernelHandle object) override { IOObjectRelease(object); }

  int callStructMethod(KernelHandle connection, std::uint32_t selector, const void* in,
                       std::size_t inSize, void* out, std::size_t& outSize) override {
    return IOConnectCallStructMethod(connection, selector, in, inSize, out, &outSize);
  }

  void closeService(KernelHandle connection) override { IOServiceClose(connection); }
};

}  // namespace

std::unique_ptr<SMCKernelCalls> makeIOKitSMCCalls() { return std::make_unique<IOKitSMCCalls>(); }

}  // namespace orvane::platform
