#include "core/thermal_logger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/json_file.h"
#include "core/sensor_keys.h"
#include "core/serial_queue.h"
#include "core/text_format.h"
#include "core/version.h"

namespace orvane {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t processRows = 5;
constexpr auto sessionRetention = std::chrono::seconds(86400);
constexpr std::string_view processesHeader = "timestamp,pid,name,cpu_pct\n";

// A process name as one CSV field: quoted (RFC 4180) only when it holds a comma, a double
// quote or a line break, so such a name never shifts the columns of its row.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// The folder that the session directory is made in, with its parents: `outputDir` or the
// default root. Below the home directory it is reached by the home's walks; elsewhere it is
// a folder the user named, taken as it stands, links and all, and what root makes there is
// given to the owner of the nearest existing folder above it.
platform::Folder makeSessionParent(platform::SystemInfo& system,
                                   const std::optional<fs::path>& outputDir) {
  const platform::HomeDirectory home(system);
  if (!outputDir) return home.makeFolders(ThermalLogger::homeRelativeRoot);
  if (auto relative = home.below(*outputDir)) return home.makeFolders(*relative);
  return platform::Folder::make(*outputDir, system.effectiveUid() == 0);
}

// Makes a new folder `name` inside `parent` and returns it with the name it got. The folder
// is the caller's alone: when anything already stands at `name`, "<name>-2", "<name>-3",
// ... are tried in turn, so a recorder never writes into another's session. Throws
// std::filesystem::filesystem_error for any failure but a name taken.
std::pair<platform::Folder, std::string> makeSessionFolder(const platform::Folder& parent,
                                                           const std::string& name) {
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = n == 1 ? name : name + "-" + std::to_string(n);
    if (auto made = parent.makeNewFolder(candidate)) return {std::move(*made), candidate};
  }
}

// Blanks and line ends trimmed from both ends.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// `now` strictly after `t`, compared in whole seconds first: a far-off marker year does not
// fit the clock's nanoseconds.
bool laterThan(platform::WallTime now, std::chrono::sys_seconds t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  return whole > t || (whole == t && now > whole);
}

}  // namespace

JsonValue LogSessionMetadata::toJson() const {
  JsonValue keys = JsonValue::array();
  for (const auto& key : sensorKeys) keys.push(key);
  JsonValue json = JsonValue::object();
  json.set("machine", machine)
      .set("osVersion", osVersion)
      .set("orvaneVersion", orvaneVersion)
      .set("fanCount", fanCount)
      .set("maxRPM", maxRPM)
      .set("minRPM", minRPM)
      .set("sampleRateHz", sampleRateHz)
      .set("startedAt", startedAt);
  if (endedAt) json.set("endedAt", *endedAt);
  json.set("totalSamples", totalSamples).set("sensorKeys", std::move(keys));
  return json;
}

LogSessionMetadata LogSessionMetadata::fromJson(const nlohmann::json& json) {
  LogSessionMetadata m;
  m.machine = jsonString(json, "machine");
  m.osVersion = jsonString(json, "osVersion");
  m.orvaneVersion = jsonString(json, "orvaneVersion");
  m.fanCount = jsonInt64(json, "fanCount");
  m.maxRPM = jsonInt64(json, "maxRPM");
  m.minRPM = jsonInt64(json, "minRPM");
  m.sampleRateHz = json.at("sampleRateHz").get<double>();
  m.startedAt = jsonString(json, "startedAt");
  m.endedAt = jsonOptionalString(json, "endedAt");
  m.totalSamples = jsonInt64(json, "totalSamples");
  m.sensorKeys = json.at("sensorKeys").get<std::vector<std::string>>();
  return m;
}

std::optional<platform::Duration> ThermalLogger::sampleIntervalFor(double rateHz) {
  if (!std::isfinite(rateHz) || !(rateHz > 0)) return std::nullopt;
  return timerInterval(1.0 / rateHz);
}

fs::path ThermalLogger::defaultRoot(platform::SystemInfo& system) {
  return system.homeDirectory() / homeRelativeRoot;
}

ThermalLogger::ThermalLogger(std::shared_ptr<FanControl> fanControl, double rateHz,
                             std::optional<double> duration, std::optional<fs::path> outputDir,
                             bool noExpire, platform::Platform& platform)
    : fanControl_(std::move(fanControl)),
      platform_(platform),
      sampleInterval_([&] {
        auto interval = sampleIntervalFor(rateHz);
        if (!interval) throw std::invalid_argument(invalidRateMessage);
        return *interval;
      }()),
      duration_(duration),
      noExpire_(noExpire) {
  metadata_.machine = platform_.system->machineModel();
  metadata_.osVersion = platform_.system->osVersion();
  metadata_.orvaneVersion = std::string(orvaneVersion);
  try {
    metadata_.fanCount = fanControl_->fanCount();
  } catch (const OrvaneError&) {
    metadata_.fanCount = 0;
  }
  const FanInfo fan0 = fanControl_->fanInfo(0);
  metadata_.maxRPM = truncateToInt(fan0.maxRPM);
  metadata_.minRPM = truncateToInt(fan0.minRPM);

  const std::string name = "orvane_log_" + isoTimestampForFileName(platform_.clock->now());
  session_ = makeSessionFolder(makeSessionParent(*platform_.system, outputDir), name).first;
  // The folder as made, not the path as typed: a ".." after a link goes elsewhere.
  outputDir_ = session_.path();

  metadata_.sampleRateHz = rateHz;
  metadata_.startedAt = isoTimestamp(platform_.clock->now());
}

void ThermalLogger::stop() {
  running_ = false;
  // Taken so the wake cannot fall between the pause's look at the flag and its wait.
  std::lock_guard lock(wakeMu_);
  wake_.notify_all();
}

void ThermalLogger::pause() {
  platform::Clock& clock = *platform_.clock;
  std::unique_lock lock(wakeMu_);
  const platform::SteadyTime deadline = clock.steadyNow() + sampleInterval_;
  while (running_ && clock.steadyNow() < deadline) clock.waitUntil(wake_, lock, deadline);
}

void ThermalLogger::run() {
  platform::FileHandle thermal = session_.createReplacing("thermal.csv");
  platform::FileHandle processes = session_.createReplacing("processes.csv");
  writeRecord(processes, "processes.csv", processesHeader);

  platform::Clock& clock = *platform_.clock;
  const platform::SteadyTime start = clock.steadyNow();
  while (running_) {
    if (duration_) {
      const std::chrono::duration<double> elapsed = clock.steadyNow() - start;
      if (elapsed.count() >= *duration_) break;
    }
    sampleOnce(thermal, processes);
    pause();
  }

  thermal.close();
  processes.close();
  endSession();
}

void ThermalLogger::sampleOnce(platform::FileHandle& thermal, platform::FileHandle& processes) {
  const std::string timestamp = isoTimestamp(platform_.clock->now());
  ThermalStatus status;
  try {
    status = fanControl_->status();
  } catch (const OrvaneError&) {
    return;  // no row, no count; the next cycle tries again
  }

  if (!haveHeader_) {
    // TemperatureMap keeps its keys in character-code order already.
    for (const auto& [key, value] : status.temperatures) metadata_.sensorKeys.push_back(key);
    std::string header = "timestamp";
    for (std::size_t i = 0; i < status.fans.size(); ++i) {
      const std::string fan = ",fan" + std::to_string(i);
      header += fan + "_rpm" + fan + "_target" + fan + "_mode";
    }
    for (const auto& key : metadata_.sensorKeys) header += "," + key;
    writeRecord(thermal, "thermal.csv", header + "\n");
    haveHeader_ = true;
  }

  std::string row = timestamp;
  for (const auto& fan : status.fans) {
    row +=
        "," + std::to_string(fan.actualRPM) + "," + std::to_string(fan.targetRPM) + "," + fan.mode;
  }
  for (const auto& key : metadata_.sensorKeys) {
    row += ',';
    if (auto it = status.temperatures.find(key); it != status.temperatures.end())
      row += format1(it->second);
  }
  writeRecord(thermal, "thermal.csv", row + "\n");

  std::string lines;
  for (const auto& process : topProcesses(processRows)) {
    lines += timestamp + "," + std::to_string(process.pid) + "," + csvField(process.name) + "," +
             format1(process.cpuPct) + "\n";
  }
  if (!lines.empty()) writeRecord(processes, "processes.csv", lines);

  ++sampleCount_;
  if (onSample) {
    const float cpu = peakTemperature(status.temperatures, cpuKeyPrefixes);
    const std::int64_t fanRPM = status.fans.empty() ? 0 : status.fans[0].actualRPM;
    onSample("[" + timestamp + "] CPU: " + format0(cpu) + "°C  Fan: " + std::to_string(fanRPM) +
             " RPM  Samples: " + std::to_string(sampleCount_));
  }
}

void ThermalLogger::writeRecord(platform::FileHandle& file, const char* name,
                                std::string_view record) {
  if (const std::error_code error = file.writeRecord(record))
    throw fs::filesystem_error("Couldn't write file", outputDir_ / name, error);
}

std::vector<ThermalLogger::ProcSnapshot> ThermalLogger::topProcesses(std::size_t limit) {
  auto table = platform_.processes->list();
  if (!table) return {};
  return busiestProcesses(*table, 0.0, limit);
}

void ThermalLogger::endSession() {
  metadata_.endedAt = isoTimestamp(platform_.clock->now());
  metadata_.totalSamples = sampleCount_;
  // Written under a temporary name and renamed, so an interrupted end never leaves a
  // partial file.
  session_.writeAtomically("metadata.json", metadata_.toJson().pretty(/*sortKeys=*/true));
  if (!noExpire_) scheduleCleanup();
}

void ThermalLogger::scheduleCleanup() {
  try {
    session_.writeAtomically(".expires", isoTimestamp(platform_.clock->now() + sessionRetention));
  } catch (const std::exception&) {
    // Without a marker the session is simply never purged.
  }
}

void ThermalLogger::cleanExpired(platform::Platform& platform) {
  // The listing is taken whole first: deleting while reading a directory may skip entries.
  const auto root = platform::HomeDirectory(*platform.system).findFolder(homeRelativeRoot);
  const auto names = root ? root->list() : std::nullopt;
  if (!names) return;

  const platform::WallTime now = platform.clock->now();
  for (const std::string& name : *names) {
    std::optional<std::string> marker;
    try {
      marker = root->openFolder(name).readFile(".expires");
    } catch (const fs::filesystem_error&) {
      continue;  // no session directory
    }
    if (!marker) continue;
    auto expiry = parseIsoTimestamp(trimmed(*marker));
    if (!expiry || !laterThan(now, *expiry)) continue;
    // A symbolic link goes itself; what it points to is never touched.
    root->removeTree(name);
  }
}

}  // namespace orvane
