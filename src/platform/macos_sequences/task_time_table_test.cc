#include "platform/macos_sequences/task_time_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace orvane::platform {
namespace {

// A machine whose clock, processes and CPU times the test sets. A tick is 125/3 ns, as on
// Apple Silicon, so a share that mixes ticks and nanoseconds comes out 24 times off.
struct Machine {
  static constexpr double nanosPerTick = 125.0 / 3.0;
  static constexpr std::uint64_t ticksPerSecond = 24'000'000;
  static constexpr std::int64_t nanosPerSecond = 1'000'000'000;

  std::uint64_t ticks = 1000 * ticksPerSecond;
  std::int64_t wall = 1'738'324'800 * nanosPerSecond;
  bool tableFails = false;
  std::vector<TaskTimeCalls::Process> processes;
  std::map<int, std::uint64_t> cpu;  // a process missing here has unreadable times
  int tableReads = 0;

  // Moves both clocks on; the processes' CPU times are the test's to move.
  void advance(double seconds) {
    ticks += std::uint64_t(std::llround(seconds * ticksPerSecond));
    wall += std::llround(seconds * nanosPerSecond);
  }
  std::int64_t secondsAgo(double seconds) const {
    return wall - std::llround(seconds * nanosPerSecond);
  }
};

class FakeCalls final : public TaskTimeCalls {
 public:
  explicit FakeCalls(Machine& m) : m_(m) {}
  std::optional<std::vector<Process>> processes() override {
    ++m_.tableReads;
    if (m_.tableFails) return std::nullopt;
    return m_.processes;
  }
  std::optional<std::uint64_t> cpuTime(int pid) override {
    const auto it = m_.cpu.find(pid);
    if (it == m_.cpu.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t ticks() override { return m_.ticks; }
  double nanosPerTick() override { return Machine::nanosPerTick; }
  std::int64_t wallNanos() override { return m_.wall; }

 private:
  Machine& m_;
};

std::map<int, double> figures(const std::optional<std::vector<ProcessEntry>>& table) {
  std::map<int, double> out;
  if (table)
    for (const auto& p : *table) out[p.pid] = p.pctcpu;
  return out;
}

TEST(TaskTimeProcessTable, SharesOverTheLifetimeFirstThenOverEachInterval) {
  Machine m;
  constexpr auto s = Machine::ticksPerSecond;
  m.processes = {{1, "launchd", m.secondsAgo(100)},
                 {2, "WindowServer", m.secondsAgo(10)},
                 {3, "otheruser", m.secondsAgo(10)}};
  m.cpu = {{1, 1 * s}, {2, 5 * s}};  // 3 belongs to another user: its time cannot be read
  TaskTimeProcessTable table(std::make_unique<FakeCalls>(m));

  // First sight: CPU time over the time since the process started.
  auto first = table.list();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[1].name, "WindowServer");
  EXPECT_EQ(figures(first), (std::map<int, double>{{1, 100}, {2, 5000}, {3, 0}}));

  // Two seconds on: 1 used a quarter second, 2 one and a half (two threads at 75 %).
  m.advance(2);
  m.cpu[1] += s / 4;
  m.cpu[2] += 3 * s / 2;
  EXPECT_EQ(figures(table.list()), (std::map<int, double>{{1, 1250}, {2, 7500}, {3, 0}}));

  // An idle second: 0, not the lifetime share again.
  m.advance(1);
  EXPECT_EQ(figures(table.list()), (std::map<int, double>{{1, 0}, {2, 0}, {3, 0}}));
}

TEST(TaskTimeProcessTable, ReadsAfreshAtMostOnceASecond) {
  Machine m;
  constexpr auto s = Machine::ticksPerSecond;
  m.processes = {{7, "busy", m.secondsAgo(1)}};
  m.cpu = {{7, s / 2}};
  TaskTimeProcessTable table(std::make_unique<FakeCalls>(m));
  EXPECT_EQ(figures(table.list()), (std::map<int, double>{{7, 5000}}));

  m.advance(0.9);
  m.cpu[7] += s / 20;
  EXPECT_EQ(figures(table.list()), (std::map<int, double>{{7, 5000}}));  // the last reading
  EXPECT_EQ(m.tableReads, 1);

  // Past a second since the last reading: 0.11 s of CPU over 1.1 s.
  m.advance(0.2);
  m.cpu[7] += s * 6 / 100;
  EXPECT_EQ(figures(table.list()), (std::map<int, double>{{7, 1000}}));
  EXPECT_EQ(m.tableReads, 2);
}

TEST(TaskTimeProcessTable, CountsANewProcessUnderAnOldIdFromItsOwnStart) {
  Machine m;
  constexpr auto s = Machine::ticksPerSecond;
  m.processes = {{9, "old", m.secondsAgo(50)}, {10, "gone", m.secondsAgo(50)}};
  m.cpu = {{9, s / 100}, {10, 40 * s}};
  TaskTimeProcessTable table(std::make_unique<FakeCalls>(m));
  ASSERT_TRUE(table.list());

  // 9 ended and its id went to a process started half a second ago that has used 0.1 s,
  // more than the old one (only the start tells them apart); 10 ended; 11 started, and its
  // time cannot be read yet.
  m.advance(2);
  m.processes = {{9, "new", m.secondsAgo(0.5)}, {11, "late", m.secondsAgo(2)}};
  m.cpu = {{9, s / 10}};
  auto second = table.list();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].name, "new");
  EXPECT_EQ(figures(second), (std::map<int, double>{{9, 2000}, {11, 0}}));

  // Once its time can be read, 11 counts from its start.
  m.advance(2);
  m.cpu[11] = 2 * s;
  EXPECT_EQ(figures(table.list())[11], 5000);
}

TEST(TaskTimeProcessTable, AFailedReadingFailsAndTheNextCountsFromTheLastGoodOne) {
  Machine m;
  constexpr auto s = Machine::ticksPerSecond;
  m.processes = {{4, "p", m.secondsAgo(10)}};
  m.cpu = {{4, 0}};
  TaskTimeProcessTable table(std::make_unique<FakeCalls>(m));
  ASSERT_TRUE(table.list());

  m.advance(2);
  m.tableFails = true;
  EXPECT_FALSE(table.list());

  m.advance(2);
  m.tableFails = false;
  m.cpu[4] = 2 * s;
  EXPECT_EQ(figures(table.list()), (std::map<int, double>{{4, 5000}}));  // 2 s over 4 s
}

}  // namespace
}  // namespace orvane::platform
