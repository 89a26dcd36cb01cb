#include "platform/linux/host_cpu_times.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(HostCpuTimes, ParsesTheCpuLineOfProcStat) {
  auto t = parseProcStat("cpu  100 20 30 1000 40 5 6 7 99 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->busy, 100u + 20 + 30 + 5 + 6 + 7);  // guest time is part of user time
  EXPECT_EQ(t->total, t->busy + 1000 + 40);
  EXPECT_TRUE(parseProcStat("cpu 1 2 3 4"));  // older kernels: fewer fields
  EXPECT_FALSE(parseProcStat("cpu0 1 2 3 4"));
  EXPECT_FALSE(parseProcStat("cpu 1 2 x 4"));
  EXPECT_FALSE(parseProcStat(""));
  EXPECT_TRUE(ProcStatCpuTimes().read());    // this host has /proc/stat
  EXPECT_TRUE(OwnThreadsCpuTimes().read());  // and /proc/self/task/<tid>/schedstat
}

TEST(HostCpuTimes, ParsesTheWaitOfAThread) {
  EXPECT_EQ(parseSchedStatWait("1500 250 7\n"), 250u);
  EXPECT_FALSE(parseSchedStatWait("1500"));
  EXPECT_FALSE(parseSchedStatWait(""));
}

// The own-load counters over a scripted process: its CPU time, its threads' waits for a
// CPU, and a steady time.
TEST(HostCpuTimes, OwnLoadIsTheProcesssCPUTimeAndItsThreadsWaits) {
  std::uint64_t cpu = 9000;
  std::optional<std::map<int, std::uint64_t>> waits = std::map<int, std::uint64_t>{{1, 500}};
  std::chrono::nanoseconds now{1000};
  OwnThreadsCpuTimes own(
      {[&] { return std::optional(cpu); }, [&] { return waits; }, [&] { return now; }, 4});
  auto t = own.read();  // the baseline: nothing counted before it
  ASSERT_TRUE(t);
  EXPECT_EQ(t->busy, 0u);
  EXPECT_EQ(t->total, 0u);

  // Two load threads start beside the first: 150 ns of CPU, 70 ns of waiting in all.
  cpu += 150;
  waits = {{{1, 520}, {7, 25}, {8, 25}}};
  now += std::chrono::nanoseconds(100);
  t = own.read();
  EXPECT_EQ(t->busy, 220u);
  EXPECT_EQ(t->total, 400u);  // four CPUs

  // Thread 8's id is taken again by a younger thread, then it ends: its CPU time stays
  // in the process's, its last wait is not seen.
  cpu += 100;
  waits = {{{1, 530}, {7, 35}, {8, 5}}};
  now += std::chrono::nanoseconds(100);
  EXPECT_EQ(own.read()->busy, 345u);
  cpu += 100;
  waits = {{{1, 530}, {7, 45}}};
  now += std::chrono::nanoseconds(100);
  t = own.read();
  EXPECT_EQ(t->busy, 455u);
  EXPECT_EQ(t->total, 1200u);

  waits.reset();
  EXPECT_FALSE(own.read());
}

}  // namespace
}  // namespace orvane::platform
