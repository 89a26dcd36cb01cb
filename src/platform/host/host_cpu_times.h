#pragma once

#include <optional>
#include <string_view>

#include "platform/thermal_simulation.h"

namespace orvane::platform {

// The "cpu" line of /proc/stat: busy = user + nice + system + irq + softirq + steal,
// total = busy + idle + iowait (guest time is already part of user time).
std::optional<CpuTimes> parseProcStat(std::string_view text);

// The host's CPU time counters from /proc/stat.
class ProcStatCpuTimes final : public HostCpuTimes {
 public:
  std::optional<CpuTimes> read() override;
};

}  // namespace orvane::platform
