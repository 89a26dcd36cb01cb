/*
 * Tests KernelSMCService against a fake kernel that writes each call into a text log and answers
 * struct-method calls from an emulated SMC. Each test builds a KernelFixture, whose service owns
 * the fake while the test keeps a raw pointer to it. Through that pointer a test changes the
 * service handle, the open result or the answering client. The log expectations check the order of
 * the calls: match, open, then release, then the calls, then close when the client is destroyed.
 */
#include "platform/macos_sequences/kernel_smc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/smc_connection.h"
#include "test_support.h"

namespace orvane::platform {
namespace {

using ::testing::ElementsAre;

// Kernel calls that record each operation and answer struct-method calls from an
// emulated machine, shrinking the returned size the way a driver may.
class RecordingKernel final : public SMCKernelCalls {
 public:
  explicit RecordingKernel(std::vector<std::string>& log) : log_(log) {}
  EmulatedSMC emulated{
      testing::machineWith({{"FNum", "ui8 ", "02"}, {"F0Ac", "flt ", "00401c45"}})};
  KernelHandle service = 7;
  int openResult = 0;
  std::unique_ptr<SMCUserClient> smc = emulated.open();

  KernelHandle firstMatchingService(const char* name) override {
    log_.push_back("match " + std::string(name));
    return service;
  }
  int openService(KernelHandle s, std::uint32_t type, KernelHandle& connection) override {
    log_.push_back("open " + std::to_string(s) + " type " + std::to_string(type));
    if (openResult == 0) connection = 42;
    return openResult;
  }
  void release(KernelHandle object) override {
    log_.push_back("release " + std::to_string(object));
  }
  int callStructMethod(KernelHandle connection, std::uint32_t selector, const void* in,
                       std::size_t inSize, void* out, std::size_t& outSize) override {
    log_.push_back("call " + std::to_string(connection) + " selector " + std::to_string(selector) +
                   " in " + std::to_string(inSize) + " out " + std::to_string(outSize));
    // Any size other than 80 fails the call, so a client that passed on a shrunken size from an
    // earlier call would fail here.
    if (inSize != 80 || outSize != 80) return -1;
    SMCRecordBytes request, response;
    std::memcpy(request.data(), in, 80);
    std::memcpy(response.data(), out, 80);
    const int rc = smc->call(request, response);
    std::memcpy(out, response.data(), 80);
    // The fake reports fewer bytes than the capacity, as a driver may. A client that reused this
    // variable would then log "out 12" on its next call.
    outSize = 12;
    return rc;
  }
  void closeService(KernelHandle connection) override {
    log_.push_back("close " + std::to_string(connection));
  }

 private:
  std::vector<std::string>& log_;
};

struct KernelFixture {
  std::vector<std::string> log;
  RecordingKernel* kernel = nullptr;
  // The initializer runs after `log` is built and sets `kernel` before ownership moves to the
  // service, so the pointer stays valid as long as `service` lives.
  std::unique_ptr<KernelSMCService> service = [this] {
    auto k = std::make_unique<RecordingKernel>(log);
    kernel = k.get();
    return std::make_unique<KernelSMCService>(std::move(k));
  }();
};

TEST(KernelSMCService, OpensTheFirstServiceCallsWith80ByteRecordsAndClosesAtTheEnd) {
  KernelFixture f;
  {
    auto connection = SMCConnection::open(*f.service);
    ASSERT_TRUE(connection);
    EXPECT_THAT(f.log, ElementsAre("match AppleSMC", "open 7 type 0", "release 7"));
    f.log.clear();
    // Two calls of one read; the size the driver returned on the first call must not
    // shrink the second.
    auto read = connection->readKey("F0Ac");
    EXPECT_TRUE(read.success);
    EXPECT_EQ(read.bytes, (std::vector<std::uint8_t>{0x00, 0x40, 0x1c, 0x45}));
    EXPECT_THAT(f.log,
                ElementsAre("call 42 selector 2 in 80 out 80", "call 42 selector 2 in 80 out 80"));
    f.log.clear();
  }
  // Leaving the scope destroyed the connection and its client, which closed connection 42.
  EXPECT_THAT(f.log, ElementsAre("close 42"));
}

TEST(KernelSMCService, FailsToOpenWithoutLeavingAHandleBehind) {
  KernelFixture noService;
  // With no matching service, open returns before openService, so the log holds only the match and
  // there is nothing to release.
  noService.kernel->service = 0;
  EXPECT_FALSE(noService.service->open());
  EXPECT_THAT(noService.log, ElementsAre("match AppleSMC"));

  KernelFixture refused;
  // When open fails, the service handle is still released before the null client is returned.
  refused.kernel->openResult = int(0xE00002C2u);  // bad argument
  EXPECT_FALSE(refused.service->open());
  EXPECT_THAT(refused.log, ElementsAre("match AppleSMC", "open 7 type 0", "release 7"));
}

TEST(KernelSMCService, PassesTheKernelReturnCodeOfACallOn) {
  KernelFixture f;
  auto client = f.service->open();
  ASSERT_TRUE(client);
  struct Failing final : SMCUserClient {
    int call(const SMCRecordBytes&, SMCRecordBytes&) override { return int(0xE00002C1u); }
  };
  // The fake forwards calls to this client, which always fails; the assertion shows that
  // Client::call passes the kernel's code through unchanged.
  f.kernel->smc = std::make_unique<Failing>();
  SMCRecordBytes in{}, out{};
  EXPECT_EQ(client->call(in, out), int(0xE00002C1u));
}

}  // namespace
}  // namespace orvane::platform
