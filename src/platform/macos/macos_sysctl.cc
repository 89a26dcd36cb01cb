// The sysctl queries of the macOS back end; the two-query reads and their retry are
// readSysctlTable's and readSysctlText's.
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>

#include "platform/macos/macos_backend.h"
#include "platform/sysctl_read.h"

namespace orvane::platform {

std::optional<std::vector<ProcessEntry>> SysctlProcessTable::list() {
  const auto records = readSysctlTable<struct kinfo_proc>([](void* buffer, std::size_t& length) {
    int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
    return ::sysctl(name, 4, buffer, &length, nullptr, 0) == 0 ? 0 : errno;
  });
  if (!records) return std::nullopt;
  std::vector<ProcessEntry> entries;
  entries.reserve(records->size());
  for (const auto& record : *records) {
    const auto& proc = record.kp_proc;
    entries.push_back(processEntryFromRecord(proc.p_pid, proc.p_comm, proc.p_pctcpu));
  }
  return entries;
}

std::string sysctlMachineModel() {
  return readSysctlText([](void* buffer, std::size_t& length) {
    return ::sysctlbyname("hw.model", buffer, &length, nullptr, 0) == 0 ? 0 : errno;
  });
}

}  // namespace orvane::platform
