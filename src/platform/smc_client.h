#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace orvane::platform {

// One 80-byte request or response record exchanged with the SMC user client.
using SMCRecordBytes = std::array<std::uint8_t, 80>;

// An open connection to the SMC's user client. Closing happens in the destructor.
// Not thread-safe: one thread at a time, like the kernel object behind it.
class SMCUserClient {
 public:
  virtual ~SMCUserClient() = default;
  // One struct-method call with selector 2: `in` is the request, `out` receives the
  // response (80 bytes). Returns 0 on success and a non-zero kernel return code otherwise;
  // after a failed call `out` holds whatever the kernel left there.
  virtual int call(const SMCRecordBytes& in, SMCRecordBytes& out) = 0;
};

// Finds and opens the "AppleSMC" service. Thread-safe.
class SMCService {
 public:
  virtual ~SMCService() = default;
  // A new connection, or nullptr when the service cannot be found or opened.
  virtual std::unique_ptr<SMCUserClient> open() = 0;
};

}  // namespace orvane::platform
