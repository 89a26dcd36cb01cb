/*
 * Turns CPU time into busy and total counters in two ways. The host's counters come from the cpu
 * line of /proc/stat. This process's own come from its CPU-time clock plus the run-queue waits of
 * its threads under /proc/self/task. ThreadTimeTally folds the changing set of thread waits into
 * one growing count, and OwnThreadsCpuTimes counts from its first successful read, which serves as
 * its baseline.
 */
#include "platform/linux/host_cpu_times.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <thread>

namespace orvane::platform {

std::optional<CpuTimes> parseProcStat(std::string_view text) {
  // The trailing space keeps out per-CPU lines such as "cpu0".
  if (!text.starts_with("cpu ")) return std::nullopt;
  text = text.substr(0, text.find('\n'));
  std::uint64_t field[8] = {};  // user nice system idle iowait irq softirq steal
  std::size_t at = 4;
  int n = 0;
  for (; n < 8; ++n) {
    while (at < text.size() && text[at] == ' ') ++at;
    // A line that ends early stops the loop; the fields not read stay 0.
    if (at >= text.size()) break;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), field[n]);
    if (ec != std::errc()) return std::nullopt;
    at = std::size_t(end - text.data());
  }
  if (n < 4) return std::nullopt;  // older kernels stop after idle or iowait
  CpuTimes t;
  // For the line "cpu  100 20 30 1000 40 5 6 7", busy is 168 and total is 1208.
  t.busy = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
  t.total = t.busy + field[3] + field[4];
  return t;
}

namespace {

// The start of a small file, read without stream machinery: this runs on every simulation
// step. Empty when it cannot be read.
std::string_view readHead(const char* path, char (&buf)[512]) {
  // One read of at most 512 bytes; the parsers here look only at the front of what it returns.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string_view(buf, std::size_t(n)) : std::string_view();
}

// Each live thread of this process with its wait for a CPU; nullopt when the task list
// cannot be read. A thread that ends while it is listed is left out.
std::optional<std::map<int, std::uint64_t>> ownThreadWaits() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return std::nullopt;
  std::map<int, std::uint64_t> threads;
  char buf[512];
  while (const dirent* e = ::readdir(dir)) {
    int tid = 0;
    const std::string_view name = e->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // Skips "." and "..", and anything else that is not a thread id.
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const std::string path = "/proc/self/task/" + std::string(name) + "/schedstat";
    // An unreadable schedstat gives an empty view, which the parser rejects, so that thread is
    // left out. buf is reused for each thread.
    if (auto t = parseSchedStatWait(readHead(path.c_str(), buf))) threads[tid] = *t;
  }
  ::closedir(dir);
  return threads;
}

std::optional<std::uint64_t> ownProcessCpu() {
  timespec t{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return std::nullopt;
  return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

}  // namespace

std::optional<CpuTimes> ProcStatCpuTimes::read() {
  char buf[512];
  const auto text = readHead("/proc/stat", buf);
  if (text.empty()) return std::nullopt;
  return parseProcStat(text);
}

std::optional<std::uint64_t> parseSchedStatWait(std::string_view text) {
  std::uint64_t field = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  // Reads two numbers and keeps the second: "1500 250 7" gives 250, and fewer than two numbers
  // fail.
  for (int n = 0; n < 2; ++n) {
    while (at < end && *at == ' ') ++at;
    auto [next, ec] = std::from_chars(at, end, field);
    if (ec != std::errc()) return std::nullopt;
    at = next;
  }
  return field;
}

std::uint64_t ThreadTimeTally::add(const std::map<int, std::uint64_t>& threads) {
  for (const auto& [tid, time] : threads) {
    auto seen = last_.find(tid);
    if (seen == last_.end()) {
      // The first call only records a baseline; after that, a new id adds its whole time.
      if (!first_) tally_ += time;
    } else if (time >= seen->second) {
      tally_ += time - seen->second;
    } else {
      tally_ += time;  // the id was taken again by a new thread
    }
  }
  // Replacing the map forgets threads that have ended, so they stop adding.
  last_ = threads;
  first_ = false;
  return tally_;
}

OwnThreadsCpuTimes::OwnThreadsCpuTimes(Sources sources) : sources_(std::move(sources)) {
  // std::thread::hardware_concurrency may report 0; counting one CPU keeps total from staying at
  // 0.
  if (sources_.cpus == 0) sources_.cpus = 1;
}

OwnThreadsCpuTimes::OwnThreadsCpuTimes()
    : OwnThreadsCpuTimes(Sources{ownProcessCpu, ownThreadWaits,
                                 [] {
                                   return std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch());
                                 },
                                 std::thread::hardware_concurrency()}) {}

std::optional<CpuTimes> OwnThreadsCpuTimes::read() {
  std::lock_guard guard(lock_);
  const auto cpu = sources_.processCpu();
  const auto waits = sources_.threadWaits();
  if (!cpu || !waits) return std::nullopt;
  const auto now = sources_.now();
  // The first successful read fixes the start time and the CPU baseline, so it reports a busy and
  // total of 0; a failed read sets neither.
  if (!start_) start_ = now, firstCpu_ = *cpu;
  CpuTimes t;
  // CPU time below the baseline counts as 0 rather than wrapping.
  t.busy = (*cpu >= *firstCpu_ ? *cpu - *firstCpu_ : 0) + waits_.add(*waits);
  // Four CPUs over 100 ns give a total of 400.
  t.total = std::uint64_t(sources_.cpus) * std::uint64_t((now - *start_).count());
  return t;
}

}  // namespace orvane::platform
