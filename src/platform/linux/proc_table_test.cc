/*
 * Tests the stat parser, a live listing, and the once-a-second refresh against a directory of
 * uptime and stat files written by the test itself.
 */
#include "platform/linux/proc_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "test_support.h"

namespace orvane::platform {
namespace {

TEST(ProcTable, ParsesStatLinesWithAwkwardNames) {
  // Fields after the name: state (3) ... utime (14), stime (15) ... starttime (22).
  const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 12345 0 0";
  auto f = ProcTable::parseStat("42 (a (b) c)" + tail);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "a (b) c");
  EXPECT_EQ(f->cpuTicks, 300u);
  EXPECT_EQ(f->startTicks, 12345u);
  EXPECT_FALSE(ProcTable::parseStat("42 (short) S 1 2"));
  EXPECT_FALSE(ProcTable::parseStat("42 no parentheses"));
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
    EXPECT_EQ(p.pctcpu, std::round(p.pctcpu));
    EXPECT_GE(p.pctcpu, 0.0);
    if (p.pid == ::getpid()) found = true;
  }
  EXPECT_TRUE(found);
}

// A stat line with the given CPU time and start time, in clock ticks.
std::string statLine(int pid, const std::string& name, long long cpuTicks, long long startTicks) {
  // The CPU time goes in utime with stime 0, and the record ends with a line feed, as the kernel's
  // records do.
  return std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 4194560 100 0 0 0 " +
         std::to_string(cpuTicks) + " 0 0 0 20 0 1 0 " + std::to_string(startTicks) + " 0 0\n";
}

TEST(ProcTable, ReadsAfreshAtMostOnceASecond) {
  const double hz = double(::sysconf(_SC_CLK_TCK));
  testing::TempDir proc;
  auto write = [&](const std::string& file, const std::string& text) {
    testing::writeTextFile(proc.path() / file, text);
  };
  auto figures = [](const std::optional<std::vector<ProcessEntry>>& table) {
    std::map<int, std::pair<std::string, double>> out;
    for (const auto& p : *table) out[p.pid] = {p.name, p.pctcpu};
    return out;
  };
  using Figures = std::map<int, std::pair<std::string, double>>;

  write("uptime", "100.00 50.00\n");
  // 10 s of CPU since boot at uptime 100 gives 0.1, listed as 1000.
  write("42/stat", statLine(42, "a (b) c", std::llround(10 * hz), 0));  // 10 s in 100 s
  // The name holds a line feed and a ")" followed by "(", so parsing must use the last ")" and
  // strip only the final line end.
  write("44/stat", statLine(44, "line\nfeed) (", std::llround(20 * hz), 0));
  // Not numeric, so it is left out of the listing.
  write("self/stat", statLine(7, "self", 0, 0));
  ProcTable table(proc.path());
  auto first = table.list();
  ASSERT_TRUE(first);
  EXPECT_EQ(figures(first), (Figures{{42, {"a (b) c", 1000}}, {44, {"line\nfeed) (", 2000}}}));

  write("uptime", "100.50 50.00\n");
  write("42/stat", statLine(42, "a (b) c", std::llround(10.5 * hz), 0));
  write("43/stat", statLine(43, "new", 0, std::llround(100.2 * hz)));
  // Only half a second after the first reading, so neither process 43 nor 42's new ticks show yet.
  EXPECT_EQ(figures(table.list()), figures(first)) << "within the second: the same reading";

  write("uptime", "101.00 50.00\n");
  // At 101.0, 42 gained 0.5 s in one second, giving 5000. 43 is new, so it is measured from its
  // start 0.8 s ago with no CPU, giving 0. 44 gained nothing.
  EXPECT_EQ(figures(table.list()),
            (Figures{{42, {"a (b) c", 5000}}, {43, {"new", 0}}, {44, {"line\nfeed) (", 0}}}))
      << "half a second of CPU in the second since the first reading";

  std::filesystem::remove(proc.path() / "uptime");
  // A fresh table cannot open the uptime file, so it returns no listing.
  EXPECT_TRUE(ProcTable(proc.path()).list() == std::nullopt);
}

}  // namespace
}  // namespace orvane::platform
