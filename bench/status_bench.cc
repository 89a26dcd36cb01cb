// One `status` snapshot against the very same user-client calls replayed raw on the same
// in-memory client: the difference is what SMCConnection and FanControl add over the calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "core/fan_control.h"
#include "platform/emulator/emulated_smc.h"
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
  FanControl fc(p.platform, EventLog(p.platform));
  recorder.requests.clear();
  fc.status();
  return recorder.requests;
}

void BM_StatusSnapshot(benchmark::State& state) {
  testing::FakePlatform p;
  FanControl fc(p.platform, EventLog(p.platform));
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

// Both loops in alternating batches; the fastest batch of each stands for its cost, which
// keeps the figure steady on a busy machine. Reports what the snapshot adds, in percent.
void BM_SnapshotOverheadPercent(benchmark::State& state) {
  testing::FakePlatform p;
  FanControl fc(p.platform, EventLog(p.platform));
  auto client = p.smc.open();
  const auto requests = snapshotRequests();
  platform::SMCRecordBytes out{};
  using Clock = std::chrono::steady_clock;
  constexpr int batch = 200;
  double bestSnapshot = 1e300, bestRaw = 1e300;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(fc.status());
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i)
      for (const auto& in : requests) benchmark::DoNotOptimize(client->call(in, out));
    auto t2 = Clock::now();
    bestSnapshot = std::min(bestSnapshot, std::chrono::duration<double>(t1 - t0).count());
    bestRaw = std::min(bestRaw, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["overhead_pct"] = (bestSnapshot / bestRaw - 1.0) * 100.0;
  state.counters["snapshot_ns"] = bestSnapshot / batch * 1e9;
  state.counters["raw_calls_ns"] = bestRaw / batch * 1e9;
}
BENCHMARK(BM_SnapshotOverheadPercent)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
