#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/smc_client.h"

namespace orvane::platform {

// A handle of a kernel object (a Mach port name on macOS; 0 is no object).
using KernelHandle = std::uint32_t;

// The kernel calls behind the SMC user client, one to one: on macOS the IOKit functions
// of the same purpose, in tests a recording fake. Return codes are the kernel's, 0 for
// success. Thread-safe.
class SMCKernelCalls {
 public:
  virtual ~SMCKernelCalls() = default;
  // The first registered service whose provider class is `name`; 0 when none matches.
  // The caller releases it.
  virtual KernelHandle firstMatchingService(const char* name) = 0;
  // Opens a user-client connection of `type` to `service` for this task.
  virtual int openService(KernelHandle service, std::uint32_t type, KernelHandle& connection) = 0;
  // Releases a service handle (never a connection: those are closed).
  virtual void release(KernelHandle object) = 0;
  // One struct-method call without scalars. `outSize` holds the capacity of `out` on entry
  // and the bytes the driver returned afterwards.
  virtual int callStructMethod(KernelHandle connection, std::uint32_t selector, const void* in,
                               std::size_t inSize, void* out, std::size_t& outSize) = 0;
  // Ends a connection.
  virtual void closeService(KernelHandle connection) = 0;
};

// The "AppleSMC" user client over the kernel's calls: the first matching service only,
// opened with connection type 0 and released once open; every command one struct-method
// call with selector 2 and an 80-byte record in and out; the connection closed when the
// client is destroyed.
class KernelSMCService final : public SMCService {
 public:
  explicit KernelSMCService(std::unique_ptr<SMCKernelCalls> calls);
  std::unique_ptr<SMCUserClient> open() override;

 private:
  class Client;
  std::unique_ptr<SMCKernelCalls> calls_;
};

}  // namespace orvane::platform
