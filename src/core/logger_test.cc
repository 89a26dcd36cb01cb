#include "core/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fan_test_support.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using platform::SimulatedClock;
using platform::WallTime;
using testing::fileText;
using testing::TempDir;

// Sets the process's local time zone (POSIX form: "UTC-2" is two hours east of UTC) and
// puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

WallTime utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

void touch(const fs::path& p, const std::string& text = "x\n") {
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(QXLoggerTest, LinesGoToTheLocalDaysFileWithUtcStamps) {
  ScopedTimeZone tz("UTC-2");
  TempDir dir;
  SimulatedClock clock(utc(2025, 1, 31, 21, 30, 0));  // 23:30 local on 31 January
  QXLogger log(dir.path(), clock);

  log.fan("Set fan 0 to 2500 RPM");
  EXPECT_EQ(log.path(), dir.path() / "orvane-2025-01-31.log");
  clock.set(utc(2025, 1, 31, 23, 0, 0));  // 01:00 local on 1 February
  log.fan("Set fan 1 to 2500 RPM");
  EXPECT_EQ(log.path(), dir.path() / "orvane-2025-02-01.log");

  EXPECT_EQ(fileText(dir.path() / "orvane-2025-01-31.log"),
            "[2025-01-31T21:30:00Z] [FAN] Set fan 0 to 2500 RPM\n");
  EXPECT_EQ(fileText(dir.path() / "orvane-2025-02-01.log"),
            "[2025-01-31T23:00:00Z] [FAN] Set fan 1 to 2500 RPM\n");
  EXPECT_EQ(log.directory(), dir.path());
}

TEST(QXLoggerTest, EveryCategoryAppendsAndEarlierLinesStay) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  SimulatedClock clock(utc(2025, 1, 31, 12, 0, 0));
  const fs::path day = dir.path() / "orvane-2025-01-31.log";
  touch(day, "written earlier\n");
  QXLogger log(dir.path(), clock);
  // Another process of this program logging to the same day's file.
  QXLogger other(dir.path(), clock);

  const struct {
    void (QXLogger::*op)(const std::string&);
    const char* category;
  } categories[] = {{&QXLogger::error, "ERROR"},     {&QXLogger::fan, "FAN"},
                    {&QXLogger::profile, "PROFILE"}, {&QXLogger::calibration, "CALIBRATION"},
                    {&QXLogger::safety, "SAFETY"},   {&QXLogger::daemon, "DAEMON"},
                    {&QXLogger::info, "INFO"}};
  std::string expected = "written earlier\n";
  for (const auto& c : categories) {
    (log.*c.op)(std::string("message for ") + c.category);
    expected +=
        "[2025-01-31T12:00:00Z] [" + std::string(c.category) + "] message for " + c.category + "\n";
  }
  other.info("first line\nsecond line");
  expected += "[2025-01-31T12:00:00Z] [INFO] first line\nsecond line\n";
  // The first logger's file has been open all along: its line still goes after the other's.
  log.fan("after the other");
  expected += "[2025-01-31T12:00:00Z] [FAN] after the other\n";
  EXPECT_EQ(fileText(day), expected);
}

TEST(QXLoggerTest, SweepDeletesDatedFilesOlderThanSevenDaysAndTheLegacyFile) {
  ScopedTimeZone tz("UTC-2");
  TempDir dir;
  for (const char* name :
       {"orvane-2025-01-01.log", "orvane-2025-01-24.log", "orvane-2025-01-25.log",
        "orvane-2025-01-31.log", "orvane-notes.log", "orvane.log", "orvane-2025-02-30.log",
        "orvane-2025-01-01.txt", "notes.txt"})
    touch(dir.path() / name);
  SimulatedClock clock(utc(2025, 1, 31, 10, 0, 0));  // 12:00 local
  QXLogger log(dir.path(), clock);

  EXPECT_EQ(
      names(dir.path()),
      (std::set<std::string>{"orvane-2025-01-25.log", "orvane-2025-01-31.log", "orvane-notes.log",
                             "orvane-2025-02-30.log", "orvane-2025-01-01.txt", "notes.txt"}));
}

TEST(QXLoggerTest, SweepCutoffIsTheSameLocalTimeSevenCalendarDaysEarlier) {
  const struct {
    const char* tz;
    WallTime sweptAt;
    const char* file;
    bool kept;
  } cases[] = {
      // 00:00:00 local on 31 January: the file's midnight equals the cutoff.
      {"UTC-2", utc(2025, 1, 30, 22, 0, 0), "orvane-2025-01-24.log", true},
      {"UTC-2", utc(2025, 1, 30, 22, 0, 1), "orvane-2025-01-24.log", false},
      // 00:30 summer time on 31 March; seven days earlier was winter time, an hour more
      // than 7 × 24 h back, so 24 March's midnight is already past the cutoff.
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2025, 3, 30, 22, 30, 0), "orvane-2025-03-24.log", false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2025, 3, 30, 22, 30, 0), "orvane-2025-03-25.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.file);
    ScopedTimeZone tz(c.tz);
    TempDir dir;
    touch(dir.path() / c.file);
    SimulatedClock clock(c.sweptAt);
    QXLogger log(dir.path(), clock);
    EXPECT_EQ(fs::exists(dir.path() / c.file), c.kept);
  }
}

TEST(QXLoggerTest, UnusableDirectoryNeverFailsTheCaller) {
  TempDir dir;
  const fs::path blocker = dir.path() / "blocker";
  touch(blocker, "not a directory\n");
  SimulatedClock clock(utc(2025, 1, 31, 12, 0, 0));
  QXLogger log(blocker / "Logs", clock);
  log.fan("Set fan 0 to 2500 RPM");
  log.error("lost");
  log.clearAll();
  EXPECT_EQ(log.path().parent_path(), blocker / "Logs");
  EXPECT_EQ(fileText(blocker), "not a directory\n");
}

// `sudo` keeps the user's HOME: whatever the user planted at the day's file, root's lines
// never land anywhere else, and a FIFO never stalls the caller.
TEST(QXLoggerTest, DaysFileThatIsNoRegularFileDropsTheLine) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  const fs::path logDir = dir.path() / "Logs";
  SimulatedClock clock(utc(2025, 1, 31, 12, 0, 0));
  QXLogger log(logDir, clock);
  const fs::path day = logDir / "orvane-2025-01-31.log";

  const fs::path victim = dir.path() / "victim";
  touch(victim, "precious\n");
  fs::create_symlink(victim, day);
  log.fan("Set fan 0 to 2500 RPM");
  EXPECT_EQ(fileText(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(day));

  // A dangling link is not followed to create its target either.
  fs::remove(day);
  fs::create_symlink(dir.path() / "created", day);
  log.fan("Set fan 0 to 2500 RPM");
  EXPECT_FALSE(fs::exists(dir.path() / "created"));

  // A FIFO: without a reader, opening it to write would wait for ever; with one (held
  // here, so that a fault shows as a line read rather than a hang) nothing is written.
  fs::remove(day);
  ASSERT_EQ(::mkfifo(day.c_str(), 0644), 0);
  const int reader = ::open(day.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  log.fan("Set fan 0 to 2500 RPM");
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(day));

  fs::remove(day);
  log.fan("written");
  EXPECT_EQ(fileText(day), "[2025-01-31T12:00:00Z] [FAN] written\n");
}

// What the day's file held when a write of it crossed the file-size limit: read by the
// limit's signal, which runs as the failed write returns, before anything takes it back.
struct AtTheLimit {
  static inline char path[1024];
  static inline char content[1024];
  static inline ssize_t size = -1;
  static void take(int) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    size = fd < 0 ? -1 : ::read(fd, content, sizeof content);
    if (fd >= 0) ::close(fd);
  }
  static std::string seen() { return size < 0 ? "(not seen)" : std::string(content, size); }
};

// The disk fills during a line (a file-size limit inside it, as a full disk's last blocks):
// the part of the line that landed is taken back, and the line written once space comes
// back is one of its own.
TEST(QXLoggerTest, ALineCutShortByAFullDiskIsTakenBackAndTheNextStandsAlone) {
  ScopedTimeZone tz("UTC");
  const std::string first = "[2026-12-16T12:13:06Z] [FAN] Set fan 0 to 2500 RPM\n";
  const std::string cut = "[2026-12-16T12:13:06Z] [FAN] Set fan 1 to 3000 RPM\n";
  const std::string reset = "[2026-12-16T12:13:06Z] [FAN] Reset to Apple defaults\n";
  const struct {
    const char* what;
    std::size_t room;  // bytes of the line that fit
  } cases[] = {
      {"part of the line fits", 10},
      {"all but its newline fits", cut.size() - 1},
      {"nothing of it fits", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    SimulatedClock clock(utc(2026, 12, 16, 12, 13, 6));
    QXLogger log(dir.path(), clock);
    log.fan("Set fan 0 to 2500 RPM");
    ASSERT_LT(log.path().string().size(), sizeof AtTheLimit::path);
    std::snprintf(AtTheLimit::path, sizeof AtTheLimit::path, "%s", log.path().c_str());
    AtTheLimit::size = -1;
    {
      testing::FileSizeLimit full(first.size() + c.room, AtTheLimit::take);
      log.fan("Set fan 1 to 3000 RPM");
    }
    EXPECT_EQ(AtTheLimit::seen(), first + cut.substr(0, c.room));
    EXPECT_EQ(fileText(log.path()), first);
    log.fan("Reset to Apple defaults");
    EXPECT_EQ(fileText(log.path()), first + reset);
  }
}

TEST(QXLoggerTest, ClearAllLeavesAnEmptyDirectoryThatTakesNewLines) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  const fs::path logDir = dir.path() / "Logs";
  SimulatedClock clock(utc(2025, 1, 31, 12, 0, 0));
  QXLogger log(logDir, clock);
  log.fan("before");
  touch(logDir / "orvane-2025-01-30.log");
  log.clearAll();
  EXPECT_TRUE(fs::is_directory(logDir));
  EXPECT_TRUE(names(logDir).empty());
  log.fan("after");
  EXPECT_EQ(fileText(logDir / "orvane-2025-01-31.log"), "[2025-01-31T12:00:00Z] [FAN] after\n");
}

TEST(QXLoggerTest, ConcurrentWritersNeverInterleave) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  SimulatedClock clock(utc(2025, 1, 31, 12, 0, 0));
  QXLogger log(dir.path(), clock);
  constexpr int threadCount = 4, linesPerThread = 200;
  const std::string filler(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < threadCount; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < linesPerThread; ++i) log.info(std::to_string(t) + " " + filler);
    });
  for (auto& w : writers) w.join();
  std::istringstream in(fileText(log.path()));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(line.starts_with("[2025-01-31T12:00:00Z] [INFO] ")) << line;
    ASSERT_TRUE(line.ends_with(" " + filler)) << line;
  }
  EXPECT_EQ(count, threadCount * linesPerThread);
}

#ifdef __linux__
// The opens in a folder as the kernel reports them: "." for the folder itself (the last
// step of every walk to it), otherwise the name of the entry opened. Closes are watched
// too, only so that the kernel never folds two opens of one file in a row into one report.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE) < 0)
      throw std::runtime_error("cannot watch " + folder.string());
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // How often each was opened since the last call.
  std::map<std::string, int> take() {
    std::map<std::string, int> counts;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) ++counts["(lost count)"];
        if (event->mask & IN_OPEN) ++counts[event->len ? std::string(event->name) : "."];
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    return counts;
  }

 private:
  int fd_;
};

// A walk reaches the folder and opens the day's file once for all the lines of a day.
TEST(QXLoggerTest, TheDaysFileIsOpenedOnceForAllItsLines) {
  ScopedTimeZone tz("UTC-2");
  TempDir dir;
  const fs::path logDir = dir.path() / "Logs";
  SimulatedClock clock(utc(2025, 1, 31, 21, 0, 0));  // 23:00 local on 31 January
  QXLogger log(logDir, clock);
  OpenCounter opens(logDir);
  const std::string first = "orvane-2025-01-31.log", second = "orvane-2025-02-01.log";

  std::string expected;
  for (int i = 0; i < 10; ++i) {
    log.fan("Set fan 0 to " + std::to_string(2000 + i) + " RPM");
    expected += "[2025-01-31T21:0" + std::to_string(i) + ":00Z] [FAN] Set fan 0 to " +
                std::to_string(2000 + i) + " RPM\n";
    clock.advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(opens.take(), (std::map<std::string, int>{{".", 1}, {first, 1}}));

  // Past local midnight: the next day's file is opened, once, and the last day's let go.
  clock.set(utc(2025, 1, 31, 22, 30, 0));
  std::string nextDay;
  for (int i = 0; i < 10; ++i) {
    log.safety("line " + std::to_string(i));
    nextDay += "[2025-01-31T22:30:00Z] [SAFETY] line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(opens.take(), (std::map<std::string, int>{{".", 1}, {second, 1}}));
  EXPECT_FALSE(testing::descriptorOpenOn(logDir / first));
  EXPECT_TRUE(testing::descriptorOpenOn(logDir / second));

  EXPECT_EQ(fileText(logDir / first), expected);
  EXPECT_EQ(fileText(logDir / second), nextDay);
}

// The held file is given up when a write to it fails or it is removed: the next line walks
// to the day's file again, once, and lands there.
TEST(QXLoggerTest, AFileThatFailsOrIsRemovedIsOpenedAgainForTheNextLine) {
  ScopedTimeZone tz("UTC");
  const std::string name = "orvane-2025-01-31.log";
  const auto lineOf = [](const std::string& message) {
    return "[2025-01-31T12:00:00Z] [FAN] " + message + "\n";
  };
  const struct {
    const char* what;
    std::function<void(QXLogger&, const fs::path& logDir)> spoil;
    bool firstLineStays;
    bool nextLineLands;
  } cases[] = {
      {"a write fails",
       // The logger's descriptor now stands for the file opened read-only: its next write
       // fails as a full disk's would.
       [&](QXLogger&, const fs::path& logDir) {
         struct stat day {};
         ASSERT_EQ(::stat((logDir / name).c_str(), &day), 0);
         int held = -1;
         for (int fd : testing::openDescriptors()) {
           struct stat open {};
           if (::fstat(fd, &open) == 0 && open.st_dev == day.st_dev && open.st_ino == day.st_ino)
             held = fd;
         }
         ASSERT_GE(held, 0) << "the day's file is not held open";
         const int readOnly = ::open((logDir / name).c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(readOnly, 0);
         ASSERT_EQ(::dup2(readOnly, held), held);
         ::close(readOnly);
       },
       true, false},
      {"the file is removed", [&](QXLogger&, const fs::path& logDir) { fs::remove(logDir / name); },
       false, true},
      {"the folder is removed and made again",
       [&](QXLogger& log, const fs::path& logDir) {
         fs::remove_all(logDir);
         log.fan("dropped");
         EXPECT_FALSE(fs::exists(logDir));  // a write never makes the folder
         fs::create_directory(logDir);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path logDir = dir.path() / "Logs";
    SimulatedClock clock(utc(2025, 1, 31, 12, 0, 0));
    QXLogger log(logDir, clock);
    log.fan("first");
    c.spoil(log, logDir);
    OpenCounter opens(logDir);
    log.fan("next");
    log.fan("after");
    log.fan("and after");
    EXPECT_EQ(opens.take(), (std::map<std::string, int>{{".", 1}, {name, 1}}));
    EXPECT_EQ(fileText(logDir / name), (c.firstLineStays ? lineOf("first") : "") +
                                           (c.nextLineLands ? lineOf("next") : "") +
                                           lineOf("after") + lineOf("and after"));
  }
}
#endif

// The event log a command is handed: nothing below the home until its first use (a command
// that writes no line leaves the home as it was), then one log there that every copy, on any
// thread, writes to.
TEST(QXLoggerTest, TheEventLogHandedDownIsMadeAtItsFirstUseAndSharedByEveryCopy) {
  ScopedTimeZone tz("UTC");
  TempDir home;
  testing::FakePlatform fake;
  fake.system.home = home.path();
  fake.clock.set(utc(2025, 1, 31, 12, 0, 0));
  const EventLog log(fake.platform);
  const EventLog copy = log;
  EXPECT_TRUE(fs::is_empty(home.path()));

  std::vector<QXLogger*> made(4);
  std::vector<std::thread> users;
  for (auto& m : made) users.emplace_back([&m, copy] { m = &copy.get(); });
  for (auto& u : users) u.join();
  for (QXLogger* m : made) EXPECT_EQ(m, &log.get());
  log.get().fan("Set fan 0 to 2500 RPM");
  EXPECT_EQ(fileText(QXLogger::directoryUnder(home.path()) / "orvane-2025-01-31.log"),
            "[2025-01-31T12:00:00Z] [FAN] Set fan 0 to 2500 RPM\n");

  // A log of the caller's is handed down as it is.
  QXLogger own(home.path() / "own", fake.clock);
  EXPECT_EQ(&EventLog(own).get(), &own);
}

}  // namespace
}  // namespace orvane
