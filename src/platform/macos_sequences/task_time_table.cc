/*
 * Lists processes with each one's share of a CPU, under `mu_`. A listing within `refreshNanos` of
 * the last reading returns `last_`. Otherwise each process's share is its CPU-time growth since
 * `tracked_` over the elapsed ticks, or its lifetime CPU time over the wall time since it started.
 * `tracked_`, `lastTicks_` and `last_` change only after a successful table read, so after a
 * failed read the next interval is counted from the last good reading.
 */
#include "platform/macos_sequences/task_time_table.h"

#include <cmath>
#include <utility>

namespace orvane::platform {
namespace {

constexpr double refreshNanos = 1e9;

}  // namespace

TaskTimeProcessTable::TaskTimeProcessTable(std::unique_ptr<TaskTimeCalls> calls)
    : calls_(std::move(calls)), nanosPerTick_(calls_->nanosPerTick()) {}

std::optional<std::vector<ProcessEntry>> TaskTimeProcessTable::list() {
  std::lock_guard lock(mu_);
  const std::uint64_t now = calls_->ticks();
  // -1 marks no earlier reading or a clock that went backwards; either way the listing is made
  // afresh with lifetime shares.
  const double elapsed = last_ && now >= lastTicks_ ? double(now - lastTicks_) : -1;
  if (elapsed >= 0 && elapsed * nanosPerTick_ < refreshNanos) return last_;

  auto table = calls_->processes();
  if (!table) return std::nullopt;
  const std::int64_t wall = calls_->wallNanos();
  std::vector<ProcessEntry> out;
  out.reserve(table->size());
  std::map<int, Tracked> next;
  for (auto& process : *table) {
    double share = 0;
    if (const auto cpu = calls_->cpuTime(process.pid)) {
      const auto prev = tracked_.find(process.pid);
      if (elapsed > 0 && prev != tracked_.end() && prev->second.startNanos == process.startNanos &&
          *cpu >= prev->second.cpuTime) {
        // Both counts are in ticks: their ratio needs no conversion.
        share = double(*cpu - prev->second.cpuTime) / elapsed;
      } else if (wall > process.startNanos) {
        // Ticks become nanoseconds here because the divisor is wall time: 5 s of CPU over 10 s
        // gives 0.5.
        share = double(*cpu) * nanosPerTick_ / double(wall - process.startNanos);
      }
      // A process whose time cannot be read stays out of `next`, so it gets a lifetime share once
      // its time can be read.
      next[process.pid] = {process.startNanos, *cpu};
    }
    out.push_back({process.pid, std::move(process.name), std::round(share * pctcpuPerShare)});
  }
  tracked_ = std::move(next);
  lastTicks_ = now;
  last_ = out;
  return out;
}

}  // namespace orvane::platform
