#include "platform/macos_sequences/kernel_smc.h"

namespace orvane::platform {
namespace {

constexpr const char* serviceName = "AppleSMC";
constexpr std::uint32_t connectionType = 0;
constexpr std::uint32_t structMethodSelector = 2;

}  // namespace

class KernelSMCService::Client final : public SMCUserClient {
 public:
  Client(SMCKernelCalls& calls, KernelHandle connection) : calls_(calls), connection_(connection) {}
  ~Client() override { calls_.closeService(connection_); }

  int call(const SMCRecordBytes& in, SMCRecordBytes& out) override {
    // The driver overwrites the size with what it returned, so it is set anew every time.
    std::size_t outSize = out.size();
    return calls_.callStructMethod(connection_, structMethodSelector, in.data(), in.size(),
                                   out.data(), outSize);
  }

 private:
  SMCKernelCalls& calls_;
  const KernelHandle connection_;
};

KernelSMCService::KernelSMCService(std::unique_ptr<SMCKernelCalls> calls)
    : calls_(std::move(calls)) {}

std::unique_ptr<SMCUserClient> KernelSMCService::open() {
  const KernelHandle service = calls_->firstMatchingService(serviceName);
  if (service == 0) return nullptr;
  KernelHandle connection = 0;
  const int rc = calls_->openService(service, connectionType, connection);
  // The connection keeps the service alive on its own.
  calls_->release(service);
  if (rc != 0) return nullptr;
  return std::make_unique<Client>(*calls_, connection);
}

}  // namespace orvane::platform
