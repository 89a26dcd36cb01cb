/*
 * Lists the processes under a proc mount with each one's name and CPU figure, keeping descriptors
 * open between calls. list holds the mount and its uptime file open, and returns the stored
 * listing while less than a second of uptime has passed. Otherwise it reads each numeric entry's
 * stat file through the descriptor kept from the last listing, or opens it anew, and derives each
 * share from the tick difference since the last fresh listing.
 */
#include "platform/linux/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace orvane::platform {
namespace {

// The file's text from its start into `buffer`; empty when it cannot be read.
std::string_view readFromStart(int fd, char* buffer, std::size_t size) {
  for (;;) {
    // Reading at offset 0 lets a kept descriptor be read again without seeking. An interrupted
    // call is retried, and an error or end of file gives an empty view.
    const ssize_t n = ::pread(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string_view(buffer, std::size_t(n)) : std::string_view();
  }
}

}  // namespace

std::optional<ProcTable::StatFields> ProcTable::parseStat(std::string_view line) {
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
    if (at >= end) return std::nullopt;
    if (field == 14 || field == 15 || field == 22) {
      unsigned long long v = 0;
      auto [p, ec] = std::from_chars(line.data() + at, line.data() + end, v);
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
  // Opened on the first call and then kept; if the open fails, it is tried again on the next call.
  if (!proc_.isOpen())
    proc_ = FileHandle(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!uptime_.isOpen())
    uptime_ = FileHandle(::open((root_ / "uptime").c_str(), O_RDONLY | O_CLOEXEC));
  if (!proc_.isOpen() || !uptime_.isOpen()) return std::nullopt;

  char buffer[4096];
  // Copying into a string gives strtod a terminated text.
  std::string uptimeText(readFromStart(uptime_.fd(), buffer, sizeof buffer - 1));
  char* uptimeEnd = nullptr;
  const double uptime = std::strtod(uptimeText.c_str(), &uptimeEnd);
  // No number at the front means no reading.
  if (uptimeEnd == uptimeText.c_str()) return std::nullopt;
  // With the last reading at uptime 100.0, a call at 100.5 returns the stored listing. A call at
  // 101.0 reads afresh, as does one whose uptime went back.
  if (last_ && uptime >= lastUptime_ && uptime - lastUptime_ < refreshSeconds) return last_;

  // A directory stream of its own on every listing, so it sees the processes started since.
  DIR* dir = ::fdopendir(::openat(proc_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir == nullptr) return std::nullopt;
  const double hz = double(::sysconf(_SC_CLK_TCK));
  std::vector<ProcessEntry> out;
  std::map<int, Tracked> next;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    int pid = 0;
    auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || end != name.data() + name.size()) continue;

    Tracked tracked;
    auto prev = tracked_.find(pid);
    std::string_view line;
    // The descriptor kept from the last listing is read again; a process that has ended reads
    // nothing.
    if (prev != tracked_.end() && prev->second.stat.isOpen()) {
      tracked.stat = std::move(prev->second.stat);
      line = readFromStart(tracked.stat.fd(), buffer, sizeof buffer);
      if (line.empty()) prev = tracked_.end();  // that process ended; the id is a new one's
    }
    if (line.empty()) {
      const std::string path = std::string(name) + "/stat";
      // Opened relative to the mount's descriptor, so root_ is not resolved again.
      tracked.stat = FileHandle(::openat(proc_.fd(), path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!tracked.stat.isOpen()) continue;  // the process ended meanwhile
      line = readFromStart(tracked.stat.fd(), buffer, sizeof buffer);
    }
    // The whole record, up to its final line end: a command name may hold a line feed.
    if (line.ends_with('\n')) line.remove_suffix(1);
    auto stat = parseStat(line);
    if (!stat) continue;
    tracked.ticks = stat->cpuTicks;
    double share = 0;
    // Ticks going from 10 s to 10.5 s over one second of uptime give a share of 0.5, listed as
    // 5000.
    if (prev != tracked_.end() && uptime > lastUptime_) {
      share = double(stat->cpuTicks - std::min(stat->cpuTicks, prev->second.ticks)) / hz /
              (uptime - lastUptime_);
    } else {
      const double age = uptime - double(stat->startTicks) / hz;
      if (age > 0) share = double(stat->cpuTicks) / hz / age;
    }
    out.push_back({pid, std::move(stat->name), std::round(share * pctcpuPerShare)});
    // Past maxOpen kept entries, the descriptor is closed but the ticks are kept. The next listing
    // reopens the file by path and still measures from this one.
    if (next.size() >= maxOpen) tracked.stat.close();
    next.emplace(pid, std::move(tracked));
  }
  ::closedir(dir);
  // Processes absent from this listing drop out of the map, together with their descriptors.
  tracked_ = std::move(next);
  lastUptime_ = uptime;
  last_ = out;
  return out;
}

}  // namespace orvane::platform
