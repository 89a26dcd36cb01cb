#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace orvane::platform {

// The process table read from /proc. The CPU figure of each process is its share of one
// CPU since the previous reading (like top), scaled like kinfo_proc's p_pctcpu; the first
// reading of a process counts from the process's start.
class ProcTable final : public ProcessTable {
 public:
  std::optional<std::vector<ProcessEntry>> list() override;

 private:
  std::mutex mu_;
  std::map<int, unsigned long long> lastTicks_;
  double lastUptime_ = 0;
};

}  // namespace orvane::platform
