#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/file_io.h"

namespace orvane::platform {

// The process table read from /proc. The CPU figure of each process is its share of one
// CPU since the previous reading (like top), in hundredths of a percent as a whole number,
// which is how the system reads kinfo_proc's p_pctcpu (divided by 100 it is the percentage:
// a process busy on one full core gives 10000, shown as 100.0%). The first reading of a
// process counts from the process's start.
//
// Like p_pctcpu, which the Mac's scheduler recomputes once a second, the table is read
// afresh at most once a second: a listing within a second of the last reading returns that
// reading again. The recorder lists the table ten times a second, and reading every
// process's stat file that often would cost more than everything else it does. Between
// readings each stat file stays open and is read again from its start (one call instead of
// three); a descriptor of a process that has ended reads nothing and is dropped, so a
// reused process id is opened afresh.
class ProcTable final : public ProcessTable {
 public:
  // `root` is where the proc file system is mounted (tests use a directory of their own).
  explicit ProcTable(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
  std::optional<std::vector<ProcessEntry>> list() override;

  // The parts of a /proc/<pid>/stat record the table uses; nullopt for a malformed one.
  struct StatFields {
    std::string name;                 // the command name: from the first "(" to the last ")"
    unsigned long long cpuTicks = 0;  // utime + stime
    unsigned long long startTicks = 0;
  };
  static std::optional<StatFields> parseStat(std::string_view line);

 private:
  struct Tracked {
    FileHandle stat;  // may be closed: beyond maxOpen processes files are not kept open
    unsigned long long ticks = 0;
  };
  static constexpr std::size_t maxOpen = 512;

  static constexpr double refreshSeconds = 1.0;

  const std::filesystem::path root_;
  std::mutex mu_;
  std::map<int, Tracked> tracked_;
  FileHandle proc_;
  FileHandle uptime_;
  double lastUptime_ = 0;
  std::optional<std::vector<ProcessEntry>> last_;
};

}  // namespace orvane::platform
