#include "core/logger.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "core/text_format.h"

namespace orvane {
namespace {

constexpr std::string_view filePrefix = "orvane-";
constexpr std::string_view fileSuffix = ".log";
constexpr const char* legacyFile = "orvane.log";

std::optional<std::tm> localTime(platform::WallTime t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return std::nullopt;
  return tm;
}

// "yyyy-MM-dd" of `t` in the process's local time zone.
std::string localDate(platform::WallTime t) {
  auto tm = localTime(t);
  if (!tm) return "0000-00-00";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &*tm);
  return buf;
}

std::string fileNameFor(platform::WallTime t) {
  return std::string(filePrefix) + localDate(t) + std::string(fileSuffix);
}

// The same local wall-clock time `days` days before `t`; `t` itself when no such time
// can be formed.
platform::WallTime daysBefore(platform::WallTime t, int days) {
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  auto tm = localTime(t);
  if (!tm) return t;
  tm->tm_mday -= days;
  tm->tm_isdst = -1;
  std::time_t earlier = std::mktime(&*tm);
  if (earlier == std::time_t(-1)) return t;
  return std::chrono::system_clock::from_time_t(earlier) + (t - whole);
}

// Local midnight at the start of a "yyyy-MM-dd" date; nullopt when the text is no such
// date.
std::optional<platform::WallTime> localMidnight(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == std::time_t(-1)) return std::nullopt;
  // mktime normalises 2025-02-30 to 2 March: such a text is no date.
  if (tm.tm_year != *year - 1900 || tm.tm_mon != *month - 1 || tm.tm_mday != *day)
    return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::filesystem::path QXLogger::directoryUnder(const std::filesystem::path& home) {
  return home / "Library" / "Logs" / "Orvane";
}

QXLogger::QXLogger(platform::Platform& platform)
    : QXLogger(platform::HomeDirectory(*platform.system), directoryUnder({}), *platform.clock) {}

struct EventLog::OnFirstUse {
  explicit OnFirstUse(platform::Platform& p) : platform(p) {}
  platform::Platform& platform;
  std::once_flag once;
  std::unique_ptr<QXLogger> log;
};

EventLog::EventLog(platform::Platform& platform) : made_(std::make_shared<OnFirstUse>(platform)) {}

QXLogger& EventLog::get() const {
  if (log_) return *log_;
  std::call_once(made_->once, [&] { made_->log = std::make_unique<QXLogger>(made_->platform); });
  return *made_->log;
}

QXLogger::QXLogger(platform::HomeDirectory home, std::filesystem::path relative,
                   platform::Clock& clock)
    : home_(std::move(home)),
      relative_(std::move(relative)),
      logDir_(home_.path() / relative_),
      clock_(clock) {
  try {
    home_.makeFolders(relative_);
  } catch (const std::exception&) {
    // Lines are dropped until the folder exists.
  }
  sweep();
}

QXLogger::QXLogger(const std::filesystem::path& directory, platform::Clock& clock)
    : QXLogger(platform::HomeDirectory(directory.parent_path(), /*runsAsRoot=*/false),
               directory.filename(), clock) {}

void QXLogger::sweep() {
  const auto folder = home_.findFolder(relative_);
  const auto names = folder ? folder->list() : std::nullopt;
  if (!names) return;
  const platform::WallTime cutoff = daysBefore(clock_.now(), retentionDays);
  const std::size_t affixes = filePrefix.size() + fileSuffix.size();
  for (const std::string& name : *names) {
    if (name.size() < affixes || !name.starts_with(filePrefix) || !name.ends_with(fileSuffix))
      continue;
    auto day =
        localMidnight(std::string_view(name).substr(filePrefix.size(), name.size() - affixes));
    if (day && *day < cutoff) folder->remove(name);
  }
  folder->remove(legacyFile);
}

// The file is created when it does not exist yet, so processes starting the same day's
// file never replace each other's lines. A day's file that is a link or a FIFO, like a link
// on the way to the folder in root's walk, is not opened.
platform::FileHandle QXLogger::openDayFile(const std::string& name) const {
  if (auto folder = home_.findFolder(relative_)) return folder->openForAppend(name);
  return {};
}

// One append to the day's file, opened once: a line walks the folders only when the day
// has changed, the last write failed, the file was removed (a cleared folder takes new
// lines once it exists again) or it could not be opened before. A line is written whole
// or not at all.
void QXLogger::write(const char* category, const std::string& message) {
  std::lock_guard guard(lock_);
  const platform::WallTime now = clock_.now();
  std::string line = "[" + isoTimestamp(now) + "] [" + category + "] " + message + "\n";
  std::string name = fileNameFor(now);
  if (name != dayFileName_ || !dayFile_.stillLinked()) {
    dayFile_.close();
    dayFile_ = openDayFile(name);
    dayFileName_ = std::move(name);
  }
  if (dayFile_.writeRecord(line)) dayFile_.close();
}

void QXLogger::error(const std::string& message) { write("ERROR", message); }
void QXLogger::fan(const std::string& message) { write("FAN", message); }
void QXLogger::profile(const std::string& message) { write("PROFILE", message); }
void QXLogger::calibration(const std::string& message) { write("CALIBRATION", message); }
void QXLogger::safety(const std::string& message) { write("SAFETY", message); }
void QXLogger::daemon(const std::string& message) { write("DAEMON", message); }
void QXLogger::info(const std::string& message) { write("INFO", message); }

void QXLogger::clearAll() {
  std::lock_guard guard(lock_);
  dayFile_.close();
  if (auto parent = home_.findFolder(relative_.parent_path()))
    parent->removeTree(relative_.filename().string());
  try {
    home_.makeFolders(relative_);
  } catch (const std::exception&) {
  }
}

std::filesystem::path QXLogger::path() { return logDir_ / fileNameFor(clock_.now()); }

}  // namespace orvane
