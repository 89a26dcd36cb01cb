// The recorder on an emulated machine with a simulated clock: session files, rows, the
// process rows, the end of a session, stopping and the purge of expired sessions.
#include "core/thermal_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/smc_keys.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ProcessEntry;

// Two fans and the four sensors TA0P, TCDX, Tg05, Tp01 (listed out of order).
platform::EmulatedMachine recorderMachine() {
  // The header test expects the sensor columns sorted, so pushing them unsorted shows that the
  // recorder orders the columns itself rather than keeping the machine's key order.
  auto m = testing::laptop({{1200, 5779, 0, 2317}, {1200, 5779, 0, 2316}}, false);
  for (auto [key, value] :
       {std::pair{"Tp01", 55.3f}, {"TCDX", 52.1f}, {"TA0P", 31.5f}, {"Tg05", 44.0f}})
    m.keys.push_back({key, "flt ", floatToSMCBytes(value)});
  return m;
}

// `getline` yields no empty element after a final newline, so "header\nrow\n" gives two entries;
// the row counts below rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ThermalLoggerTest : public ::testing::Test {
 protected:
  // Home is set before any logger exists, so the default root and relative output directories both
  // resolve inside the temporary directory.
  ThermalLoggerTest() : p_(recorderMachine()) { p_.system.home = home_.path(); }

  // A relative `outputDir` lies in the home directory; none is the default root.
  std::unique_ptr<ThermalLogger> make(double rate, std::optional<double> duration,
                                      bool noExpire = false,
                                      std::optional<fs::path> outputDir = "sessions") {
    fans_ = std::make_shared<FanControl>(p_.platform, EventLog(p_.platform));
    // A relative directory such as "a/b" becomes home/a/b; `nullopt` passes through unchanged, so
    // the logger picks its default root.
    if (outputDir) outputDir = home_.path() / *outputDir;
    auto logger =
        std::make_unique<ThermalLogger>(fans_, rate, duration, outputDir, noExpire, p_.platform);
    // Tests that later assign their own `onSample` replace this capture, so `progress_` then stays
    // empty.
    logger->onSample = [this](const std::string& line) { progress_.push_back(line); };
    return logger;
  }
  std::string file(const ThermalLogger& logger, const char* name) {
    return testing::readTextFile(logger.outputPath() / name);
  }
  LogSessionMetadata metadata(const ThermalLogger& logger) {
    return LogSessionMetadata::fromJson(nlohmann::json::parse(file(logger, "metadata.json")));
  }
  // Steady time the recorder has let pass.
  platform::Duration elapsed() { return p_.clock.steadyNow() - platform::SteadyTime{}; }

  testing::TempDir home_;
  testing::FakePlatform p_;
  std::shared_ptr<FanControl> fans_;
  std::vector<std::string> progress_;
};

TEST_F(ThermalLoggerTest, ConstructionDescribesTheMachineAndCreatesAnEmptySessionDirectory) {
  // The fraction of a second is dropped from the session name: 12:00:01.5 gives "12-00-01Z", with
  // dashes in place of colons.
  p_.clock.advance(1500ms);  // 12:00:01.5
  auto logger = make(2.0, 10.0, false, "a/b");
  EXPECT_EQ(logger->outputPath(), home_.path() / "a/b/orvane_log_2025-01-31T12-00-01Z");
  ASSERT_TRUE(fs::is_directory(logger->outputPath()));
  EXPECT_TRUE(fs::is_empty(logger->outputPath()));

  // With no directory given, the session goes under the default root in the home directory.
  auto defaultLogger = make(1.0, 0.0, false, std::nullopt);
  EXPECT_EQ(defaultLogger->outputPath().parent_path(),
            home_.path() / "Library/Application Support/Orvane/logs");
}

TEST_F(ThermalLoggerTest, ConstructionRefusesBadRatesAndUncreatableDirectories) {
  // Zero, negative, NaN and infinite rates are each rejected with `invalid_argument`; the next
  // check shows the rejection comes before any directory is created.
  for (double rate : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(make(rate, 1.0), std::invalid_argument) << rate;
  EXPECT_FALSE(fs::exists(home_.path() / "sessions")) << "refused before anything is created";

  testing::writeTextFile(home_.path() / "plain", "x");
  // A regular file where a parent directory must go makes directory creation fail with
  // `filesystem_error`.
  EXPECT_THROW(make(1.0, 1.0, false, "plain/sub"), fs::filesystem_error);
}

TEST_F(ThermalLoggerTest, TenSecondsAtOneHertzGivesTenSamplesAndACompleteSession) {
  auto logger = make(1.0, 10.0);
  logger->run();

  auto thermal = lines(file(*logger, "thermal.csv"));
  // Ten samples at 12:00:00 through 12:00:09 plus the header make eleven lines.
  ASSERT_EQ(thermal.size(), 11u);
  EXPECT_EQ(thermal[0],
            "timestamp,fan0_rpm,fan0_target,fan0_mode,fan1_rpm,fan1_target,fan1_mode,TA0P,TCDX,"
            "Tg05,Tp01");
  // Each fan gives actual RPM, target and mode, followed by the sensors in header order; every
  // reading carries one decimal, so 44 prints as "44.0".
  EXPECT_EQ(thermal[1], "2025-01-31T12:00:00Z,2317,0,auto,2316,0,auto,31.5,52.1,44.0,55.3");
  EXPECT_TRUE(thermal[10].starts_with("2025-01-31T12:00:09Z,")) << thermal[10];
  EXPECT_EQ(file(*logger, "processes.csv"), "timestamp,pid,name,cpu_pct\n");

  ASSERT_EQ(progress_.size(), 10u);
  // The CPU figure 55 matches Tp01's 55.3 with the decimal dropped; the fan figure is fan 0's
  // actual 2317.
  EXPECT_EQ(progress_[0], "[2025-01-31T12:00:00Z] CPU: 55°C  Fan: 2317 RPM  Samples: 1");
  EXPECT_EQ(progress_[9], "[2025-01-31T12:00:09Z] CPU: 55°C  Fan: 2317 RPM  Samples: 10");
  // Ten pauses of one second each, including one after the last sample, explain why `endedAt` is
  // 12:00:10 rather than 12:00:09.
  EXPECT_EQ(elapsed(), 10s) << "one fixed pause after each sample";

  const std::string json = file(*logger, "metadata.json");
  EXPECT_LT(json.find("\"endedAt\""), json.find("\"fanCount\"")) << "sorted keys\n" << json;
  EXPECT_NE(json.find("\n  \"machine\""), std::string::npos) << "pretty\n" << json;
  auto m = metadata(*logger);
  EXPECT_EQ(m.machine, "Mac15,9");
  EXPECT_EQ(m.osVersion, "Version 14.5 (Build 23F79)");
  EXPECT_EQ(m.orvaneVersion, "0.1.0");
  EXPECT_EQ(m.fanCount, 2);
  EXPECT_EQ(m.maxRPM, 5779);
  EXPECT_EQ(m.minRPM, 1200);
  EXPECT_EQ(m.sampleRateHz, 1.0);
  EXPECT_EQ(m.startedAt, "2025-01-31T12:00:00Z");
  EXPECT_EQ(m.endedAt, "2025-01-31T12:00:10Z");
  EXPECT_EQ(m.totalSamples, 10);
  EXPECT_EQ(m.sensorKeys, (std::vector<std::string>{"TA0P", "TCDX", "Tg05", "Tp01"}));
  // The expiry marker is `endedAt` plus one day: 01-31 12:00:10 becomes 02-01 12:00:10.
  EXPECT_EQ(file(*logger, ".expires"), "2025-02-01T12:00:10Z");
}

TEST_F(ThermalLoggerTest, RecordingsWithoutASampleStillEndTheirSession) {
  // Each case ends a run without a single sample, by failing snapshots, an early stop, or a zero
  // or negative duration.
  struct Case {
    const char* name;
    std::optional<double> duration;
    bool stopFirst;
    bool failSnapshots;
    bool noExpire;
  } cases[] = {
      {"no snapshot succeeds", 3.0, false, true, false},
      {"stop before run", std::nullopt, true, false, false},
      {"stop before run, no expiry", std::nullopt, true, false, true},
      {"duration 0", 0.0, false, false, false},
      {"negative duration", -5.0, false, false, true},
  };
  for (const auto& c : cases) {
    auto machine = recorderMachine();
    // A failing FNum read makes every snapshot fail, which is why `fanCount` is expected to be 0
    // in that case.
    machine.find("FNum")->failRead = c.failSnapshots;
    p_.smc.setMachine(machine);
    // The case name doubles as the output directory, so the loop's sessions never share a
    // directory.
    auto logger = make(1.0, c.duration, c.noExpire, c.name);
    if (c.stopFirst) logger->stop();
    progress_.clear();
    logger->run();

    ASSERT_TRUE(fs::exists(logger->outputPath() / "thermal.csv")) << c.name;
    // `thermal.csv` exists but stays empty; its header needs a first snapshot to choose the
    // columns.
    EXPECT_EQ(file(*logger, "thermal.csv"), "") << c.name;
    EXPECT_EQ(file(*logger, "processes.csv"), "timestamp,pid,name,cpu_pct\n") << c.name;
    EXPECT_TRUE(progress_.empty()) << c.name;
    auto m = metadata(*logger);
    EXPECT_EQ(m.totalSamples, 0) << c.name;
    EXPECT_TRUE(m.sensorKeys.empty()) << c.name;
    EXPECT_TRUE(m.endedAt) << c.name;
    EXPECT_EQ(m.fanCount, c.failSnapshots ? 0 : 2) << c.name;
    // The marker is written only when expiry is allowed, whatever ended the run.
    EXPECT_EQ(fs::exists(logger->outputPath() / ".expires"), !c.noExpire) << c.name;
  }
}

TEST_F(ThermalLoggerTest, LaterSnapshotsKeepTheFirstColumnsAndWriteTheirOwnFans) {
  auto logger = make(1.0, 4.0);
  // After each sample the machine changes: Tg05 goes quiet and TC0P appears, then Tp01 (the
  // last column) goes quiet and one fan is left.
  logger->onSample = [&](const std::string&) {
    auto m = p_.smc.machine();
    // After the first sample Tg05 fails and TC0P appears; after the second sample Tp01 fails and
    // FNum drops to one fan.
    if (m.find("TC0P") == nullptr) {
      m.find("Tg05")->failRead = true;
      m.keys.push_back({"TC0P", "flt ", floatToSMCBytes(99.0f)});
    } else {
      m.find("Tp01")->failRead = true;
      m.find("FNum")->bytes = {1};
    }
    p_.smc.setMachine(m);
  };
  logger->run();
  auto thermal = lines(file(*logger, "thermal.csv"));
  ASSERT_EQ(thermal.size(), 5u);
  // The header keeps the first snapshot's sensors; TC0P never gains a column.
  EXPECT_EQ(thermal[0].substr(thermal[0].rfind("fan1_mode")), "fan1_mode,TA0P,TCDX,Tg05,Tp01");
  EXPECT_EQ(thermal[2], "2025-01-31T12:00:01Z,2317,0,auto,2316,0,auto,31.5,52.1,,55.3");
  // The third row has only one fan's three columns, followed by the four original sensor fields;
  // TC0P's value is dropped and the failed sensors leave empty fields.
  EXPECT_EQ(thermal[3], "2025-01-31T12:00:02Z,2317,0,auto,31.5,52.1,,");
  EXPECT_EQ(metadata(*logger).sensorKeys,
            (std::vector<std::string>{"TA0P", "TCDX", "Tg05", "Tp01"}));
}

TEST_F(ThermalLoggerTest, MachineWithoutFansOrCpuSensors) {
  // A machine with zero fans and one sensor, which is not a CPU key.
  p_.smc.setMachine(testing::machineWith({{"FNum", "ui8 ", "00"}, {"TA0P", "flt ", "0000fc41"}}));
  auto logger = make(1.0, 1.0);
  logger->run();
  EXPECT_EQ(file(*logger, "thermal.csv"), "timestamp,TA0P\n2025-01-31T12:00:00Z,31.5\n");
  ASSERT_EQ(progress_.size(), 1u);
  // With no CPU sensor and no fan, the progress line shows 0 for both.
  EXPECT_EQ(progress_[0], "[2025-01-31T12:00:00Z] CPU: 0°C  Fan: 0 RPM  Samples: 1");
  EXPECT_EQ(metadata(*logger).maxRPM, 0);
}

TEST_F(ThermalLoggerTest, ProcessRowsAreTheFiveBusiestWithAShare) {
  // idle, kernel_task and the unnamed entry are left out despite their high figures. A figure
  // divided by 100 is the percentage: 9700 gives 97.0. Ties at 12.5 and 3.0 come out in pid order.
  // The sixth candidate, swift at 2.0, is cut by the limit of five.
  p_.processes.entries = std::vector<ProcessEntry>{
      {0, "idle", 9900},
      {1, "launchd", 0},
      {120, "kernel_task", 8000},
      {200, "WindowServer", 1250},
      {201, "", 5000},
      {202, "mds", 300},
      {203, "Safari", 1250},
      {204, "cc1plus", 9700},
      {205, "zsh", 1},
      {206, "Finder", 300},
      {207, std::string("swift\0junk", 10), 200},
  };
  auto logger = make(1.0, 2.0);
  // From the second sample on, the process table cannot be read; that sample still counts but adds
  // no rows.
  logger->onSample = [&](const std::string&) { p_.processes.entries = std::nullopt; };
  logger->run();
  EXPECT_EQ(file(*logger, "processes.csv"),
            "timestamp,pid,name,cpu_pct\n"
            "2025-01-31T12:00:00Z,204,cc1plus,97.0\n"
            "2025-01-31T12:00:00Z,200,WindowServer,12.5\n"
            "2025-01-31T12:00:00Z,203,Safari,12.5\n"
            "2025-01-31T12:00:00Z,202,mds,3.0\n"
            "2025-01-31T12:00:00Z,206,Finder,3.0\n")
      << "an unreadable table in the second sample adds nothing";
  EXPECT_EQ(metadata(*logger).totalSamples, 2);
}

TEST_F(ThermalLoggerTest, ProcessNamesWithCommasQuotesOrLineBreaksStayOneField) {
  p_.processes.entries =
      std::vector<ProcessEntry>{{300, "a,\"b\"", 500}, {301, "two\nlines", 400}, {302, "ok", 300}};
  auto logger = make(1.0, 1.0);
  logger->run();
  const fs::path csv = logger->outputPath() / "processes.csv";
  // The script prints each row's field count and name field joined by '|', so a name that broke
  // the CSV quoting would change a count or split a row.
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline='')))\n"
      "print('|'.join(str(len(r))+':'+r[2] for r in rows))\n";
  testing::writeTextFile(home_.path() / "read.py", script);
  const std::string command =
      "python3 '" + (home_.path() / "read.py").string() + "' '" + csv.string() + "'";
  // This needs python3 on the PATH; `pclose` returning 0 shows that the script exited cleanly.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ASSERT_EQ(::pclose(pipe), 0) << out;
  EXPECT_EQ(out, "4:name|4:a,\"b\"|4:two\nlines|4:ok\n");
}

TEST_F(ThermalLoggerTest, FileFailuresAreThrownAndLeaveNoMarker) {
  {
    // A directory standing at thermal.csv makes opening the file fail before the first sample, so
    // neither progress nor metadata appears.
    auto logger = make(1.0, 1.0, false, "csv");
    testing::writeTextFile(logger->outputPath() / "thermal.csv/blocker", "x");
    EXPECT_THROW(logger->run(), fs::filesystem_error);
    EXPECT_TRUE(progress_.empty()) << "no sample before the failure";
    EXPECT_FALSE(fs::exists(logger->outputPath() / "metadata.json"));
  }
  {
    auto logger = make(1.0, 1.0, false, "meta");
    testing::writeTextFile(logger->outputPath() / "metadata.json/blocker", "x");
    EXPECT_THROW(logger->run(), fs::filesystem_error);
    ASSERT_TRUE(fs::exists(logger->outputPath() / "thermal.csv"));
    EXPECT_FALSE(fs::exists(logger->outputPath() / ".expires"));
    // No temporary file is left behind when writing metadata fails.
    for (const auto& entry : fs::directory_iterator(logger->outputPath()))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(ThermalLoggerTest, RecordersStartedInTheSameSecondEachGetASessionOfTheirOwn) {
  const fs::path sessions = home_.path() / "sessions";
  const fs::path base = sessions / "orvane_log_2025-01-31T12-00-00Z";
  auto first = make(1.0, 2.0);
  // 400 ms later the clock still shows 12:00:00, so the second recorder needs a suffix.
  p_.clock.advance(400ms);  // still 12:00:00
  auto second = make(1.0, 1.0);
  // A file, and a link to a directory elsewhere, stand at the next two names.
  testing::writeTextFile(sessions / "orvane_log_2025-01-31T12-00-00Z-3", "not a session");
  fs::create_directory(home_.path() / "elsewhere");
  fs::create_directory_symlink(home_.path() / "elsewhere", base.string() + "-4");
  auto third = make(1.0, 1.0);
  EXPECT_EQ(first->outputPath(), base);
  EXPECT_EQ(second->outputPath(), base.string() + "-2");
  EXPECT_EQ(third->outputPath(), base.string() + "-5");
  EXPECT_TRUE(fs::is_empty(third->outputPath()));

  first->run();
  second->run();
  third->run();
  // A 2 s run gives header plus two rows; the 1 s runs give header plus one row.
  EXPECT_EQ(lines(file(*first, "thermal.csv")).size(), 3u) << "the first recording is kept";
  EXPECT_EQ(lines(file(*second, "thermal.csv")).size(), 2u);
  EXPECT_EQ(testing::readTextFile(base.string() + "-3"), "not a session");
  EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
  EXPECT_EQ(metadata(*second).startedAt, "2025-01-31T12:00:00Z");
}

// A clock whose timed waits last until notified (at most 30 s, counted as a timeout).
class NotifiedOnlyClock final : public platform::Clock {
 public:
  // Wall and steady time stay fixed and `sleepFor` does nothing; only `waitUntil` blocks. It
  // ignores the deadline and waits for a notify, for at most 30 s.
  platform::WallTime now() override { return platform::WallTime{}; }
  void sleepFor(platform::Duration) override {}
  platform::SteadyTime steadyNow() override { return platform::SteadyTime{}; }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::SteadyTime) override {
    if (cv.wait_for(lock, 30s) == std::cv_status::timeout) ++timeouts;
  }
  // Atomic because the recording thread increments it.
  std::atomic<int> timeouts{0};
};

TEST_F(ThermalLoggerTest, StopFromAnotherThreadWakesThePause) {
  NotifiedOnlyClock clock;
  p_.platform.clock = &clock;
  // At 0.1 Hz each pause is 10 s, and with no duration the run ends only through `stop`.
  auto logger = make(0.1, std::nullopt);
  std::mutex mu;
  std::condition_variable sampled;
  bool haveSample = false;
  logger->onSample = [&](const std::string&) {
    std::lock_guard lock(mu);
    haveSample = true;
    sampled.notify_all();
  };
  std::thread recording([&] { logger->run(); });
  {
    std::unique_lock lock(mu);
    // The main thread waits for the first sample, so `stop` lands during the pause rather than
    // before the run starts.
    sampled.wait(lock, [&] { return haveSample; });
  }
  logger->stop();
  recording.join();
  // Zero timeouts means `stop` notified the condition variable, not that the 30 s cap ran out.
  EXPECT_EQ(clock.timeouts, 0) << "the pause ended by the wake, not by its time";
  EXPECT_EQ(metadata(*logger).totalSamples, 1);
  EXPECT_TRUE(fs::exists(logger->outputPath() / ".expires"));
}

class CleanExpiredTest : public ThermalLoggerTest {
 protected:
  fs::path root() { return ThermalLogger::defaultRoot(p_.system); }
  // An empty marker string means no `.expires` file is written.
  fs::path session(const fs::path& dir, const std::string& name, const std::string& marker) {
    testing::writeTextFile(dir / name / "thermal.csv", "");
    if (!marker.empty()) testing::writeTextFile(dir / name / ".expires", marker);
    return dir / name;
  }
};

TEST_F(CleanExpiredTest, DeletesOnlyEntriesWhoseMarkerHasPassed) {
  // A root that does not exist yet is not an error.
  ThermalLogger::cleanExpired(p_.platform);  // no root yet: nothing happens

  const std::string now = "2025-01-31T12:00:00Z", before = "2025-01-31T11:59:59Z";
  const fs::path exact = session(root(), "exact", now);
  const fs::path passed = session(root(), "passed", before);
  // Whitespace and a trailing newline around the timestamp still parse.
  const fs::path lineEnd = session(root(), "line-end", " " + before + "\n");
  const fs::path noMarker = session(root(), "no-marker", "");
  // A marker that cannot be parsed keeps the session.
  const fs::path garbage = session(root(), "garbage", "tomorrow");
  testing::writeTextFile(root() / "note.txt", "x");
  const fs::path elsewhere = session(home_.path() / "output", "elsewhere", before);
  const fs::path outside = session(home_.path() / "outside", "target", before);
  // A link inside the root points at an expired session outside it; the check below shows the
  // target's files stay.
  fs::create_directory_symlink(outside, root() / "link");
  for (const auto& path : {exact, passed, lineEnd, noMarker, garbage, elsewhere, outside})
    ASSERT_TRUE(fs::exists(path)) << path;

  ThermalLogger::cleanExpired(p_.platform);
  // Deletion needs the marker to be strictly before now.
  EXPECT_TRUE(fs::exists(exact)) << "a marker holding exactly now has not passed yet";
  EXPECT_FALSE(fs::exists(passed));
  EXPECT_FALSE(fs::exists(lineEnd));
  EXPECT_TRUE(fs::exists(noMarker));
  EXPECT_TRUE(fs::exists(garbage));
  EXPECT_TRUE(fs::exists(root() / "note.txt"));
  EXPECT_TRUE(fs::exists(elsewhere)) << "only the default root is examined";
  EXPECT_TRUE(fs::exists(outside / "thermal.csv")) << "nothing outside the root is deleted";
  EXPECT_TRUE(fs::exists(outside / ".expires"));

  p_.clock.advance(1s);
  ThermalLogger::cleanExpired(p_.platform);
  EXPECT_FALSE(fs::exists(exact));
  EXPECT_TRUE(fs::exists(noMarker));
}

TEST_F(CleanExpiredTest, AFreshSessionSurvivesAndExpiresADayLater) {
  auto logger = make(1.0, 0.0, false, std::nullopt);
  // Created in the same second, so the twin gets the "-2" directory.
  auto twin = make(1.0, 0.0, false, std::nullopt);  // the same second: a "-2" session
  ASSERT_EQ(twin->outputPath(), logger->outputPath().string() + "-2");
  // Before `run` there is no marker, so the purge leaves the session.
  ThermalLogger::cleanExpired(p_.platform);
  ASSERT_TRUE(fs::exists(logger->outputPath())) << "no marker yet";
  logger->run();
  twin->run();
  // With duration 0 the session ends at start; one day later the marker equals now exactly and is
  // kept, and one second more deletes both sessions.
  p_.clock.advance(24h);
  ThermalLogger::cleanExpired(p_.platform);
  ASSERT_TRUE(fs::exists(logger->outputPath() / ".expires"));
  ASSERT_TRUE(fs::exists(twin->outputPath() / ".expires"));
  p_.clock.advance(1s);
  ThermalLogger::cleanExpired(p_.platform);
  EXPECT_FALSE(fs::exists(logger->outputPath()));
  EXPECT_FALSE(fs::exists(twin->outputPath()));
}

}  // namespace
}  // namespace orvane
