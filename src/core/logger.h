#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/posix/home_directory.h"

namespace orvane {

// The event log: time-stamped, categorised lines appended to one file per local calendar
// day ("orvane-yyyy-MM-dd.log" in ~/Library/Logs/Orvane), kept for 7 days.
// Logging never fails toward its caller. Thread-safe: writes are serialised by a lock.
// Processes share the day's file without coordination: each line is one append to the
// day's file, which stays open from its first line until the day changes, a write to it
// fails or it is removed. A line that a write cuts short (a full disk) is taken back, so
// that the file ends at its last whole line and the next line starts one of its own.
class QXLogger {
 public:
  // The event log of `platform`'s user: the folder below its home directory, reached as
  // the home's walks say, and its clock. Creates the folder and runs the expiry sweep.
  explicit QXLogger(platform::Platform& platform);
  // A logger over the folder `relative` below `home`, reached as the home's walks say, and
  // its clock. Creates the folder and runs the expiry sweep.
  QXLogger(platform::HomeDirectory home, std::filesystem::path relative, platform::Clock& clock);
  // A logger over a directory of the process's own user (tests).
  QXLogger(const std::filesystem::path& directory, platform::Clock& clock);

  QXLogger(const QXLogger&) = delete;
  QXLogger& operator=(const QXLogger&) = delete;

  void error(const std::string& message);
  void fan(const std::string& message);
  void profile(const std::string& message);
  void calibration(const std::string& message);
  void safety(const std::string& message);
  void daemon(const std::string& message);
  void info(const std::string& message);

  // Deletes the log directory with its files and creates it again, empty.
  void clearAll();
  // Today's file and the log directory.
  std::filesystem::path path();
  std::filesystem::path directory() const { return logDir_; }

  // Age limit of the expiry sweep, which runs once, at construction.
  int retentionDays = 7;

  // The log directory under a home directory: "Library/Logs/Orvane".
  static std::filesystem::path directoryUnder(const std::filesystem::path& home);

 private:
  void write(const char* category, const std::string& message);
  void sweep();
  // The day's file `name`, reached through the home's walk; empty when it cannot be.
  platform::FileHandle openDayFile(const std::string& name) const;

  // Where the folder is reached from: the home, or the parent of a directory of our own.
  platform::HomeDirectory home_;
  std::filesystem::path relative_;
  std::filesystem::path logDir_;
  platform::Clock& clock_;
  std::mutex lock_;
  // The day's file held open by `write` (under `lock_`), and the name it was opened by.
  platform::FileHandle dayFile_;
  std::string dayFileName_;
};

// The event log as it is passed down: a handle, cheap to copy, to a QXLogger that its maker
// keeps, or to the event log of a platform's user, made (its folder created and swept) the
// first time `get` is called, so that a command that writes no line leaves the home as it
// was. The executable makes one for its platform and hands it down; tests pass their own.
// Copies share one log. Thread-safe.
class EventLog {
 public:
  explicit EventLog(platform::Platform& platform);
  // `log` itself, which must outlive every copy. Implicit: a QXLogger is an event log.
  EventLog(QXLogger& log) : log_(&log) {}

  QXLogger& get() const;

 private:
  struct OnFirstUse;
  std::shared_ptr<OnFirstUse> made_;  // null for a log of the maker's
  QXLogger* log_ = nullptr;
};

}  // namespace orvane
