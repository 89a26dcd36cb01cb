// One monitor tick on an in-memory SMC against the very SMC calls that tick makes,
// replayed raw: the difference is the tick's own CPU cost (snapshot decoding, peaks,
// control step, and every 20th tick the spike check), without the SMC; and one line of the
// event log, which a tick writes when it changes the fans.
#include <benchmark/benchmark.h>

#include "core/fan_control.h"
#include "core/logger.h"
#include "core/thermal_monitor.h"
#include "platform/emulator/emulated_smc.h"
#include "test_support.h"

namespace {

using namespace orvane;

// Passes calls through and keeps the request records while `recording`.
class RecordingService final : public platform::SMCService {
 public:
  explicit RecordingService(platform::SMCService& inner) : inner_(inner) {}
  bool recording = false;
  std::vector<platform::SMCRecordBytes> requests;
  std::unique_ptr<platform::SMCUserClient> open() override {
    struct Client final : platform::SMCUserClient {
      std::unique_ptr<platform::SMCUserClient> inner;
      RecordingService* owner;
      int call(const platform::SMCRecordBytes& in, platform::SMCRecordBytes& out) override {
        if (owner->recording) owner->requests.push_back(in);
        return inner->call(in, out);
      }
    };
    auto c = std::make_unique<Client>();
    c->inner = inner_.open();
    c->owner = this;
    return c;
  }

 private:
  platform::SMCService& inner_;
};

// The built-in machine warm (60 °C) under "balanced", its fans settled: the steady state
// of a long watch.
struct WarmMonitor {
  testing::FakePlatform p;
  testing::TempDir dir;
  QXLogger log{dir.path() / "logs", p.clock};
  RecordingService recorder{p.smc};
  std::unique_ptr<ThermalMonitor> monitor;
  int commands = 0;

  WarmMonitor() {
    auto m = p.smc.machine();
    for (auto& k : m.keys)
      if (k.key.starts_with("Tp")) platform::setKeyFloatValue(k, 60.0f);
    p.smc.setMachine(m);
    p.system.home = dir.path();
    p.platform.smc = &recorder;
    monitor = std::make_unique<ThermalMonitor>(std::make_shared<FanControl>(p.platform, log),
                                               FanProfile::balanced(), p.platform, log);
    monitor->onFanCommand = [this](const FanCommand&) { ++commands; };
    monitor->onUpdate = [](const ThermalStatus& s, const FanProfile&, const MonitorState&) {
      benchmark::DoNotOptimize(&s);
    };
    for (int i = 0; i < 400; ++i) monitor->tick();
  }
};

void BM_MonitorTick(benchmark::State& state) {
  WarmMonitor w;
  for (auto _ : state) w.monitor->tick();
  state.counters["commands"] = w.commands;
}
BENCHMARK(BM_MonitorTick);

void BM_RawCallsOfOneTick(benchmark::State& state) {
  WarmMonitor w;
  w.recorder.recording = true;
  w.monitor->tick();
  const auto requests = w.recorder.requests;
  auto client = w.p.smc.open();
  platform::SMCRecordBytes out{};
  for (auto _ : state)
    for (const auto& in : requests) benchmark::DoNotOptimize(client->call(in, out));
  state.counters["calls"] = double(requests.size());
}
BENCHMARK(BM_RawCallsOfOneTick);

// One event-log line as the monitor writes a fan decision: one append to the day's file,
// which stays open. A fixed number of lines, so that the file stays small.
void BM_EventLogLine(benchmark::State& state) {
  testing::TempDir dir;
  platform::SimulatedClock clock;
  QXLogger log{dir.path() / "logs", clock};
  for (auto _ : state) log.fan("Set fan 0 to 2500 RPM");
}
BENCHMARK(BM_EventLogLine)->Iterations(200000);

// The real process table, read by every 20th tick of a real watch (every 2 s).
void BM_HostProcessTable(benchmark::State& state) {
  auto& table = *platform::defaultPlatform().processes;
  for (auto _ : state) benchmark::DoNotOptimize(table.list());
}
BENCHMARK(BM_HostProcessTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
