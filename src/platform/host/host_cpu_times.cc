#include "platform/host/host_cpu_times.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

namespace orvane::platform {

std::optional<CpuTimes> parseProcStat(std::string_view text) {
  if (!text.starts_with("cpu ")) return std::nullopt;
  text = text.substr(0, text.find('\n'));
  std::uint64_t field[8] = {};  // user nice system idle iowait irq softirq steal
  std::size_t at = 4;
  int n = 0;
  for (; n < 8; ++n) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size()) break;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), field[n]);
    if (ec != std::errc()) return std::nullopt;
    at = std::size_t(end - text.data());
  }
  if (n < 4) return std::nullopt;  // older kernels stop after idle or iowait
  CpuTimes t;
  t.busy = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
  t.total = t.busy + field[3] + field[4];
  return t;
}

std::optional<CpuTimes> ProcStatCpuTimes::read() {
  // One small read without stream machinery: this runs on every simulation step.
  int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parseProcStat(std::string_view(buf, std::size_t(n)));
}

}  // namespace orvane::platform
