#pragma once

// Shared fixtures for the tests: a platform assembled from fakes.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/emulator/driven_power_events.h"
#include "platform/emulator/emulated_smc.h"
#include "platform/platform.h"

namespace orvane::testing {

// System facts fixed by the test.
class FakeSystemInfo final : public platform::SystemInfo {
 public:
  std::string model = "Mac15,9";
  std::string os = "Version 14.5 (Build 23F79)";
  std::filesystem::path home = "/nonexistent-home";
  unsigned uid = 0;
  int cpus = 8;
  std::filesystem::path systemRoot;  // empty: fixed paths as they stand
  std::filesystem::path executable = "/opt/orvane/bin/orvane";

  std::string machineModel() override { return model; }
  std::string osVersion() override { return os; }
  std::filesystem::path homeDirectory() override { return home; }
  unsigned effectiveUid() override { return uid; }
  int activeProcessorCount() override { return cpus; }
  std::filesystem::path systemPath(const std::filesystem::path& p) override {
    return systemRoot.empty() ? p : systemRoot / p.relative_path();
  }
  std::filesystem::path executablePath() override { return executable; }
};

class FakeProcessTable final : public platform::ProcessTable {
 public:
  std::optional<std::vector<platform::ProcessEntry>> entries =
      std::vector<platform::ProcessEntry>{};
  std::optional<std::vector<platform::ProcessEntry>> list() override { return entries; }
};

// Records every launch instead of starting anything.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool toNullDevice;
  };
  std::vector<Launch> launches;
  Result run(const std::filesystem::path& program, const std::vector<std::string>& args,
             bool toNullDevice) override {
    launches.push_back({program, args, toNullDevice});
    return {true, 0, {}};
  }
};

class RecordingSystemLog final : public platform::SystemLog {
 public:
  std::vector<std::string> lines;
  // Runs after each line is recorded, on the writing thread; set before any thread logs.
  std::function<void(const std::string& line)> afterWrite;
  void write(const std::string& line) override {
    {
      std::lock_guard lock(mu);
      lines.push_back(line);
    }
    if (afterWrite) afterWrite(line);
  }
  std::mutex mu;
};

// A GPU whose set-up steps each can be made to fail and which records what it is asked.
// Dispatches do nothing; a pass returns at once. Thread-safe.
class FakeGPU final : public platform::GPUDevices {
 public:
  // The step that fails (none by default).
  enum class Fail { none, device, library, function, pipeline, queue, buffer };
  Fail fail = Fail::none;
  std::uint64_t threadgroupSize = 256;

  std::shared_ptr<platform::GPUDevice> createSystemDefaultDevice() override;

  // Every call in order ("device", "library", "function stress", "pipeline", "queue",
  // "buffer 4096", "dispatch 1024x1x1 in 256x1x1", "commit", "wait", ...) up to the end of
  // the first pass of each queue; later passes are only counted.
  std::vector<std::string> operations() const;
  int passes() const;
  // The sources compiled and the buffers made, kept alive for inspection.
  std::vector<std::string> sources() const;
  std::vector<std::shared_ptr<platform::GPUBuffer>> buffers() const;

  void record(const std::string& op);
  void recordBuffer(std::shared_ptr<platform::GPUBuffer> buffer);
  void recordSource(const std::string& source);
  void countPass();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<std::string> sources_;
  std::vector<std::shared_ptr<platform::GPUBuffer>> buffers_;
  int passes_ = 0;
};

// A platform whose SMC is an in-memory emulated machine and whose clock is simulated.
struct FakePlatform {
  explicit FakePlatform(platform::EmulatedMachine machine = platform::defaultMachine());

  platform::SimulatedClock clock;
  FakeSystemInfo system;
  platform::EmulatedSMC smc;
  FakeProcessTable processes;
  RecordingLauncher launcher;
  RecordingSystemLog systemLog;
  platform::DrivenPowerEvents power;
  FakeGPU gpu;
  platform::Platform platform;
};

// A machine with the given keys, in order. Bytes are hex text.
platform::EmulatedMachine machineWith(
    std::initializer_list<std::tuple<std::string, std::string, std::string>> keys);

// A fresh empty directory under the system's temporary directory, or under `base`, removed
// by the destructor.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  // One under "/tmp", for Unix-domain sockets: a socket's path must fit the address's 104
  // bytes on macOS, which a temporary directory there ("/var/folders/...") nearly fills.
  static TempDir forSockets() { return TempDir("/tmp"); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the built `orvane` executable with `args` and extra environment variables.
struct ProcessResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};
// Starts the built `orvane` with `args`, our environment with `env` laid over it (an empty
// value still sets the variable), and the given descriptors as its standard input, output
// and error (-1: that stream closed, as `>&-` leaves it). Returns the child's pid; throws
// when it cannot be started.
int startOrvane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                int stdinFd, int stdoutFd, int stderrFd);

// Polls `condition` until it holds; false when `deadline` of real time passes first. For
// waiting on real threads and child processes, never for pacing a test.
template <class F>
bool eventually(F condition,
                std::chrono::steady_clock::duration deadline = std::chrono::minutes(1)) {
  const auto giveUp = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A file mode in octal ("0755"), for messages that compare modes.
inline std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// A whole file as text ("" when it cannot be read), and a file written whole with its
// parent directories.
std::string readTextFile(const std::filesystem::path& path);
void writeTextFile(const std::filesystem::path& path, const std::string& text);

ProcessResult runOrvane(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& input = {});

// The environment of a run on the built-in emulated machine with its home and its system
// paths under `root`.
std::map<std::string, std::string> emulatedMachineEnv(const std::filesystem::path& root);

// The built `orvane` running with its standard output on a pipe (standard input and error
// are ours); killed by the destructor when still running.
class RunningOrvane {
 public:
  RunningOrvane(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);
  ~RunningOrvane();
  RunningOrvane(const RunningOrvane&) = delete;
  RunningOrvane& operator=(const RunningOrvane&) = delete;

  // Reads until the output holds `count` lines more than `from` bytes in, or the output
  // ends; false when nothing arrives for a minute (the process hangs).
  bool readLines(std::size_t count, std::size_t from = 0);
  // Reads until the output holds `needle`; false when it ends or stalls first.
  bool readUntil(std::string_view needle);
  // Reads to the end of the output.
  bool readAll();
  void sendSignal(int sig);
  // Closes this end of the output pipe, as a reader that goes away (`| head`) does: the
  // process's next write to it fails.
  void closeOutput();
  // Reads to the end of the output and waits for the process: its exit status, or 128 +
  // the signal that ended it.
  int waitForExit();
  int signalAndWait(int sig) {
    sendSignal(sig);
    return waitForExit();
  }

  int pid() const { return pid_; }

  std::string text;  // the output read so far

 private:
  bool readSome();

  int pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
};

// While alive, a write into any file of this process past `bytes` fails (EFBIG), as on a
// full disk; a write that crosses the limit first lands the bytes below it. The signal such a
// write raises goes to `onLimit` (ignored by default, so that the write just fails); it runs
// as the failed write returns. The limit and the signal's handler are put back afterwards.
// Works as root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes, void (*onLimit)(int) = SIG_IGN);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);  // signal()'s handler type as POSIX declares it
};

// The descriptors this process has open (the listing's own among them), and whether one
// of them is open on the file at `path`.
std::vector<int> openDescriptors();
bool descriptorOpenOn(const std::filesystem::path& path);

// Whether the file or folder at `path` is locked with flock(2) through an open description
// other than the caller's own: probed without waiting, the probe's lock let go at once.
bool flockHeld(const std::filesystem::path& path);
// Whether a thread of this process (or of process `pid`) waits to lock the file or folder at
// `path` with flock(2); none where the system does not tell (Linux does, in /proc/locks).
std::optional<bool> waitsForFlock(const std::filesystem::path& path, long pid = 0);

// Runs the built `orvane` as the unprivileged user "nobody" (from root), or as ourselves
// when we are not root; `scratch` holds its captured output.
ProcessResult runOrvaneUnprivileged(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::filesystem::path& scratch);
// Runs the built `orvane` as user `uid` in group `gid` alone (from root: set before the
// program starts), or as ourselves when we are not root. Standard input is the null device.
// Exit status 127 means the user could not start the executable here.
ProcessResult runOrvaneAs(unsigned uid, unsigned gid, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env);
// False when we are root but cannot become "nobody" here.
bool canDropPrivileges();

// Whether this build, and the executable it tests, run under ThreadSanitizer. There every
// read of the built-in emulated machine, which stores its simulation, costs ten times as
// much, and a calibration's polls alone load the process enough to hold the machine above
// the calibration's 45 °C cooldown line: each of its cooldowns then waits out all its polls,
// a minute or more without a line, before the sweep comes. The runs that wait for the sweep
// to stop it leave that to the other builds; the whole run and its failures stay.
constexpr bool underThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}
inline constexpr const char* sweepTooSlowUnderThreadSanitizer =
    "a calibration reaches its sweep too slowly under ThreadSanitizer";

}  // namespace orvane::testing
