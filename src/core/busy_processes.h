#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orvane {

// One process of the kernel's table with its CPU share in percent.
struct BusyProcess {
  int pid = 0;
  std::string name;
  double cpuPct = 0.0;
};

// The busiest processes of `table`: entries with a process id of at least 1, a name (read as
// `processNameText`) that is neither empty nor "kernel_task", and a share (`pctcpu` / 100)
// above `minShare`; highest share first, equal shares in table order; at most `limit`.
// The monitor's spike log and the recorder differ only in threshold and limit.
std::vector<BusyProcess> busiestProcesses(const std::vector<platform::ProcessEntry>& table,
                                          double minShare, std::size_t limit);

}  // namespace orvane
