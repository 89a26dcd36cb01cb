/*
 * Lists the processes under /proc with each one's name and CPU figure. list reads the uptime, then
 * each numeric directory's stat file through parseStat, and keeps that listing's ticks and uptime
 * under the mutex. So each figure measures the time since the last call, and a process not seen
 * last time is measured from its start.
 */
#include "platform/host/proc_table.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::platform {
namespace {

// p_pctcpu units per CPU share of 1.0: hundredths of a percent.
constexpr double kPctcpuPerShare = 10000.0;

}  // namespace

std::optional<ProcTable::StatFields> ProcTable::parseStat(std::string_view line) {
  // The last ")" bounds the name, since a name may hold parentheses of its own: "42 (a (b) c) S
  // ..." gives the name "a (b) c".
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  StatFields f;
  f.name = std::string(line.substr(open + 1, close - open - 1));
  // Fields after the name are numbered from 3 (state); utime is 14, stime 15, starttime 22.
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    // A line with fewer than 22 fields reaches an empty token here, so a cut-off line is rejected
    // rather than read with zeros.
    if (at >= end) return std::nullopt;
    if (field == 14 || field == 15 || field == 22) {
      unsigned long long v = 0;
      auto [p, ec] = std::from_chars(line.data() + at, line.data() + end, v);
      // The whole token must be digits: "12x", "-1" and an empty token all fail.
      if (ec != std::errc() || p != line.data() + end) return std::nullopt;
      if (field == 22) {
        f.startTicks = v;
      } else {
        f.cpuTicks += v;
      }
    }
    at = end;
  }
  return f;
}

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
  std::filesystem::directory_iterator processes("/proc", ec);
  if (ec) return std::nullopt;
  for (const auto& entry : processes) {
    const auto name = entry.path().filename().string();
    int pid = 0;
    auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only numeric entries are processes; "self", "uptime" and the like are skipped.
    if (perr != std::errc() || end != name.data() + name.size()) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // the process ended meanwhile
    auto stat = parseStat(line);
    if (!stat) continue;
    ticks[pid] = stat->cpuTicks;
    double share = 0;
    auto prev = lastTicks_.find(pid);
    if (prev != lastTicks_.end() && uptime > lastUptime_) {
      // Ticks below their previous value count as 0 rather than wrapping. 150 ticks after 100, at
      // 100 Hz over 1.0 s of uptime, give 0.5.
      share = double(stat->cpuTicks - std::min(stat->cpuTicks, prev->second)) / hz /
              (uptime - lastUptime_);
    } else {
      // Used on a first sighting, or when uptime has not advanced: the average since start. At
      // uptime 100 s, 10 s of CPU since boot gives 0.1, stored as 1000.
      const double age = uptime - double(stat->startTicks) / hz;
      if (age > 0) share = double(stat->cpuTicks) / hz / age;
    }
    out.push_back({pid, std::move(stat->name), std::round(share * kPctcpuPerShare)});
  }
  // Replacing the map drops processes that have ended.
  lastTicks_ = std::move(ticks);
  lastUptime_ = uptime;
  return out;
}

}  // namespace orvane::platform
