/*
 * Checks the stat-line parser on names with parentheses and on broken lines, then a live listing
 * that includes this process.
 */
#include "platform/host/proc_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

namespace orvane::platform {
namespace {

TEST(ProcTable, ParsesStatLinesWithAwkwardNames) {
  // Fields after the name: state (3) ... utime (14), stime (15) ... starttime (22).
  const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 12345 0 0";
  auto f = ProcTable::parseStat("42 (a (b) c)" + tail);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "a (b) c");
  // utime 250 plus stime 50 give 300 ticks.
  EXPECT_EQ(f->cpuTicks, 300u);
  EXPECT_EQ(f->startTicks, 12345u);
  EXPECT_FALSE(ProcTable::parseStat("42 (short) S 1 2"));
  EXPECT_FALSE(ProcTable::parseStat("42 no parentheses"));
  // Here "zz" sits at field 14, utime, so a non-numeric time rejects the whole line.
  EXPECT_FALSE(ProcTable::parseStat("42 (x)" + std::string(" S 1 1 1 0 -1 1 1 0 0 0 zz 5") + tail));
}

TEST(ProcTable, ListsThisProcessWithAWholeNumberFigure) {
  ProcTable table;
  auto first = table.list();
  ASSERT_TRUE(first);
  auto second = table.list();  // the figure since the first reading
  ASSERT_TRUE(second);
  bool found = false;
  for (const auto& p : *second) {
    // list rounds every figure, so each one is whole.
    EXPECT_EQ(p.pctcpu, std::round(p.pctcpu));
    EXPECT_GE(p.pctcpu, 0.0);
    if (p.pid == ::getpid()) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orvane::platform
