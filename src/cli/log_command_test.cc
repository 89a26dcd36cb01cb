// `orvane log`: the duration texts, its refusals and a whole short run in-process, and the
// built executable recording on a machine file and stopped by stop signals.
#include "cli/log_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands.h"
#include "cli/run_main.h"
#include "core/smc_keys.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

// parseDuration lowercases the text, trims blanks and tabs, strips one trailing h, m or s and
// multiplies by the unit. If the rest is no number it tries the whole word, so '1h30m' and 'h'
// fail both ways. '1e2m' gives 100 × 60 = 6000 and '0x10s' reads as hex 16. '30m\n' fails because
// a line break is not trimmed. '1e308h' overflows to infinity, and 'inf' and 'nan' are not finite,
// so all three give none.
TEST(LogDuration, ParsesANumberWithAnOptionalUnit) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1h", 3600},
      {"1.5H", 5400},
      {" 30M ", 1800},
      {"\t30m", 1800},
      {"60s", 60},
      {"90", 90},
      {"1e2m", 6000},
      {"0", 0},
      {"0s", 0},
      {"-5s", -5},
      {"0x10s", 16},
      {"1h30m", std::nullopt},
      {"5 m", std::nullopt},
      {"10 min", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e308h", std::nullopt},
      {"h", std::nullopt},
      {"30m\n", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parseDuration(text), seconds) << text;
}

// durationText truncates toward zero in the largest unit the value reaches. 5400 s is 1.5 h, shown
// as '1h'; 59.9 s shows as '59s'; -5 stays in seconds. 3.6e22 s is 1e19 h, beyond the 64-bit range
// of about 9.22e18, so it takes the shortest-text form with '.0'.
TEST(LogDuration, BannerTextShowsWholeUnits) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "indefinite"},
      {3600, "1h"},
      {5400, "1h"},
      {86400, "24h"},
      {60, "1m"},
      {90, "1m"},
      {1800, "30m"},
      {59.9, "59s"},
      {0.5, "0s"},
      {0, "0s"},
      {-5, "-5s"},
      {3.6e22, "10000000000000000000.0h"},
      {-1e30, "-1000000000000000000000000000000.0s"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(durationText(seconds), text) << (seconds ? *seconds : -1);
}

// Zero, negative, NaN and infinite rates are refused with exit 64 and the usage block. Nothing
// reaches standard output, the SMC is never called and the fresh home stays empty, which holds
// only while the rate check comes first in Log::run.
TEST(LogCommand, RefusesRatesThatAreNoPositiveNumberBeforeCreatingAnything) {
  for (const char* rate : {"--rate=0", "--rate=-1", "--rate=nan", "--rate=inf", "--rate=-inf"}) {
    testing::TempDir home;
    testing::FakePlatform fake;
    fake.system.home = home.path();
    std::ostringstream out, err;
    CommandContext ctx{fake.platform, EventLog(fake.platform), out, err};
    EXPECT_EQ(runMain({"log", rate, "-d", "0"}, {}, ctx), 64) << rate;
    EXPECT_EQ(err.str(),
              usageErrorBlock("Rate must be a positive number of samples per second") + "\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(fake.smc.callCount(), 0u) << rate;
    // An empty home proves that no logs folder was created and no old sessions were swept.
    EXPECT_TRUE(fs::is_empty(home.path())) << rate;
  }
}

// A zero duration records no sample lines, so the closing lines follow the banner directly. The
// rate 2 is shown as '2.0'. With --no-expire the banner says 'off' and no .expires file is left,
// while metadata.json is still written.
TEST(LogCommand, ZeroDurationPrintsBannerAndClosingLinesAndLeavesASession) {
  testing::TempDir home;
  testing::FakePlatform fake;
  fake.system.home = home.path();
  std::ostringstream out, err;
  CommandContext ctx{fake.platform, EventLog(fake.platform), out, err};
  ASSERT_EQ(runMain({"log", "-d", "0", "--no-expire", "-r", "2"}, {}, ctx), 0) << err.str();
  const fs::path session =
      home.path() / "Library/Application Support/Orvane/logs/orvane_log_2025-01-31T12-00-00Z";
  EXPECT_EQ(out.str(),
            "Orvane Log\n"
            "  Rate: 2.0 Hz\n"
            "  Duration: 0s\n"
            "  Output: " +
                session.string() +
                "\n"
                "  Auto-delete: off\n"
                "\nLogging... Ctrl-C to stop.\n\n"
                "\nLog saved to: " +
                session.string() +
                "\n"
                "  thermal.csv   — sensor readings + fan state\n"
                "  processes.csv — top processes by CPU\n"
                "  metadata.json — session info + data dictionary\n");
  EXPECT_TRUE(fs::exists(session / "metadata.json"));
  EXPECT_FALSE(fs::exists(session / ".expires"));
}

// The executable on the machine file under `root`, with HOME and the system root there too.
std::map<std::string, std::string> machineEnvironment(const fs::path& root) {
  // A two-fan laptop from the test helper, plus two temperature keys of type 'flt ' that become
  // the CSV's sensor columns.
  auto machine = testing::laptop({{1200, 5779, 0, 2317}, {1200, 5779, 0, 2316}}, false);
  machine.keys.push_back({"TCDX", "flt ", floatToSMCBytes(52.1f)});
  machine.keys.push_back({"TA0P", "flt ", floatToSMCBytes(31.5f)});
  testing::writeTextFile(root / "machine.json", platform::machineFileText(machine));
  // HOME puts the logs folder under the temporary root, ORVANE_SYSTEM_ROOT puts the system files
  // there, and ORVANE_SMC_EMULATOR points the executable at the machine file.
  return {{"HOME", root.string()},
          {"ORVANE_SYSTEM_ROOT", root.string()},
          {"ORVANE_SMC_EMULATOR", (root / "machine.json").string()}};
}

// getline drops the line breaks and gives no empty last element for a trailing break.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts the lines that start with the prefix.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

// Returns the single session folder the run created, and throws otherwise so that a missing or
// extra folder fails the test.
fs::path onlySession(const fs::path& root) {
  std::vector<fs::path> sessions;
  for (const auto& e : fs::directory_iterator(root / "Library/Application Support/Orvane/logs"))
    sessions.push_back(e.path());
  if (sessions.size() != 1) throw std::runtime_error("expected one session");
  return sessions[0];
}

// The three lines printed after 'Log saved to:', each ending in a line break.
constexpr const char* closing =
    "  thermal.csv   — sensor readings + fan state\n"
    "  processes.csv — top processes by CPU\n"
    "  metadata.json — session info + data dictionary\n";

// Three seconds at 2 Hz gives about six samples. The range 4 to 6 leaves room for timing.
TEST(LogCommandEndToEnd, RecordsForItsDurationIntoACompleteSession) {
  testing::TempDir root;
  auto run = testing::runOrvane({"log", "-d", "3", "-r", "2"}, machineEnvironment(root.path()));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const fs::path session = onlySession(root.path());
  const auto out = linesOf(run.out);
  ASSERT_GE(out.size(), 7u) << run.out;
  // The first seven lines are the banner. It says 'after 24h' because --no-expire is not given.
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 7),
            (std::vector<std::string>{"Orvane Log", "  Rate: 2.0 Hz", "  Duration: 3s",
                                      "  Output: " + session.string(), "  Auto-delete: after 24h",
                                      "", "Logging... Ctrl-C to stop."}));
  // Progress lines are counted by their leading '['.
  const std::size_t samples = countOf(out, "[");
  EXPECT_GE(samples, 4u) << run.out;
  EXPECT_LE(samples, 6u) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nLog saved to: " + session.string() + "\n" + closing)) << run.out;

  const auto thermal = linesOf(testing::readTextFile(session / "thermal.csv"));
  // thermal.csv holds a header plus one row per printed sample.
  ASSERT_EQ(thermal.size(), samples + 1);
  // Nine columns: a timestamp, three per fan for the two fans, and the two sensor keys in sorted
  // order even though TCDX was added first. That makes 8 commas in every row, header included.
  EXPECT_EQ(thermal[0],
            "timestamp,fan0_rpm,fan0_target,fan0_mode,fan1_rpm,fan1_target,fan1_mode,TA0P,TCDX");
  for (const auto& row : thermal) EXPECT_EQ(std::count(row.begin(), row.end(), ','), 8) << row;
  const auto processes = linesOf(testing::readTextFile(session / "processes.csv"));
  ASSERT_FALSE(processes.empty());
  EXPECT_EQ(processes[0], "timestamp,pid,name,cpu_pct");
  // Every row of processes.csv has four columns, that is, 3 commas.
  for (const auto& row : processes) EXPECT_EQ(std::count(row.begin(), row.end(), ','), 3) << row;

  auto metadata = nlohmann::json::parse(testing::readTextFile(session / "metadata.json"));
  EXPECT_TRUE(metadata.contains("endedAt"));
  EXPECT_EQ(metadata["orvaneVersion"], "0.1.0");
  // totalSamples matches the printed progress lines, so no sample was lost between screen and
  // file.
  EXPECT_EQ(metadata["totalSamples"], samples);
  EXPECT_EQ(metadata["sensorKeys"], nlohmann::json({"TA0P", "TCDX"}));
  // The .expires file has 20 characters, the same length as the expiry stamps the next test
  // writes.
  EXPECT_EQ(testing::readTextFile(session / ".expires").size(), 20u);
}

// At start, a session whose .expires lies in the past is removed and one in the future is kept.
// The new --no-expire session has metadata.json but no .expires.
TEST(LogCommandEndToEnd, PurgesExpiredSessionsAndHonoursNoExpire) {
  testing::TempDir root;
  const fs::path logs = root.path() / "Library/Application Support/Orvane/logs";
  testing::writeTextFile(logs / "orvane_log_old/.expires", "2020-01-01T00:00:00Z");
  testing::writeTextFile(logs / "orvane_log_future/.expires", "2999-01-01T00:00:00Z");
  ASSERT_TRUE(fs::exists(logs / "orvane_log_old"));

  auto run = testing::runOrvane({"log", "-d", "0", "--no-expire"}, machineEnvironment(root.path()));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("  Auto-delete: off\n"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(logs / "orvane_log_old"));
  EXPECT_TRUE(fs::exists(logs / "orvane_log_future"));
  // Counts every folder except the future one. A count of exactly one means the old folder is gone
  // and one new session was made.
  std::size_t fresh = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().filename() == "orvane_log_future") continue;
    ++fresh;
    EXPECT_TRUE(fs::exists(e.path() / "metadata.json"));
    EXPECT_FALSE(fs::exists(e.path() / ".expires"));
  }
  EXPECT_EQ(fresh, 1u);
}

// SIGINT and SIGTERM each end the recording with exit 0, one 'Stopping...' line, the closing lines
// last, and a session whose CSV rows and totalSamples match the printed samples. At 0.2 Hz the
// samples are 5 s apart, so the signal arrives during a long gap. One case signals twice to show
// that the second stop prints no second stop line.
TEST(LogCommandEndToEnd, StopSignalsEndTheSessionAndExitZero) {
  struct Case {
    int sig;
    const char* rate;
    bool twice;
  } cases[] = {
      {SIGINT, "2", false}, {SIGTERM, "2", false}, {SIGINT, "0.2", true}, {SIGTERM, "0.2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("signal ") + std::to_string(c.sig) + " at " + c.rate + " Hz");
    testing::TempDir root;
    testing::RunningOrvane log({"log", "-r", c.rate}, machineEnvironment(root.path()));
    // Waiting for these lines makes sure the signal reaches a running recording rather than the
    // start-up.
    ASSERT_TRUE(log.readLines(9)) << log.text;  // the banner and a first progress line
    log.sendSignal(c.sig);
    if (c.twice) log.sendSignal(c.sig);
    ASSERT_EQ(log.waitForExit(), 0) << log.text;

    const fs::path session = onlySession(root.path());
    const std::string stopping = "\n\nStopping...\n";
    const auto stop = log.text.find(stopping);
    ASSERT_NE(stop, std::string::npos) << log.text;
    EXPECT_EQ(log.text.find(stopping, stop + 1), std::string::npos) << "one stop line";
    EXPECT_TRUE(log.text.ends_with("\nLog saved to: " + session.string() + "\n" + closing))
        << log.text;

    const std::size_t samples = countOf(linesOf(log.text), "[");
    // Every sample printed before the stop reached thermal.csv: one row each, plus the header.
    EXPECT_EQ(linesOf(testing::readTextFile(session / "thermal.csv")).size(), samples + 1);
    auto metadata = nlohmann::json::parse(testing::readTextFile(session / "metadata.json"));
    EXPECT_TRUE(metadata.contains("endedAt"));
    EXPECT_EQ(metadata["totalSamples"], samples);
    // The run lacks --no-expire, so the stopped session still gets its .expires file along with
    // endedAt in metadata.json.
    EXPECT_TRUE(fs::exists(session / ".expires"));
  }
}

}  // namespace
}  // namespace orvane::cli
