// `sudo` keeps the user's HOME: root's commands work in folders that the user controls. A
// link the user planted on the way to the tool's files never takes root's writes or
// deletions elsewhere, what root creates there is the user's, and the user's own runs
// follow the user's own links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>

#include "cli/commands.h"
#include "cli/run_main.h"
#include "core/calibration_data.h"
#include "core/calibration_runner.h"
#include "core/fan_profile.h"
#include "core/logger.h"
#include "core/text_format.h"
#include "fan_test_support.h"
#include "platform/posix/home_directory.h"
#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The owner of the home: no account of this machine.
constexpr unsigned userId = 12345;

const std::string linkRefusal =
    " is a symbolic link, which root does not follow in another user's home";

CalibrationData someCalibration() {
  return {"Mac15,9", 2, 7826, 2317, "2025-01-31T12:00:00Z", "quick", {{60, 0.3f}, {85, 1.0f}}};
}

// Every entry below `dir`, links not followed, with what it is and holds.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else {
      entries[name] = "file: " + fileText(entry.path());
    }
  }
  return entries;
}

// Root's in-process runs (as `sudo` runs them) in a home that belongs to someone else: to
// userId when the test runs as root, else to us. Beside it, a folder outside the home holding
// what a followed link would meet.
struct UserHome {
  UserHome() : fake(laptop({{}, {}}, /*ftst=*/true)) {
    fs::create_directories(home);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(home.c_str(), userId, userId), 0);
    }
    fake.system.home = home;
    fake.system.uid = 0;
    fake.system.cpus = 1;
    fake.system.systemRoot = dir.path() / "system";
    for (const char* name : {"orvane.log", "orvane-2020-01-01.log", "calibration.json",
                             "Orvane/calibration.json", "Orvane/orvane.log"})
      writeTextFile(outside / name, "not the tool's own\n");
    const std::string profile = R"({"id":"quiet","name":"Quiet","curve":{"stopTemp":40,)"
                                R"("startTemp":50,"ceilingTemp":80,"maxRPMPercent":0.6,)"
                                R"("handsOff":false,"alwaysOn":false,"curveShape":"linear",)"
                                R"("rampUpPerSec":0.05,"rampDownPerSec":0.05,)"
                                R"("sustainedTriggerSec":0,"instantEngage":true}})";
    writeTextFile(outside / "quiet.json", profile);
    writeTextFile(outside / "profiles/quiet.json", profile);
  }

  void plantLink(const fs::path& relative) {
    fs::create_directories((home / relative).parent_path());
    fs::create_directory_symlink(outside, home / relative);
  }

  // `text` with the home's path in place of "~" and its parent's in place of "@".
  std::string placed(std::string text) const {
    for (const auto& [mark, path] : {std::pair{'~', home}, std::pair{'@', dir.path()}})
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, 1, path.string());
    return text;
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    cli::CommandContext ctx{fake.platform, EventLog(fake.platform), out, err};
    const int status = cli::runMain(args, {}, ctx);
    return {status, out.str(), err.str()};
  }

  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path outside = dir.path() / "outside";
  FakePlatform fake;
};

// Every entry below `dir` whose owner or group is not the user's.
std::vector<std::string> notTheUsers(const fs::path& dir) {
  std::vector<std::string> wrong;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != userId || st.st_gid != userId)
      wrong.push_back(entry.path().lexically_relative(dir).string());
  }
  return wrong;
}

// The name of the event log's file for the day of `h`'s clock.
std::string todaysLogName(UserHome& h) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(h.fake.clock.now()));
  std::tm local{};
  localtime_r(&t, &local);
  char name[32];
  std::strftime(name, sizeof name, "orvane-%Y-%m-%d.log", &local);
  return name;
}

// What `log -d 0` prints for a session recorded in `session`.
std::string loggedTo(const std::string& session) {
  return "Orvane Log\n  Rate: 1.0 Hz\n  Duration: 0s\n  Output: " + session +
         "\n  Auto-delete: after 24h\n\nLogging... Ctrl-C to stop.\n\n\nLog saved to: " + session +
         "\n  thermal.csv   \u2014 sensor readings + fan state\n"
         "  processes.csv \u2014 top processes by CPU\n"
         "  metadata.json \u2014 session info + data dictionary\n";
}

// `levels` folders one inside the other at `top`, made through descriptors: the path of the
// deepest is far longer than the system takes.
void makeDeepTree(const fs::path& top, int levels) {
  fs::create_directories(top);
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(at = next, 0);
  }
  ::close(at);
}

// Lowers this process's limit of open descriptors for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(RootInUserHome, NoPlantedLinkTakesRootsWritesOrDeletionsOutsideTheHome) {
  using Outcome = UserHome::Outcome;
  auto command = [](std::vector<std::string> args) {
    return [args](UserHome& h) {
      std::vector<std::string> placed;
      for (const auto& arg : args) placed.push_back(h.placed(arg));
      return h.run(placed);
    };
  };
  // The monitor's reads: the profiles it finds and whether a saved calibration came back.
  auto monitorReads = [](UserHome& h) {
    QXLogger log(h.fake.platform);
    const auto profiles = FanProfile::loadAll(h.fake.system);
    const auto calibration = CalibrationData::load(h.fake.system, log);
    return Outcome{int(profiles.size()), calibration ? "loaded" : "none", ""};
  };
  const std::string set = "Fan 0 \u2192 3000 RPM\n";
  const std::string support = "Library/Application Support";
  const std::string data = support + "/Orvane";
  const std::string sessionName = "orvane_log_2025-01-31T12-00-00Z";
  const std::string session = data + "/logs/" + sessionName;
  const std::string uninstalled =
      "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n";
  const std::string notUninstalled = "Error: Orvane was not fully uninstalled\n";
  const std::string leftBehindLibrary = "Left ~/" + data + " in place: ~/Library" + linkRefusal +
                                        "\nLeft ~/Library/Logs/Orvane in place: ~/Library" +
                                        linkRefusal + "\n" + notUninstalled;
  const std::string noHome =
      "Error: The home folder ~ does not exist, and root does not create it\n";
  // The tool's trees where a followed `Library` link would lead root.
  auto dataOutside = [](UserHome& h) {
    writeTextFile(h.outside / "Logs/Orvane/orvane-2025-01-31.log", "not the tool's own\n");
    writeTextFile(h.outside / "Application Support/Orvane/calibration.json", "{}");
  };
  // A home that is root's and that anyone may write to, as /tmp is.
  auto sharedHome = [dataOutside](UserHome& h) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(h.home.c_str(), 0, 0), 0);
    }
    fs::permissions(h.home, fs::perms::all | fs::perms::sticky_bit);
    dataOutside(h);
  };
  auto noHomeAt = [](UserHome& h) { fs::remove(h.home); };
  auto homeNotMade = [](UserHome& h) { EXPECT_FALSE(fs::exists(h.home)); };
  auto whenRoot = [](std::function<void(UserHome&)> check) {
    return [check](UserHome& h) {
      if (::geteuid() == 0) check(h);
    };
  };
  struct Case {
    std::string link;  // below the home, to the folder outside; "" for none
    std::function<Outcome(UserHome&)> operation;
    std::optional<Outcome> expected;  // the home written "~", its parent "@"; none: any outcome
    std::string gone = {};            // what the operation removed below the home
    std::function<void(UserHome&)> plant = {};  // what else stands before the operation
    std::function<void(UserHome&)> check = {};  // what else holds after it
  } cases[] = {
      {"Library/Logs/Orvane", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}},
      {"Library/Logs", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}},
      {"Library", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}},
      {data, command({"calibrate", "--mode", "quick"}),
       Outcome{1, "", "Error: ~/" + data + linkRefusal + "\n"}},
      {"Library", command({"calibrate", "--mode", "quick"}),
       Outcome{1, "", "Error: ~/Library" + linkRefusal + "\n"}},
      {support, command({"calibrate", "--reset"}),
       Outcome{1, "", "Error: ~/" + support + linkRefusal + "\n"}},
      {data + "/logs", command({"log", "-d", "0"}),
       Outcome{1, "", "Error: ~/" + data + "/logs" + linkRefusal + "\n"}},
      {"Library", command({"log", "-d", "0"}),
       Outcome{1, "", "Error: ~/Library" + linkRefusal + "\n"}},
      // Whether the run goes on in a folder of another name or stops, nothing reaches the
      // link's target.
      {session, command({"log", "-d", "0"}), std::nullopt},
      // What uninstall cannot remove it names, with the reason, and it fails.
      {support, command({"uninstall"}),
       Outcome{1, "Removed: daemon, binary, app, logs.\n",
               "Left ~/" + data + " in place: ~/" + support + linkRefusal + "\n" + notUninstalled},
       "Library/Logs/Orvane"},
      {"Library/Logs", command({"uninstall"}),
       Outcome{1, "Removed: daemon, binary, app, calibration data.\n",
               "Left ~/Library/Logs/Orvane in place: ~/Library/Logs" + linkRefusal + "\n" +
                   notUninstalled},
       data},
      {"Library", command({"uninstall"}),
       Outcome{1, "Removed: daemon, binary, app.\n", leftBehindLibrary}, "", dataOutside},
      {data, monitorReads, Outcome{4, "none", ""}},
      {data + "/profiles", monitorReads, Outcome{4, "none", ""}},
      // A hard link at the day's log to a file that only root may write: the line is dropped.
      // (Made by root here: a user may make one on macOS, where nothing stops it.)
      {"", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}, "",
       [](UserHome& h) {
         writeTextFile(h.outside / "root-only", "root's own\n");
         fs::permissions(h.outside / "root-only", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_directories(h.home / "Library/Logs/Orvane");
         fs::create_hard_link(h.outside / "root-only",
                              h.home / "Library/Logs/Orvane" / todaysLogName(h));
       }},
      // A home that others may write to is walked as another user's is.
      {"Library", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}, "", sharedHome},
      {"Library", command({"uninstall"}),
       Outcome{1, "Removed: daemon, binary, app.\n", leftBehindLibrary}, "", sharedHome},
      // A home that does not exist is not made: the event log drops its line, and what needs
      // the home refuses before it starts.
      {"", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}, "", noHomeAt, homeNotMade},
      {"", command({"log", "-d", "0"}), Outcome{1, "", noHome}, "", noHomeAt, homeNotMade},
      {"", command({"calibrate", "--mode", "quick"}), Outcome{1, "", noHome}, "", noHomeAt,
       homeNotMade},
      // A folder of the user's outside the home, reached through the user's own link: what
      // root makes there is the user's.
      {"", command({"log", "-d", "0", "-o", "@/link-to-data/rec"}),
       Outcome{0, loggedTo("@/link-to-data/rec/" + sessionName), ""}, "",
       [](UserHome& h) {
         fs::create_directories(h.dir.path() / "data");
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((h.dir.path() / "data").c_str(), userId, userId), 0);
         }
         fs::create_directory_symlink(h.dir.path() / "data", h.dir.path() / "link-to-data");
       },
       whenRoot([sessionName](UserHome& h) {
         EXPECT_TRUE(fs::exists(h.dir.path() / "data/rec" / sessionName / "metadata.json"));
         EXPECT_EQ(notTheUsers(h.dir.path() / "data"), std::vector<std::string>{});
       })},
      // The session is named where it was made, not through the link.
      {"link",
       command({"log", "-d", "0", "-o", "~/link/.."}),
       Outcome{0, loggedTo("~/" + sessionName), ""},
       "",
       {},
       whenRoot(
           [](UserHome& h) { EXPECT_EQ(notTheUsers(h.home), std::vector<std::string>{"link"}); })},
      // A tree far deeper than the descriptors the process may hold (a folder's removal costs
      // the file system's time, so not deeper than that shows).
      {"",
       [](UserHome& h) {
         DescriptorLimit limit(256);
         return h.run({"uninstall"});
       },
       Outcome{0, uninstalled, ""}, data,
       [data](UserHome& h) { makeDeepTree(h.home / data / "logs", 1000); },
       [](UserHome& h) {
         if (fs::exists(h.home / "Library")) platform::Folder::open(h.home).removeTree("Library");
       }},
  };
  for (const auto& c : cases) {
    UserHome h;
    if (!c.link.empty()) h.plantLink(c.link);
    if (c.plant) c.plant(h);
    if (!c.gone.empty()) writeTextFile(h.home / c.gone / "orvane-2025-01-31.log", "x\n");
    const auto before = snapshot(h.outside);
    const Outcome outcome = c.operation(h);
    SCOPED_TRACE("case " + std::to_string(&c - cases) + ", link at ~/" + c.link + ": " +
                 outcome.out + outcome.err);
    if (c.expected) {
      EXPECT_EQ(outcome.status, c.expected->status);
      EXPECT_EQ(outcome.out, h.placed(c.expected->out));
      EXPECT_EQ(outcome.err, h.placed(c.expected->err));
    }
    EXPECT_EQ(snapshot(h.outside), before) << "nothing outside created, changed or deleted";
    if (!c.link.empty()) {
      EXPECT_TRUE(fs::is_symlink(h.home / c.link));
    }
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(h.home / c.gone));
    }
    if (c.check) c.check(h);
  }
}

TEST(RootInUserHome, WhatRootCreatesIsTheUsersWhoThenRecordsAndResetsAsThemselves) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files for another user";
  UserHome h;
  // Root's runs write today's event log, which the user's reset then appends to, and a
  // session of a name the user's own later one does not take.
  h.fake.clock.set(std::chrono::system_clock::now() - std::chrono::minutes(10));
  ASSERT_EQ(h.run({"set", "3000", "--fan", "0"}).status, 0);
  const auto recorded = h.run({"log", "-d", "0"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const fs::path data = h.home / "Library/Application Support/Orvane";
  const fs::path session =
      data / "logs" / ("orvane_log_" + isoTimestampForFileName(h.fake.clock.now()));
  someCalibration().save(h.fake.system);
  // A calibration run's CSV log, on a machine without a CPU sensor: a short run.
  CalibrationRunner runner(std::make_shared<FanControl>(h.fake.platform, EventLog(h.fake.platform)),
                           CalibrationMode::quick, CalibrationStressType::cpu, h.fake.platform);
  try {
    runner.run();
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(runner.logPath());
  for (const fs::path& made : {h.home / "Library/Logs/Orvane", data / "calibration.json",
                               *runner.logPath(), session / "metadata.json", session / ".expires"})
    EXPECT_TRUE(fs::exists(made)) << made;
  EXPECT_EQ(notTheUsers(h.home), std::vector<std::string>{});

  const auto env =
      std::map<std::string, std::string>{{"HOME", h.home.string()},
                                         {"ORVANE_SYSTEM_ROOT", (h.dir.path() / "system").string()},
                                         {"ORVANE_SMC_EMULATOR", ""}};
  const ProcessResult log = runOrvaneAs(userId, userId, {"log", "-d", "0"}, env);
  if (log.exitStatus == 127) GTEST_SKIP() << "another user cannot start the built executable";
  EXPECT_EQ(log.exitStatus, 0) << log.err;
  std::size_t sessions = 0;
  for (const auto& entry : fs::directory_iterator(data / "logs")) {
    EXPECT_TRUE(fs::exists(entry.path() / "metadata.json")) << entry.path();
    ++sessions;
  }
  EXPECT_EQ(sessions, 2u);

  const ProcessResult reset = runOrvaneAs(userId, userId, {"calibrate", "--reset"}, env);
  EXPECT_EQ(reset.exitStatus, 0) << reset.err;
  EXPECT_EQ(reset.out, "Calibration data cleared. Smart will use the default curve.\n");
  EXPECT_FALSE(fs::exists(data / "calibration.json"));
  const auto lines = eventLogEntries(h.home / "Library/Logs/Orvane");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[CALIBRATION] Calibration data reset by user");
  EXPECT_EQ(notTheUsers(h.home), std::vector<std::string>{});
}

TEST(RootInUserHome, AUsersOwnLinksAreFollowedInTheirOwnRuns) {
  // The user keeps the tool's data and its log on another disk.
  TempDir dir;
  const fs::path home = dir.path() / "home", disk = dir.path() / "disk";
  fs::create_directories(home / "Library/Application Support");
  fs::create_directories(disk / "Orvane");
  fs::create_directories(disk / "Logs");
  fs::create_directory_symlink(disk / "Orvane", home / "Library/Application Support/Orvane");
  fs::create_directory_symlink(disk / "Logs", home / "Library/Logs");
  writeTextFile(disk / "Orvane/calibration.json", someCalibration().toJson().pretty(true));
  if (::geteuid() == 0) {
    for (const fs::path& p : {home, disk}) {
      ASSERT_EQ(::chown(p.c_str(), userId, userId), 0);
      for (const auto& entry : fs::recursive_directory_iterator(p))
        ASSERT_EQ(::lchown(entry.path().c_str(), userId, userId), 0);
    }
  }
  const auto env =
      std::map<std::string, std::string>{{"HOME", home.string()},
                                         {"ORVANE_SYSTEM_ROOT", (dir.path() / "system").string()},
                                         {"ORVANE_SMC_EMULATOR", ""}};

  const ProcessResult log = runOrvaneAs(userId, userId, {"log", "-d", "0"}, env);
  if (log.exitStatus == 127) GTEST_SKIP() << "another user cannot start the built executable";
  EXPECT_EQ(log.exitStatus, 0) << log.err;
  EXPECT_NE(
      log.out.find("  Output: " + (home / "Library/Application Support/Orvane/logs").string() +
                   "/orvane_log_"),
      std::string::npos)
      << log.out;
  ASSERT_TRUE(fs::is_directory(disk / "Orvane/logs"));
  EXPECT_FALSE(fs::is_empty(disk / "Orvane/logs"));

  const ProcessResult reset = runOrvaneAs(userId, userId, {"calibrate", "--reset"}, env);
  EXPECT_EQ(reset.exitStatus, 0) << reset.err;
  EXPECT_EQ(reset.out, "Calibration data cleared. Smart will use the default curve.\n");
  EXPECT_FALSE(fs::exists(disk / "Orvane/calibration.json"));
  const auto lines = eventLogEntries(disk / "Logs/Orvane");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[CALIBRATION] Calibration data reset by user");
}

}  // namespace
}  // namespace orvane::testing
