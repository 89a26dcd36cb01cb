#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/gpu_device.h"
#include "platform/power_events.h"
#include "platform/smc_client.h"

namespace orvane::platform {

// Facts about the machine and the process. Thread-safe.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // Machine model ("Mac15,9"); empty when it cannot be read.
  virtual std::string machineModel() = 0;
  // Operating-system version text, as the OS reports it.
  virtual std::string osVersion() = 0;
  // Home directory of the user the process runs as.
  virtual std::filesystem::path homeDirectory() = 0;
  // Effective user id (0 for root).
  virtual unsigned effectiveUid() = 0;
  // Number of active processors.
  virtual int activeProcessorCount() = 0;
  // A fixed absolute path of the system ("/usr/bin/killall", "/tmp/orvane.sock", ...) as
  // this back end resolves it (under ORVANE_SYSTEM_ROOT with an emulated SMC).
  virtual std::filesystem::path systemPath(const std::filesystem::path& absolute) = 0;
  // The absolute path of the running executable as the system knows it (not argument 0
  // as typed); empty when it cannot be told.
  virtual std::filesystem::path executablePath() = 0;
};

// ProcessEntry::pctcpu of a process busy on one whole CPU: the figure is in hundredths of
// a percent, so that, divided by 100 as the system divides kinfo_proc's p_pctcpu, it reads
// as the percentage.
inline constexpr double pctcpuPerShare = 10000.0;

// One row of the kernel's process table.
struct ProcessEntry {
  int pid = 0;
  std::string name;     // short command name
  double pctcpu = 0.0;  // recent share of one CPU, pctcpuPerShare for all of it
};

// The kernel's process table. Thread-safe.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process, or nullopt when the table cannot be read.
  virtual std::optional<std::vector<ProcessEntry>> list() = 0;
};

// Starts child processes and waits for them. Thread-safe.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs `program` with `args` (not including argv[0]) and waits for it to end. With
  // `toNullDevice` its standard output and error go to the null device; otherwise it
  // inherits ours. Returns the exit status, or an error text when it could not be started:
  // the program's path and the system's own description ("<path>: <reason>").
  struct Result {
    bool started = false;
    int exitStatus = -1;
    std::string error;
  };
  virtual Result run(const std::filesystem::path& program, const std::vector<std::string>& args,
                     bool toNullDevice) = 0;
};

// The system log. Thread-safe; never fails toward its caller.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(const std::string& line) = 0;
};

// The set of OS services one process uses. The executable's main takes the real one (see
// `defaultPlatform`) and passes it down; tests assemble their own from fakes. Members are
// never null.
struct Platform {
  Clock* clock;
  SystemInfo* system;
  SMCService* smc;
  ProcessTable* processes;
  ProcessLauncher* launcher;
  SystemLog* systemLog;
  PowerEvents* power;
  GPUDevices* gpu;
};

// The process-wide platform of this build's back end, created on first use. For the
// executable's main (and benchmarks of the real machine): the core is handed its platform
// and never looks one up.
Platform& defaultPlatform();

}  // namespace orvane::platform
