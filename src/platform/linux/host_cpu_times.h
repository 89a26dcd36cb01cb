#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/emulator/thermal_simulation.h"

namespace orvane::platform {

// The "cpu" line of /proc/stat: busy = user + nice + system + irq + softirq + steal,
// total = busy + idle + iowait (guest time is already part of user time).
std::optional<CpuTimes> parseProcStat(std::string_view text);

// The host's CPU time counters from /proc/stat.
class ProcStatCpuTimes final : public HostCpuTimes {
 public:
  std::optional<CpuTimes> read() override;
};

// The time a thread has waited for a CPU while ready to run: the second field of
// /proc/<pid>/task/<tid>/schedstat (nanoseconds).
std::optional<std::uint64_t> parseSchedStatWait(std::string_view text);

// Sums a per-thread time of a changing set of threads into a counter that never goes
// back: each reading adds what every thread gained since the last one, a thread seen for
// the first time adds all it has (it started since), and a thread that has gone simply
// stops adding.
class ThreadTimeTally {
 public:
  // `threads`: each live thread's time so far. Returns the tally.
  std::uint64_t add(const std::map<int, std::uint64_t>& threads);

 private:
  std::map<int, std::uint64_t> last_;
  std::uint64_t tally_ = 0;
  bool first_ = true;
};

// The load of this process alone, as CPU time counters: busy is the CPU time of all its
// threads, ended ones included, plus the time its live threads waited for a CPU; total is
// the CPUs' time that passed. Other work on the host does not show, and a busy host hides
// little of this process's load, since a thread that waits for a CPU counts as busy. So a
// run sees much the same load whatever runs beside it.
class OwnThreadsCpuTimes final : public HostCpuTimes {
 public:
  struct Sources {
    std::function<std::optional<std::uint64_t>()> processCpu;  // ns, ended threads included
    // Each live thread's wait for a CPU so far, in ns; nullopt when unreadable.
    std::function<std::optional<std::map<int, std::uint64_t>>()> threadWaits;
    std::function<std::chrono::nanoseconds()> now;  // a steady time
    unsigned cpus = 1;
  };
  explicit OwnThreadsCpuTimes(Sources sources);
  // This process, from its CPU-time clock and /proc/self/task.
  OwnThreadsCpuTimes();

  std::optional<CpuTimes> read() override;

 private:
  Sources sources_;
  std::mutex lock_;
  ThreadTimeTally waits_;
  std::optional<std::uint64_t> firstCpu_;
  std::optional<std::chrono::nanoseconds> start_;
};

}  // namespace orvane::platform
