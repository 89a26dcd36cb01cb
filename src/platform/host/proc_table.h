#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace orvane::platform {

// The process table read from /proc. The CPU figure of each process is its share of one
// CPU since the previous reading (like top), in hundredths of a percent as a whole number,
// which is how the system reads kinfo_proc's p_pctcpu (divided by 100 it is the percentage:
// a process busy on one full core gives 10000, shown as 100.0%). The first reading of a
// process counts from the process's start.
class ProcTable final : public ProcessTable {
 public:
  std::optional<std::vector<ProcessEntry>> list() override;

  // The parts of a /proc/<pid>/stat line the table uses; nullopt for a malformed line.
  struct StatFields {
    std::string name;                 // the command name between the parentheses
    unsigned long long cpuTicks = 0;  // utime + stime
    unsigned long long startTicks = 0;
  };
  static std::optional<StatFields> parseStat(std::string_view line);

 private:
  std::mutex mu_;
  std::map<int, unsigned long long> lastTicks_;
  double lastUptime_ = 0;
};

}  // namespace orvane::platform
