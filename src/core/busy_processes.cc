/*
 * Filters the kernel's process table to named, busy processes, then returns the busiest first, cut
 * to a limit.
 */
#include "core/busy_processes.h"

#include <algorithm>

#include "core/process_name.h"

namespace orvane {

std::vector<BusyProcess> busiestProcesses(const std::vector<platform::ProcessEntry>& table,
                                          double minShare, std::size_t limit) {
  std::vector<BusyProcess> busy;
  for (const auto& entry : table) {
    if (entry.pid < 1) continue;
    std::string name = processNameText(entry.name);
    if (name.empty() || name == "kernel_task") continue;
    // pctcpu is a percent: 50.0 becomes a share of 0.5, which must exceed minShare strictly.
    const double share = entry.pctcpu / 100.0;
    if (share > minShare) busy.push_back({entry.pid, std::move(name), share});
  }
  std::stable_sort(busy.begin(), busy.end(),
                   [](const BusyProcess& a, const BusyProcess& b) { return a.cpuPct > b.cpuPct; });
  // Trimming after the sort keeps the highest shares, and a limit of zero leaves none.
  if (busy.size() > limit) busy.resize(limit);
  return busy;
}

}  // namespace orvane
