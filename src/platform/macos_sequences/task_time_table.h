#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orvane::platform {

// The system calls behind a process table whose CPU figures come from each process's CPU
// time: on macOS the sysctl process table, the task information of proc_pidinfo and the
// Mach clock; in tests a fake with a clock of its own.
class TaskTimeCalls {
 public:
  // One row of the kernel's process table.
  struct Process {
    int pid = 0;
    std::string name;             // short command name
    std::int64_t startNanos = 0;  // when it started, wall clock, nanoseconds since 1970
  };

  virtual ~TaskTimeCalls() = default;
  // Every process, or nullopt when the table cannot be read.
  virtual std::optional<std::vector<Process>> processes() = 0;
  // The CPU time that process `pid` has used so far, in user and system mode over all its
  // threads, counted in ticks of `ticks()`; nullopt when it cannot be read (another user's
  // process for a caller who is not root, or a process that has ended).
  virtual std::optional<std::uint64_t> cpuTime(int pid) = 0;
  // A monotonic clock in the units of `cpuTime`.
  virtual std::uint64_t ticks() = 0;
  // The length of one tick in nanoseconds.
  virtual double nanosPerTick() = 0;
  // The wall clock, nanoseconds since 1970.
  virtual std::int64_t wallNanos() = 0;
};

// The process table with each process's share of one CPU, in ProcessEntry's unit
// (pctcpuPerShare for one whole CPU): the growth of its CPU time since the previous
// reading over the growth of the clock, which counts in the same units. A process seen for
// the first time (or whose id now belongs to a process that started at another time) gets
// its share over its lifetime so far. A process whose CPU time cannot be read is listed
// with 0.
//
// The table is read afresh at most once a second: a listing within a second of the last
// reading returns that reading again. Thread-safe.
class TaskTimeProcessTable final : public ProcessTable {
 public:
  explicit TaskTimeProcessTable(std::unique_ptr<TaskTimeCalls> calls);
  std::optional<std::vector<ProcessEntry>> list() override;

 private:
  struct Tracked {
    std::int64_t startNanos = 0;
    std::uint64_t cpuTime = 0;
  };

  const std::unique_ptr<TaskTimeCalls> calls_;
  const double nanosPerTick_;
  std::mutex mu_;
  std::map<int, Tracked> tracked_;  // the processes of the last reading whose time was read
  std::uint64_t lastTicks_ = 0;
  std::optional<std::vector<ProcessEntry>> last_;
};

}  // namespace orvane::platform
