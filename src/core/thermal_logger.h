#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/busy_processes.h"
#include "core/fan_control.h"
#include "core/json_writer.h"
#include "platform/platform.h"
#include "platform/posix/file_io.h"
#include "platform/posix/home_directory.h"

namespace orvane {

// Why a sample rate is refused.
inline constexpr const char* invalidRateMessage =
    "Rate must be a positive number of samples per second";

// The description of one recording session, stored as "metadata.json".
struct LogSessionMetadata {
  std::string machine;
  std::string osVersion;
  std::string orvaneVersion;
  std::int64_t fanCount = 0;
  std::int64_t maxRPM = 0;
  std::int64_t minRPM = 0;
  double sampleRateHz = 0;
  std::string startedAt;
  std::optional<std::string> endedAt;  // written only once the session has ended
  std::int64_t totalSamples = 0;
  std::vector<std::string> sensorKeys;  // the sensor columns of "thermal.csv"

  // Keys are the field names; "endedAt" only when present.
  JsonValue toJson() const;
  // Every key is required but "endedAt"; throws on a missing key or a wrong type.
  static LogSessionMetadata fromJson(const nlohmann::json& json);
};

// The data recorder: at a fixed rate, one row of fan state and temperatures into
// "thermal.csv" and the busiest processes into "processes.csv", in a session directory of
// its own; at the end "metadata.json" and, unless told not to, an expiry marker 24 hours
// ahead that `cleanExpired` later acts on. Only reads from the SMC; writes nothing to the
// console or the event log.
//
// `run` and everything it calls (FanControl included) happen on the thread that calls
// `run`; `stop` may come from any thread.
class ThermalLogger {
 public:
  // Reads the machine's description (model, OS version, fan count, fan 0's limits) and
  // creates the session directory "orvane_log_<time stamp>" with its parents inside
  // `outputDir`, or inside `defaultRoot` when none is given; below the home directory it
  // is reached by the home's walks. The directory is always a new one: when the name is
  // taken (another recorder started within the same second) it is
  // "orvane_log_<time stamp>-2", then "-3", and so on; `outputPath` names it. Throws
  // std::filesystem::filesystem_error when the directory cannot be created
  // (platform::NotAFolderError for a link on root's walk), and std::invalid_argument for a
  // rate that is not a positive finite number.
  ThermalLogger(std::shared_ptr<FanControl> fanControl, double rateHz,
                std::optional<double> duration, std::optional<std::filesystem::path> outputDir,
                bool noExpire, platform::Platform& platform);
  ThermalLogger(const ThermalLogger&) = delete;
  ThermalLogger& operator=(const ThermalLogger&) = delete;

  // Records until the duration has passed or `stop` was called, then ends the session.
  // Blocks the calling thread throughout; call once. Throws
  // std::filesystem::filesystem_error when a CSV file cannot be created or a row cannot be
  // written (the recording ends there: each file keeps its whole lines, and the session
  // gets no "metadata.json"), or when "metadata.json" cannot be written (then no expiry
  // marker is written).
  void run();
  // Ends the recording from any thread, before or during `run`: a pause in progress ends
  // at once, and `run` then ends the session normally.
  void stop();

  // The session directory.
  const std::filesystem::path& outputPath() const { return outputDir_; }
  // Receives the progress line after every successful sample, on `run`'s thread.
  std::function<void(const std::string&)> onSample;

  // Deletes every entry of the default root whose ".expires" marker holds a time earlier
  // than now. Never fails; entries without a readable, parsable marker stay.
  static void cleanExpired(platform::Platform& platform);
  // "Library/Application Support/Orvane/logs" under the user's home directory.
  static std::filesystem::path defaultRoot(platform::SystemInfo& system);
  static constexpr const char* homeRelativeRoot = "Library/Application Support/Orvane/logs";
  // The pause after each sample for `rateHz`; none for a rate that is not a positive
  // finite number.
  static std::optional<platform::Duration> sampleIntervalFor(double rateHz);

 private:
  using ProcSnapshot = BusyProcess;

  void sampleOnce(platform::FileHandle& thermal, platform::FileHandle& processes);
  // One whole line (or the lines of one sample) into the session's file `name`; throws
  // std::filesystem::filesystem_error naming the file when it cannot be written.
  void writeRecord(platform::FileHandle& file, const char* name, std::string_view record);
  void pause();
  void endSession();
  void scheduleCleanup();
  std::vector<ProcSnapshot> topProcesses(std::size_t limit);

  const std::shared_ptr<FanControl> fanControl_;
  platform::Platform& platform_;
  const platform::Duration sampleInterval_;
  const std::optional<double> duration_;
  std::filesystem::path outputDir_;
  platform::Folder session_;  // the session directory, open from construction on
  const bool noExpire_;
  LogSessionMetadata metadata_;
  std::int64_t sampleCount_ = 0;
  bool haveHeader_ = false;
  std::atomic<bool> running_{true};
  // Wakes the pause when `stop` comes.
  std::mutex wakeMu_;
  std::condition_variable wake_;
};

}  // namespace orvane
