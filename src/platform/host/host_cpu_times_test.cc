#include "platform/host/host_cpu_times.h"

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
  EXPECT_TRUE(ProcStatCpuTimes().read());  // this host has /proc/stat
}

}  // namespace
}  // namespace orvane::platform
