#include "platform/host/proc_table.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::platform {

std::optional<std::vector<ProcessEntry>> ProcTable::list() {
  std::lock_guard lock(mu_);
  double uptime = 0;
  {
    std::ifstream in("/proc/uptime");
    if (!(in >> uptime)) return std::nullopt;
  }
  const double hz = double(::sysconf(_SC_CLK_TCK));
  std::vector<ProcessEntry> out;
  std::map<int, unsigned long long> ticks;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessEntry p;
    p.pid = std::stoi(name);
    p.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0, start = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
      if (i == 22) {
        start = std::stoull(field);
        break;
      }
    }
    const auto total = utime + stime;
    ticks[p.pid] = total;
    double share = 0;
    auto prev = lastTicks_.find(p.pid);
    if (prev != lastTicks_.end() && uptime > lastUptime_) {
      share = double(total - std::min(total, prev->second)) / hz / (uptime - lastUptime_);
    } else {
      double age = uptime - double(start) / hz;
      if (age > 0) share = double(total) / hz / age;
    }
    p.pctcpu = share * 100.0;  // percent of one CPU
    out.push_back(std::move(p));
  }
  lastTicks_ = std::move(ticks);
  lastUptime_ = uptime;
  return out;
}

}  // namespace orvane::platform
