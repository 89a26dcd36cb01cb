// `orvane calibrate`: its refusals and `--reset` in-process, and the built executable on the
// emulated machine with a fast clock: a whole quick run, and runs stopped by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "cli/run_main.h"
#include "core/calibration_data.h"
#include "core/fan_profile.h"
#include "core/thermal_monitor.h"
#include "fan_test_support.h"
#include "platform/posix/stop_signals.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

// It ends with one newline more than the text printBanner builds, so the expected output includes
// the line break that printing the banner adds.
constexpr const char* bannerTail =
    " and measure thermal response at 5 fan speed levels.\n"
    "Fans will be loud during the test.\n"
    "\n"
    "DISCLAIMER: Calibration pushes your Mac to full load and cycles fan speeds.\n"
    "This is within normal operating parameters but Orvane is provided\n"
    "as-is with no warranty. Use at your own risk.\n"
    "\n"
    "Press Ctrl-C at any time to stop. Fans will reset to Apple defaults.\n"
    "\n";

// mode and stress are the description texts, for example "Quick (up to 17 min)", and parts is the
// stressed-parts phrase, for example "CPU and GPU".
std::string banner(const std::string& mode, const std::string& stress, const std::string& parts) {
  return "Orvane Calibration\n========================\nMode: " + mode + "\nStress: " + stress +
         "\n\nThis will stress your " + parts + bannerTail;
}

// A minimal saved calibration with two measurements, 60 °C at 30 % and 85 °C at 100 %. An empty
// mode stands for a file saved without one.
CalibrationData savedAt(std::optional<std::string> mode) {
  return {
      "Mac15,9", 2, 7826, 2317, "2025-01-31T12:00:00Z", std::move(mode), {{60, 0.3f}, {85, 1.0f}}};
}

// A fake platform whose home is a fresh temporary folder, so the calibration file and the event
// log land there.
struct CommandRig {
  explicit CommandRig(platform::EmulatedMachine machine = platform::defaultMachine())
      : fake(std::move(machine)) {
    fake.system.home = home.path();
  }
  // Both streams are emptied first, so each check sees only the output of this run. runMain's
  // result is the process exit status.
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    // No exit callback is passed here, unlike the stop test, whose context records the status the
    // stop ends with.
    CommandContext ctx{fake.platform, EventLog(fake.platform), out, err};
    return runMain(args, {}, ctx);
  }
  std::filesystem::path calibrationFile() { return CalibrationData::filePath(fake.system); }

  testing::TempDir home;
  testing::FakePlatform fake;
  std::ostringstream out, err;
};

// Usage errors exit 64. The root check comes before the mode, for example "fast" as uid 501 still
// gets the sudo text. The mode comes before the stress: "Quick" with "both" reports only the mode.
// The downgrade check is the last refusal. " cpu" shows that the value is matched as given,
// leading space included.
TEST(CalibrateCommand, RefusalsComeInTheirOrderBeforeAnythingIsTouched) {
  const std::string sudo = "Run with sudo: sudo orvane calibrate";
  const std::string badMode = "Unknown mode 'Quick'. Options: quick, standard, optimized";
  const std::string downgrade =
      "Existing calibration was run at 'optimized' level. Running 'standard' would downgrade "
      "your data. Use --mode optimized or higher.";
  struct Case {
    std::vector<std::string> args;
    unsigned uid;
    // The outer optional says whether a calibration file is saved before the run; the inner one is
    // that file's mode, which may be absent.
    std::optional<std::optional<std::string>> saved;  // a saved calibration and its mode
    std::string message;
  } cases[] = {
      {{"calibrate"}, 501, {}, sudo},
      {{"calibrate", "--mode", "fast"}, 501, {}, sudo},
      {{"calibrate", "--mode", "Quick"}, 0, {}, badMode},
      {{"calibrate", "-m", "Quick", "-s", "both"}, 0, {}, badMode},
      {{"calibrate", "--stress", " cpu"},
       0,
       {},
       "Unknown stress type ' cpu'. Options: combined, cpu, gpu"},
      {{"calibrate", "--mode", "standard", "--stress", "cpu"},
       0,
       std::optional<std::string>("optimized"),
       downgrade},
  };
  for (const auto& c : cases) {
    CommandRig rig;
    rig.fake.system.uid = c.uid;
    if (c.saved) savedAt(*c.saved).save(rig.fake.system);
    EXPECT_EQ(rig.run(c.args), 64) << c.message;
    EXPECT_EQ(rig.err.str(), usageErrorBlock(c.message) + "\n");
    EXPECT_EQ(rig.out.str(), "");
    // A zero call count means every refusal came before the SMC was opened.
    EXPECT_EQ(rig.fake.smc.callCount(), 0u) << "refused before the SMC is opened";
  }
}

TEST(CalibrateCommand, ResetRemovesTheSavedCalibrationWithoutRoot) {
  CommandRig rig;
  rig.fake.system.uid = 501;
  // Reset needs no root and does not check --mode, so the unknown "fast" is accepted here.
  EXPECT_EQ(rig.run({"calibrate", "--reset", "--mode", "fast"}), 0);
  EXPECT_EQ(rig.out.str(), "No calibration data to clear.\n");

  savedAt("quick").save(rig.fake.system);
  ASSERT_TRUE(std::filesystem::exists(rig.calibrationFile()));
  EXPECT_EQ(rig.run({"calibrate", "--reset"}), 0);
  EXPECT_EQ(rig.out.str(), "Calibration data cleared. Smart will use the default curve.\n");
  EXPECT_FALSE(std::filesystem::exists(rig.calibrationFile()));
  const auto entries = testing::eventLogEntries(QXLogger::directoryUnder(rig.home.path()));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "[CALIBRATION] Calibration data reset by user");
}

TEST(CalibrateCommand, AResetThatRemovesNothingFailsAndLogsNoReset) {
  CommandRig rig;
  // A non-empty directory cannot be removed as a file, whoever asks.
  testing::writeTextFile(rig.calibrationFile() / "inside", "kept");
  ASSERT_TRUE(CalibrationData::exists(rig.fake.system));
  // The failed removal exits 1 with the error text on standard error. The "cleared" line is never
  // printed and the directory's contents stay.
  EXPECT_EQ(rig.run({"calibrate", "--reset"}), 1);
  EXPECT_EQ(rig.out.str(), "");
  EXPECT_EQ(rig.err.str(), "Error: Couldn't remove '" + rig.calibrationFile().string() +
                               "': " + std::generic_category().message(ENOTEMPTY) + "\n");
  EXPECT_EQ(testing::readTextFile(rig.calibrationFile() / "inside"), "kept");
  for (const auto& entry : testing::eventLogEntries(QXLogger::directoryUnder(rig.home.path())))
    EXPECT_EQ(entry.find("reset by user"), std::string::npos) << entry;
}

// Quick runs on machines whose sweep yields no usable curve: the CPU already at the ceiling
// at the first level, or no CPU temperature readable at all. Over a saved calibration that
// must stay as it was.
TEST(CalibrateCommand, AResultThatFailsValidationIsNotSavedAndExitsOne) {
  struct Case {
    const char* name;
    bool readable;  // the CPU sensor answers (at 86 °C) or fails every read
  } cases[] = {{"ceiling at the first level", true}, {"unreadable temperatures", false}};
  // Hand-written, so that any rewrite would show.
  const std::string saved =
      "{\"calibratedAt\":\"2025-01-30T09:00:00Z\", \"fans\": 2,\"machine\":\"Mac15,9\",\n"
      "  \"maxRPM\":7826,\"minRPM\":2317,\"mode\":\"quick\",\"measurements\":[\n"
      "  {\"targetTemp\":60,\"holdingRPMPercent\":0.3},{\"targetTemp\":85,"
      "\"holdingRPMPercent\":1}]}\n";
  for (const auto& c : cases) {
    // Two fans ranging from 2317 to 7826 RPM, with the "Ftst" key present.
    auto machine = testing::laptop({{2317, 7826}, {2317, 7826}}, /*ftst=*/true);
    // A CPU sensor fixed at 86 °C; with failRead set, every read of it fails instead.
    platform::EmulatedKey cpu{"Tp01", "flt ", floatToSMCBytes(86.0f)};
    cpu.failRead = !c.readable;
    machine.keys.push_back(cpu);
    CommandRig rig(std::move(machine));
    bool fansTaken = false;
    // The hook records whether fan 0's mode byte was ever 1 at a read, which shows the run took
    // the fans before failing.
    rig.fake.smc.setOnRead([&](platform::EmulatedMachine& m) {
      fansTaken = fansTaken || m.find("F0md")->bytes[0] == 1;
      return false;
    });
    testing::writeTextFile(rig.calibrationFile(), saved);

    // Exit status 1 comes from the runtime_error thrown when validation fails, after the sweep has
    // run.
    EXPECT_EQ(rig.run({"calibrate", "--mode", "quick", "--stress", "cpu"}), 1) << c.name;
    EXPECT_TRUE(fansTaken) << c.name;
    // A mode byte of 0 on fan 0 shows the fans were handed back even though nothing was saved.
    EXPECT_EQ(rig.fake.smc.machine().find("F0md")->bytes[0], 0) << c.name << ": fans back in auto";
    // The saved text is compared byte for byte, so even a rewrite with the same content would fail
    // here.
    EXPECT_EQ(testing::readTextFile(rig.calibrationFile()), saved) << c.name;
    EXPECT_EQ(rig.err.str(),
              "Error: No calibration was saved: the result failed validation (No "
              "measurements)\n")
        << c.name;
    EXPECT_NE(rig.out.str().find("Phase 3: Building control curve...\n"), std::string::npos)
        << c.name << rig.out.str();
    EXPECT_EQ(rig.out.str().find("Calibration complete."), std::string::npos) << c.name;
    EXPECT_EQ(rig.out.str().find("Smart profile will now use"), std::string::npos) << c.name;

    // Exactly one CSV log is expected beside the calibration file, even though the result was
    // rejected.
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(rig.calibrationFile().parent_path()))
      if (e.path().extension() == ".csv") logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u) << c.name;
    EXPECT_TRUE(testing::readTextFile(logs[0]).starts_with(
        "timestamp,fan_pct,actual_temp,fan0_rpm,fan1_rpm,phase\n2025-"))
        << c.name << ": the CSV log stays, with its rows";
  }
}

// With no machine file, the emulated SMC cannot be opened. Each case therefore prints only the
// banner and exits 1 with an error. A saved standard run allows standard and optimized. A saved
// run with no mode, an unknown mode such as "turbo", or a corrupt file does not block quick.
TEST(CalibrateCommand, SavedModesThatAllowTheRunAndAnUnreachableSMCAfterTheBanner) {
  // Each of these reaches the banner and then the SMC, which cannot be opened here.
  struct Case {
    std::optional<std::string> savedFile;  // file text, or none
    std::vector<std::string> args;
    std::string banner;
  } cases[] = {
      {std::nullopt,
       {"calibrate"},
       banner("Standard (up to 25 min)", "CPU + GPU (recommended)", "CPU and GPU")},
      {savedAt("standard").toJson().pretty(true),
       {"calibrate", "--mode", "standard", "-s", "gpu"},
       banner("Standard (up to 25 min)", "GPU only", "GPU")},
      {savedAt("standard").toJson().pretty(true),
       {"calibrate", "--mode", "optimized", "-s", "cpu"},
       banner("Optimized (up to 35 min)", "CPU only", "CPU")},
      {savedAt(std::nullopt).toJson().pretty(true),
       {"calibrate", "--mode", "quick"},
       banner("Quick (up to 17 min)", "CPU + GPU (recommended)", "CPU and GPU")},
      {savedAt("turbo").toJson().pretty(true),
       {"calibrate", "--mode", "quick"},
       banner("Quick (up to 17 min)", "CPU + GPU (recommended)", "CPU and GPU")},
      {"{corrupt",
       {"calibrate", "--mode", "quick"},
       banner("Quick (up to 17 min)", "CPU + GPU (recommended)", "CPU and GPU")},
  };
  for (const auto& c : cases) {
    CommandRig rig;
    // This SMC points at a machine file that does not exist under the temporary home, and it
    // replaces the rig's working one.
    platform::EmulatedSMC unreachable(platform::EmulatedSMC::Options{
        rig.home.path() / "no-such-machine.json", {}, &rig.fake.system, nullptr});
    rig.fake.platform.smc = &unreachable;
    if (c.savedFile) testing::writeTextFile(rig.calibrationFile(), *c.savedFile);
    EXPECT_EQ(rig.run(c.args), 1);
    EXPECT_EQ(rig.out.str(), c.banner);
    EXPECT_TRUE(rig.err.str().starts_with("Error: ")) << rig.err.str();
    // A corrupt file is deleted while the downgrade check loads it, and the deletion is logged as
    // an error.
    if (c.savedFile == "{corrupt") {
      EXPECT_FALSE(std::filesystem::exists(rig.calibrationFile()));
      const auto entries = testing::eventLogEntries(QXLogger::directoryUnder(rig.home.path()));
      EXPECT_NE(std::find(entries.begin(), entries.end(),
                          "[ERROR] Calibration file is corrupted (JSON decode failed) — deleting"),
                entries.end());
    } else if (c.savedFile) {
      EXPECT_EQ(testing::fileText(rig.calibrationFile()), *c.savedFile) << "nothing saved";
    }
  }
}

// The simulated clock of a whole run, which holds the run at a wait of its choosing: the
// first later wait that the test's pick accepts blocks (in real time) until `release`.
class HoldingClock final : public platform::Clock {
 public:
  // Time comes from the simulated clock. Only sleepFor can hold; waitUntil passes straight
  // through.
  platform::WallTime now() override { return sim_.now(); }
  platform::SteadyTime steadyNow() override { return sim_.steadyNow(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::SteadyTime deadline) override {
    sim_.waitUntil(cv, lock, deadline);
  }
  void sleepFor(platform::Duration d) override {
    {
      std::unique_lock lock(mu_);
      // pick_ is cleared before waiting, so each holdAt causes at most one hold. holding_ is set
      // under the same lock that holding() reads.
      if (pick_ && pick_(d)) {
        pick_ = nullptr;
        holding_ = true;
        cv_.wait(lock, [&] { return !holding_; });
      }
    }
    // The simulated sleep runs after mu_ is released, so holding(), holdAt() and release() are
    // never blocked by it.
    sim_.sleepFor(d);
  }

  // The pick replaces any earlier one and applies only to sleeps that start after this call.
  void holdAt(std::function<bool(platform::Duration)> pick) {
    std::lock_guard lock(mu_);
    pick_ = std::move(pick);
  }
  bool holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  // The flag is cleared under the lock and the wait is notified after unlocking, so the held sleep
  // wakes on its predicate.
  void release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }

 private:
  platform::SimulatedClock sim_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<bool(platform::Duration)> pick_;
  bool holding_ = false;
};

// A stop that comes while the run waits between its "Ftst" unlock and its mode writes:
// the stop's reset is the last fan write, for each stop signal; when the reset itself is
// refused the command says so and exits 1 instead of claiming the fans were reset.
TEST(CalibrateCommandStop, StopInsideTheUnlockPauseIsTheLastFanWrite) {
  using namespace std::chrono_literals;
  // Four stop signals with a working reset, plus SIGTERM with a refused reset.
  struct Case {
    int sig;
    bool resetRefused;  // "Ftst" refuses the stop's write
  } cases[] = {
      {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.sig)) + (c.resetRefused ? ", reset refused" : ""));
    testing::TempDir home;
    testing::FakePlatform fake(testing::laptop({{}, {}}, /*ftst=*/true));
    HoldingClock clock;
    fake.platform.clock = &clock;
    fake.system.home = home.path();
    // The first byte of a key in the emulated machine's current state.
    auto keyByte = [&](const char* key) { return int(fake.smc.machine().find(key)->bytes[0]); };
    auto fanKeys = [&] {
      return std::vector<int>{keyByte("F0md"), keyByte("F1md"), keyByte("Ftst")};
    };

    std::mutex mu;
    std::optional<int> ended;  // the status the stop ended the process with
    std::ostringstream out, err;
    // The exit callback records the status instead of ending the process. It runs on the stop
    // path's side, so ended is guarded by mu.
    CommandContext ctx{fake.platform, EventLog(fake.platform), out, err, [&](int status) {
                         std::lock_guard lock(mu);
                         ended = status;
                       }};
    // Only a 500 ms sleep is held, which is the unlock's pause.
    clock.holdAt([](platform::Duration d) { return d == 500ms; });  // the unlock's pause
    std::thread command([&] {
      try {
        // Quick mode, CPU stress, no reset, run on its own thread so that the test can signal it
        // while it is held.
        Calibrate{"quick", "cpu", false}.run(ctx);
      } catch (const std::exception& e) {
        // An exception is reported as a failure rather than escaping the thread, where it would
        // end the test process.
        ADD_FAILURE() << e.what();
      }
    });
    ASSERT_TRUE(testing::eventually([&] { return clock.holding(); }));
    // Both fan mode bytes are 0 and "Ftst" is 1: unlocked, with no mode written yet.
    ASSERT_EQ(fanKeys(), (std::vector<int>{0, 0, 1})) << "unlocked, mode writes still to come";
    // The refusal is set on a copy of the machine, which then replaces the emulator's state.
    if (c.resetRefused) {
      auto machine = fake.smc.machine();
      machine.find("Ftst")->refuseWrite = true;
      fake.smc.setMachine(machine);
    }

    platform::StopSignals::request(c.sig);
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mu);
      return ended.has_value();
    }));
    // The run goes on to its next wait, where a real process would long have ended.
    clock.holdAt([](platform::Duration) { return true; });
    clock.release();
    ASSERT_TRUE(testing::eventually([&] { return clock.holding(); }));
    // No mode byte was set after the stop. "Ftst" is back at 0, unless its write was refused, in
    // which case it stays 1.
    EXPECT_EQ(fanKeys(), (std::vector<int>{0, 0, c.resetRefused ? 1 : 0}));
    // The second release lets the run go on to its end so that the thread can be joined.
    clock.release();
    command.join();

    const std::string interrupted =
        "\n\nCalibration interrupted. Resetting fans to Apple defaults...\n";
    std::lock_guard lock(mu);
    // A refused reset ends with status 1, prints no "Fans reset" line, and tells the user how to
    // hand the fans back.
    if (c.resetRefused) {
      EXPECT_EQ(ended, 1);
      EXPECT_TRUE(out.str().ends_with(interrupted)) << out.str();
      EXPECT_EQ(err.str(),
                "Error: The fans could not be handed back to the system: Failed to write SMC "
                "key: Ftst. Run with sudo.\nRun: sudo orvane auto\n");
    } else {
      EXPECT_EQ(ended, 0);
      EXPECT_TRUE(out.str().ends_with(interrupted + "Fans reset. No calibration data was saved.\n"))
          << out.str();
      EXPECT_EQ(err.str(), "");
    }
    // Neither outcome saves a calibration file.
    EXPECT_FALSE(std::filesystem::exists(CalibrationData::filePath(fake.system)));
  }
}

// End to end, as root, on the built-in machine whose clock runs fast.
class CalibrateCommandEndToEnd : public ::testing::Test {
 protected:
  // The whole executable runs as calibrate does, so without root each test here is skipped.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "calibrate needs root";
  }
  // The emulated machine's environment under root_, with the given value as ORVANE_CLOCK_SPEED.
  std::map<std::string, std::string> env(const char* speed) {
    auto e = testing::emulatedMachineEnv(root_.path());
    e["ORVANE_CLOCK_SPEED"] = speed;
    return e;
  }
  std::filesystem::path dataDir() { return root_.path() / "Library/Application Support/Orvane"; }
  // The fan modes are read through the built `orvane status`, whose output is parsed as JSON with
  // a "fans" array.
  std::vector<std::string> fanModes() {
    auto status = testing::runOrvane({"status"}, testing::emulatedMachineEnv(root_.path()));
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    std::vector<std::string> modes;
    const auto doc = nlohmann::json::parse(status.out);
    for (const auto& fan : doc.at("fans")) modes.push_back(fan.at("mode").get<std::string>());
    return modes;
  }
  // Fan 0's mode byte in the emulator's state file, read without touching the machine.
  std::string storedFan0Mode() {
    // An empty string stands for a missing file, text that does not parse, or no "F0md" entry; the
    // bytes come back as their stored string, such as "01".
    auto text = testing::readTextFile(root_.path() / "var/lib/orvane/emulated-smc.json");
    if (text.empty()) return {};
    try {
      const auto doc = nlohmann::json::parse(text);
      for (const auto& key : doc.at("keys"))
        if (key.at("key") == "F0md") return key.at("bytes").get<std::string>();
    } catch (const std::exception&) {
    }
    return {};
  }

  testing::TempDir root_;
};

// Lines are split on newlines; a trailing newline adds no empty last line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(CalibrateCommandEndToEnd, QuickCPURunSavesTheCurveAndHandsTheFansBack) {
  auto result = testing::runOrvane({"calibrate", "--mode", "quick", "--stress", "cpu"}, env("100"));
  ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
  const std::string head = banner("Quick (up to 17 min)", "CPU only", "CPU");
  ASSERT_TRUE(result.out.starts_with(head)) << result.out;
  // The lines after the banner start with the runner's own opening, which repeats the mode and
  // stress lines.
  const auto lines = linesOf(result.out.substr(head.size()));
  const std::vector<std::string> opening{
      "Mode: Quick (up to 17 min)", "Stress: CPU only",
      "Approach: fan-first with stabilization (set fan speed, wait for equilibrium)",
      "Fan levels: 100% → 80% → 60% → 45% → 29%",
      "Stabilization window: 60s, max wait: 150s/level"};
  ASSERT_GT(lines.size(), opening.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), opening);
  auto find = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(prefix); });
  };
  for (const char* expected :
       {"Phase 0: Cooling to baseline...", "Phase 1: Finding baseline intensity...",
        "Finding baseline intensity for ~1°C/sec...",
        "Baseline intensity: ", "Phase 2: Starting fan-level sweep...",
        "[100%] Setting fans to 7826 RPM — waiting for stabilization...",
        "Phase 3: Building control curve..."})
    EXPECT_NE(find(expected), lines.end()) << expected;

  // The closing lines with the six result lines.
  const auto csvs = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(dataDir()))
      if (e.path().extension() == ".csv") found.push_back(e.path());
    return found;
  }();
  ASSERT_EQ(csvs.size(), 1u);
  const auto file = dataDir() / "calibration.json";
  auto closing = find("Calibration complete.");
  ASSERT_NE(closing, lines.end());
  // The tail starts at the blank line before "Calibration complete.". That gives 17 lines: blank,
  // heading, blank, "Saved to:", two paths, blank, "Results:", six result lines, blank, and two
  // closing sentences.
  const std::vector<std::string> tail(closing - 1, lines.end());
  ASSERT_EQ(tail.size(), 17u) << result.out;
  EXPECT_EQ(tail[0], "");
  EXPECT_EQ(tail[2], "");
  EXPECT_EQ(tail[3], "Saved to:");
  EXPECT_EQ(tail[4], "  " + file.string());
  EXPECT_EQ(tail[5], "  " + csvs[0].string());
  EXPECT_EQ(tail[6], "");
  EXPECT_EQ(tail[7], "Results:");
  const auto data = CalibrationData::fromJson(nlohmann::json::parse(testing::readTextFile(file)));
  EXPECT_FALSE(data.validationError()) << *data.validationError();
  EXPECT_EQ(data.mode, "quick");
  ASSERT_EQ(data.measurements.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& m = data.measurements[i];
    // int() truncates, as the command's results lines do, so 0.295 gives 29 %, not 30 %.
    EXPECT_EQ(tail[8 + i], "  " + std::to_string(int(m.targetTemp)) + "°C → " +
                               std::to_string(int(m.holdingRPMPercent * 100.0f)) + "% fan speed");
  }
  EXPECT_EQ(tail[14], "");
  EXPECT_EQ(tail[15], "The Smart profile will now use these measurements for this machine.");
  EXPECT_EQ(tail[16], "The CSV log contains every sensor reading taken during calibration.");

  // One CSV row per sample: a level that settled after n seconds wrote n / 2 rows.
  const auto rows = linesOf(testing::readTextFile(csvs[0]));
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows[0], "timestamp,fan_pct,actual_temp,fan0_rpm,fan1_rpm,phase");
  std::map<std::string, std::size_t> rowsPerLevel;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    EXPECT_TRUE(rows[r].ends_with(",stabilizing")) << rows[r];
    // fan_pct is the second column; its first four characters, such as "1.00", key the count.
    ++rowsPerLevel[rows[r].substr(rows[r].find(',') + 1, 4)];
  }
  // The tag printed for each level is paired with the fan_pct text written in the CSV; the 29 %
  // level is logged as 0.30.
  const std::pair<const char*, const char*> levels[] = {{"[100%] ", "1.00"},
                                                        {"[80%] ", "0.80"},
                                                        {"[60%] ", "0.60"},
                                                        {"[45%] ", "0.45"},
                                                        {"[29%] ", "0.30"}};
  for (const auto& [tag, pct] : levels) {
    auto settled = find(std::string(tag) + "Stabilized at ");
    if (settled == lines.end()) settled = find(std::string(tag) + "Timeout");
    if (settled == lines.end()) continue;  // the sweep stopped before
    // The seconds follow the last '('; stoul reads the leading digits, so "(62" gives 62 and
    // expects 31 rows.
    const auto open = settled->rfind('(');
    const auto seconds = std::stoul(settled->substr(open + 1));
    EXPECT_EQ(rowsPerLevel[pct], seconds / 2) << *settled;
  }

  EXPECT_EQ(fanModes(), (std::vector<std::string>{"auto", "auto"}));

  // The smart path of the monitor takes the file: it is loaded, not rejected.
  testing::FakePlatform fake;
  fake.system.home = root_.path();
  QXLogger log(root_.path() / "monitor-log", fake.clock);
  {
    ThermalMonitor monitor(std::make_shared<FanControl>(fake.platform, log), FanProfile::smart(),
                           fake.platform, log);
  }
  for (const auto& entry : testing::eventLogEntries(root_.path() / "monitor-log"))
    EXPECT_FALSE(entry.starts_with("[ERROR]")) << entry;
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(CalibrateCommandEndToEnd, StopSignalsHandTheFansBackAndSaveNothing) {
  // Under ThreadSanitizer the sweep is too slow for the run to reach the fan levels in time.
  if (testing::underThreadSanitizer()) GTEST_SKIP() << testing::sweepTooSlowUnderThreadSanitizer;
  for (int sig : {SIGINT, SIGTERM}) {
    // Each run starts with no earlier run's CSV log: on the faster clock two runs can name
    // theirs in the same second, which the second would refuse to take over.
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(dataDir(), ignored))
      if (e.path().extension() == ".csv") std::filesystem::remove(e.path(), ignored);
    const auto file = dataDir() / "calibration.json";
    const std::string previous = savedAt("quick").toJson().pretty(true);
    testing::writeTextFile(file, previous);
    testing::RunningOrvane run({"calibrate", "--mode", "quick", "--stress", "cpu"}, env("50"));
    ASSERT_TRUE(run.readUntil("[100%] Setting fans to ")) << run.text;
    // See the fans taken before the signal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The emulator's state file is polled for up to one minute until fan 0's mode byte reads "01".
    while (storedFan0Mode() != "01" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(storedFan0Mode(), "01") << "fans under manual control during the sweep";
    const int pid = run.pid();
    ASSERT_EQ(::kill(pid, 0), 0) << "the run is there";
    // A stop that hands the fans back ends the process with status 0.
    EXPECT_EQ(run.signalAndWait(sig), 0) << sig;
    // The first two newlines come from the closing line's own text, and the third ends the line
    // printed before it.
    EXPECT_TRUE(
        run.text.ends_with("\n\n\nCalibration interrupted. Resetting fans to Apple defaults...\n"
                           "Fans reset. No calibration data was saved.\n"))
        << run.text;
    // ESRCH from kill with signal 0 means the process no longer exists.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "nothing of the run is left";
    EXPECT_EQ(fanModes(), (std::vector<std::string>{"auto", "auto"})) << sig;
    EXPECT_EQ(testing::readTextFile(file), previous) << "the earlier calibration is kept";
  }
}

TEST_F(CalibrateCommandEndToEnd, ResetAndRefusalsPrintTheirTextsWithTheirStatuses) {
  const auto file = dataDir() / "calibration.json";
  testing::writeTextFile(file, savedAt("standard").toJson().pretty(true));
  // Run as root here, a quick run over a saved standard run is refused with 64 and prints nothing
  // on standard output.
  auto refused = testing::runOrvane({"calibrate", "--mode", "quick"}, env("100"));
  EXPECT_EQ(refused.exitStatus, 64);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            usageErrorBlock("Existing calibration was run at 'standard' level. Running 'quick' "
                            "would downgrade your data. Use --mode standard or higher.") +
                "\n");
  auto badMode = testing::runOrvane({"calibrate", "--mode", "Quick"}, env("100"));
  EXPECT_EQ(badMode.exitStatus, 64);
  EXPECT_EQ(badMode.err,
            usageErrorBlock("Unknown mode 'Quick'. Options: quick, standard, optimized") + "\n");

  auto reset = testing::runOrvane({"calibrate", "--reset"}, env("100"));
  EXPECT_EQ(reset.exitStatus, 0);
  EXPECT_EQ(reset.out, "Calibration data cleared. Smart will use the default curve.\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  // A second reset finds nothing to remove and still exits 0.
  reset = testing::runOrvane({"calibrate", "--reset"}, env("100"));
  EXPECT_EQ(reset.exitStatus, 0);
  EXPECT_EQ(reset.out, "No calibration data to clear.\n");
}

}  // namespace
}  // namespace orvane::cli
