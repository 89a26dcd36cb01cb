// The long-running commands whose standard output loses its reader (`| head`, a `tee` ended
// by the same Ctrl-C): the built executable on the emulated machine ends through its stop
// path, as after Ctrl-C, never by the broken-pipe signal, and the fans it took are back
// under the system's control.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The mode bytes of fans 0 and 1 as stored in an emulated machine's file ("01" manual),
// read without opening the machine.
std::vector<std::string> storedModes(const fs::path& file) {
  std::vector<std::string> modes(2);
  try {
    const auto doc = nlohmann::json::parse(readTextFile(file));
    for (const auto& key : doc.at("keys")) {
      const std::string name = key.at("key");
      if (name == "F0md" || name == "F1md")
        modes[std::size_t(name[1] - '0')] = key.at("bytes").get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return modes;
}

std::vector<std::string> statusModes(const std::map<std::string, std::string>& env) {
  auto status = runOrvane({"status"}, env);
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  std::vector<std::string> modes;
  const auto doc = nlohmann::json::parse(status.out);
  for (const auto& fan : doc.at("fans")) modes.push_back(fan["mode"]);
  return modes;
}

TEST(LostReaderEndToEnd, CommandsEndThroughTheirStopPathWithTheFansHandedBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
  // calibrate on the built-in machine with a fast clock; watch on a machine above the
  // safety line, which maxes the fans at once; log, which takes none.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* takenAfter;          // output that comes once the fans are being taken
    std::optional<int> signalAfter;  // a Ctrl-C after the reader has gone
  } cases[] = {
      {"calibrate", {"calibrate", "-m", "quick", "-s", "cpu"}, "[100%] Setting fans to ", {}},
      {"calibrate, then Ctrl-C",
       {"calibrate", "-m", "quick", "-s", "cpu"},
       "[100%] Setting",
       SIGINT},
      {"watch", {"watch"}, "[SAFETY]\n", {}},
      {"log", {"log", "--rate", "10", "-o", "logs"}, " RPM", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = c.args[0];
    if (command == "calibrate" && underThreadSanitizer()) continue;  // see underThreadSanitizer
    TempDir root;
    auto env = emulatedMachineEnv(root.path());
    env["ORVANE_CLOCK_SPEED"] = command == "calibrate" ? "50" : "20";
    fs::path machineFile = root.path() / "var/lib/orvane/emulated-smc.json";
    if (command == "watch") {
      platform::EmulatedMachine machine = laptop({{}, {}}, /*ftst=*/true);
      machine.keys.push_back({"Tp01", "flt ", floatToSMCBytes(96.0f)});
      machineFile = root.path() / "machine.json";
      writeTextFile(machineFile, platform::machineFileText(machine));
      env["ORVANE_SMC_EMULATOR"] = machineFile.string();
    }
    std::vector<std::string> args = c.args;
    if (command == "log") args.back() = (root.path() / "logs").string();

    RunningOrvane run(args, env);
    ASSERT_TRUE(run.readUntil(c.takenAfter)) << run.text;
    if (command != "log") {
      ASSERT_TRUE(eventually([&] {
        return storedModes(machineFile) == std::vector<std::string>{"01", "01"};
      })) << "the fans are taken before the reader goes";
    }
    run.closeOutput();
    if (c.signalAfter) run.sendSignal(*c.signalAfter);
    EXPECT_EQ(run.waitForExit(), 0) << "128 + 13 is the broken-pipe signal";
    EXPECT_EQ(statusModes(env), (std::vector<std::string>{"auto", "auto"}));

    if (command == "log") {
      // The recorder's files are complete: the session ended as after Ctrl-C.
      std::size_t sessions = 0;
      for (const auto& entry : fs::directory_iterator(root.path() / "logs")) {
        ++sessions;
        EXPECT_TRUE(fs::exists(entry.path() / "metadata.json")) << entry.path();
        EXPECT_TRUE(fs::exists(entry.path() / ".expires")) << entry.path();
      }
      EXPECT_EQ(sessions, 1u);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
