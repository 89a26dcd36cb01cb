#include "core/logger.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "core/text_format.h"
#include "platform/file_io.h"

namespace orvane {
namespace {

constexpr std::string_view kFilePrefix = "orvane-";
constexpr std::string_view kFileSuffix = ".log";
constexpr const char* kLegacyFile = "orvane.log";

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
  return std::string(kFilePrefix) + localDate(t) + std::string(kFileSuffix);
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

// One append; the file is created when it does not exist yet, so processes starting the
// same day's file never replace each other's lines. `sudo` keeps the user's HOME, so the
// day's file may be a planted link or a FIFO: such a file drops the line.
void appendLine(const std::filesystem::path& file, const std::string& line) {
  platform::openRegularForAppend(file).writeAll(line);
}

}  // namespace

std::filesystem::path QXLogger::directoryUnder(const std::filesystem::path& home) {
  return home / "Library" / "Logs" / "Orvane";
}

QXLogger& QXLogger::shared() {
  // Never destroyed: threads may still log while the process ends.
  static QXLogger* instance =
      new QXLogger(directoryUnder(platform::defaultPlatform().system->homeDirectory()),
                   *platform::defaultPlatform().clock);
  return *instance;
}

QXLogger& QXLogger::forPlatform(platform::Platform& platform, std::unique_ptr<QXLogger>& storage) {
  if (&platform == &platform::defaultPlatform()) return shared();
  storage =
      std::make_unique<QXLogger>(directoryUnder(platform.system->homeDirectory()), *platform.clock);
  return *storage;
}

QXLogger::QXLogger(std::filesystem::path directory, platform::Clock& clock_)
    : logDir(std::move(directory)), clock(clock_) {
  std::error_code ec;
  std::filesystem::create_directories(logDir, ec);
  sweep();
}

void QXLogger::sweep() {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  std::filesystem::directory_iterator it(logDir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  const platform::WallTime cutoff = daysBefore(clock.now(), retentionDays);
  const std::size_t affixes = kFilePrefix.size() + kFileSuffix.size();
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    if (name.size() < affixes || !name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix))
      continue;
    auto day =
        localMidnight(std::string_view(name).substr(kFilePrefix.size(), name.size() - affixes));
    if (day && *day < cutoff) std::filesystem::remove(entry, ec);
  }
  std::filesystem::remove(logDir / kLegacyFile, ec);
}

void QXLogger::write(const char* category, const std::string& message) {
  std::lock_guard guard(lock);
  const platform::WallTime now = clock.now();
  std::string line = "[" + isoTimestamp(now) + "] [" + category + "] " + message + "\n";
  appendLine(logDir / fileNameFor(now), line);
}

void QXLogger::error(const std::string& message) { write("ERROR", message); }
void QXLogger::fan(const std::string& message) { write("FAN", message); }
void QXLogger::profile(const std::string& message) { write("PROFILE", message); }
void QXLogger::calibration(const std::string& message) { write("CALIBRATION", message); }
void QXLogger::safety(const std::string& message) { write("SAFETY", message); }
void QXLogger::daemon(const std::string& message) { write("DAEMON", message); }
void QXLogger::info(const std::string& message) { write("INFO", message); }

void QXLogger::clearAll() {
  std::lock_guard guard(lock);
  std::error_code ec;
  std::filesystem::remove_all(logDir, ec);
  std::filesystem::create_directories(logDir, ec);
}

std::filesystem::path QXLogger::path() { return logDir / fileNameFor(clock.now()); }

}  // namespace orvane
