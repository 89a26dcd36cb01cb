#pragma once

// The OS calls of the macOS back end, each behind a platform interface or one plain
// function. Everything around them (the SMC open and call sequence, the sysctl reads, the
// choice of back end) is shared code tested on Linux.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/macos_sequences/kernel_power.h"
#include "platform/macos_sequences/kernel_smc.h"
#include "platform/macos_sequences/task_time_table.h"
#include "platform/platform.h"

namespace orvane::platform {

// The IOKit functions behind the SMC user client.
std::unique_ptr<SMCKernelCalls> makeIOKitSMCCalls();

// IOKit's system power notifications and the main run loop.
std::unique_ptr<PowerKernelCalls> makeIOKitPowerCalls();

// The system default Metal device and the objects it makes.
std::unique_ptr<GPUDevices> makeMetalDevices();

// The calls behind the process table: sysctl {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0} for
// kinfo_proc's p_pid, p_comm and p_starttime of every process (its p_pctcpu is always 0),
// proc_pidinfo's PROC_PIDTASKINFO for each one's CPU time, mach_absolute_time and
// mach_timebase_info for the clock.
std::unique_ptr<TaskTimeCalls> makeSysctlTaskTimeCalls();

// sysctlbyname("hw.model"); empty when it cannot be read.
std::string sysctlMachineModel();

// The operating-system version text of the process information
// ("Version 14.5 (Build 23F79)"); empty when there is none.
std::string processInfoOSVersion();

// The running executable's canonical path through _NSGetExecutablePath; empty when it
// cannot be told.
std::filesystem::path loaderExecutablePath();

// One line into the unified system log.
void writeUnifiedLog(const std::string& line);

}  // namespace orvane::platform
