// One `status` snapshot against the very same user-client calls replayed raw on the same
// in-memory client: the difference is what SMCConnection and FanControl add over the calls.
#include <benchmark/benchmark.h>

#include "core/fan_control.h"
#include "platform/emulated_smc.h"
#include "test_support.h"

namespace {

using namespace orvane;

// Passes calls through to the emulator and keeps the request records of one snapshot.
class RecordingService final : public platform::SMCService {
 public:
  explicit RecordingService(platform::SMCService& inner) : inner_(inner) {}
  std::vector<platform::SMCRecordBytes> requests;
  std::unique_ptr<platform::SMCUserClient> open() override {
    struct Client final : platform::SMCUserClient {
      std::unique_ptr<platform::SMCUserClient> inner;
      std::vector<platform::SMCRecordBytes>* log;
      int call(const platform::SMCRecordBytes& in, platform::SMCRecordBytes& out) override {
        log->push_back(in);
        return inner->call(in, out);
      }
    };
    auto c = std::make_unique<Client>();
    c->inner = inner_.open();
    c->log = &requests;
    return c;
  }

 private:
  platform::SMCService& inner_;
};

std::vector<platform::SMCRecordBytes> snapshotRequests() {
  testing::FakePlatform p;
  RecordingService recorder(p.smc);
  p.platform.smc = &recorder;
  FanControl fc(p.platform);
  recorder.requests.clear();
  fc.status();
  return recorder.requests;
}

void BM_StatusSnapshot(benchmark::State& state) {
  testing::FakePlatform p;
  FanControl fc(p.platform);
  for (auto _ : state) benchmark::DoNotOptimize(fc.status());
  state.counters["calls"] = double(snapshotRequests().size());
}
BENCHMARK(BM_StatusSnapshot);

void BM_RawClientCalls(benchmark::State& state) {
  testing::FakePlatform p;
  auto client = p.smc.open();
  const auto requests = snapshotRequests();
  platform::SMCRecordBytes out{};
  for (auto _ : state) {
    for (const auto& in : requests) benchmark::DoNotOptimize(client->call(in, out));
  }
  state.counters["calls"] = double(requests.size());
}
BENCHMARK(BM_RawClientCalls);

}  // namespace

BENCHMARK_MAIN();
