// The sysctl queries and the task information of the macOS back end; the two-query reads
// and their retry are readSysctlTable's and readSysctlText's, the CPU shares
// TaskTimeProcessTable's.
#include <libproc.h>
#include <mach/kern_return.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>

#include "platform/macos/macos_backend.h"
#include "platform/macos_sequences/sysctl_read.h"

namespace orvane::platform {
namespace {

class SysctlTaskTimeCalls final : public TaskTimeCalls {
 public:
  std::optional<std::vector<Process>> processes() override {
    const auto records = readSysctlTable<struct kinfo_proc>([](void* buffer, std::size_t& length) {
      int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
      return ::sysctl(name, 4, buffer, &length, nullptr, 0) == 0 ? 0 : errno;
    });
    if (!records) return std::nullopt;
    std::vector<Process> out;
    out.reserve(records->size());
    for (const auto& record : *records) {
      const auto& proc = record.kp_proc;
      const std::int64_t start = std::int64_t(proc.p_starttime.tv_sec) * 1'000'000'000 +
                                 std::int64_t(proc.p_starttime.tv_usec) * 1'000;
      out.push_back({proc.p_pid, recordCommandName(proc.p_comm), start});
    }
    return out;
  }

  // Another user's process fails with EPERM unless we are root, one that has gone with
  // ESRCH; either way there is no time to read.
  std::optional<std::uint64_t> cpuTime(int pid) override {
    struct proc_taskinfo info {};
    const int size = static_cast<int>(PROC_PIDTASKINFO_SIZE);
    if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, size) != size) return std::nullopt;
    return info.pti_total_user + info.pti_total_system;  // in mach_absolute_time's units
  }

  std::uint64_t ticks() override { return ::mach_absolute_time(); }

  double nanosPerTick() override {
    mach_timebase_info_data_t base{};
    if (::mach_timebase_info(&base) != KERN_SUCCESS || base.numer == 0 || base.denom == 0)
      return 1.0;
    return double(base.numer) / double(base.denom);
  }

  std::int64_t wallNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::unique_ptr<TaskTimeCalls> makeSysctlTaskTimeCalls() {
  return std::make_unique<SysctlTaskTimeCalls>();
}

std::string sysctlMachineModel() {
  return readSysctlText([](void* buffer, std::size_t& length) {
    return ::sysctlbyname("hw.model", buffer, &length, nullptr, 0) == 0 ? 0 : errno;
  });
}

}  // namespace orvane::platform
