// The built executable when its writes fail: under a small file-size limit (SIGXFSZ
// ignored, so a write past it fails with EFBIG as on a full disk) the recorder's and the
// calibration's CSV files end at a whole line and the command fails; a calibration whose fan
// writes the SMC refuses says whether the fans are back under the system's control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the built `orvane` with `env` laid over ours, its standard output to the null
// device and its standard error into `scratch`; with `limitKiB`, every file it writes is
// limited to that size and SIGXFSZ is ignored.
ProcessResult runWithFileSizeLimit(std::optional<int> limitKiB,
                                   const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const fs::path& scratch) {
  std::string command = "env";
  for (const auto& [k, v] : env) command += " " + quoted(k + "=" + v);
  const std::string limit = limitKiB ? "ulimit -f " + std::to_string(*limitKiB) + " && " : "";
  command += " bash -c " + quoted("trap '' XFSZ; " + limit + "exec \"$@\"") + " orvane " +
             quoted(ORVANE_EXE);
  for (const auto& a : args) command += " " + quoted(a);
  command += " >/dev/null 2>" + quoted((scratch / "err").string());
  const int status = std::system(command.c_str());
  ProcessResult r;
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = readTextFile(scratch / "err");
  return r;
}

std::vector<std::string> fanModes(const std::map<std::string, std::string>& env) {
  const auto status = runOrvane({"status"}, env);
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  const auto doc = nlohmann::json::parse(status.out);
  std::vector<std::string> modes;
  for (const auto& fan : doc.at("fans")) modes.push_back(fan["mode"]);
  return modes;
}

// Every regular file below `dir` whose name ends with `suffix`.
std::vector<fs::path> filesBelow(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().string().ends_with(suffix)) found.push_back(it->path());
  return found;
}

TEST(FailedWritesEndToEnd, FilesEndAtAWholeLineAndTheFansAreHandedBackOrSaidNotToBe) {
  if (::geteuid() != 0) GTEST_SKIP() << "calibrate needs root";
  const std::string handBackError =
      "The fans could not be handed back to the system: Failed to write SMC key: F0md. Run with "
      "sudo.\nRun: sudo orvane auto";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<int> limitKiB;
    std::function<void(platform::EmulatedMachine&)> arrange;
    std::string errorHas;   // standard error holds this
    const char* csvSuffix;  // the CSV files that must end at a whole line
    std::vector<std::string> modesAfter;
  } cases[] = {
      {"log on a full disk",
       {"log", "-r", "10", "-d", "1h", "-o", "sessions"},
       4,
       nullptr,
       "Error: filesystem error: Couldn't write file: File too large",
       ".csv",
       {"auto", "auto"}},
      {"calibrate on a full disk",
       {"calibrate", "-m", "quick", "-s", "cpu"},
       4,
       nullptr,
       "Error: filesystem error: Couldn't write file: File too large",
       ".csv",
       {"auto", "auto"}},
      {"calibrate, fan 1 refused, hand-back lands",
       {"calibrate", "-m", "quick", "-s", "cpu"},
       std::nullopt,
       [](platform::EmulatedMachine& m) { m.find("F1md")->refuseWrite = true; },
       "Error: Fan unlock failed: Timed out setting fan 1 to manual mode. Run with sudo.\n",
       nullptr,
       {"auto", "auto"}},
      {"calibrate, fan 0 stuck manual",
       {"calibrate", "-m", "quick", "-s", "cpu"},
       std::nullopt,
       [](platform::EmulatedMachine& m) {
         m.find("F0md")->bytes = {1};
         m.find("F0md")->refuseWrite = true;
       },
       "Error: Fan unlock failed: Timed out setting fan 0 to manual mode. Run with sudo.\n" +
           handBackError + "\n",
       nullptr,
       {"manual", "auto"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    platform::EmulatedMachine machine = laptop({{}, {}}, /*ftst=*/true);
    machine.keys.push_back({"Tp01", "flt ", floatToSMCBytes(40.0f)});
    if (c.arrange) c.arrange(machine);
    const fs::path machineFile = root.path() / "machine.json";
    writeTextFile(machineFile, platform::machineFileText(machine));
    std::vector<std::string> args = c.args;
    if (args[0] == "log") args.back() = (root.path() / "sessions").string();
    auto env = emulatedMachineEnv(root.path());
    env["ORVANE_SMC_EMULATOR"] = machineFile.string();
    // A calibration's log holds a line a sample, and a slow build (ThreadSanitizer on a busy
    // machine) samples a faster clock's run sparsely: at 1000 times its log can stay under
    // the limit.
    env["ORVANE_CLOCK_SPEED"] = args[0] == "calibrate" ? "200" : "1000";

    const auto run = runWithFileSizeLimit(c.limitKiB, args, env, root.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find(c.errorHas), std::string::npos) << run.err;
    if (c.limitKiB && c.csvSuffix) {
      const auto files = filesBelow(root.path(), c.csvSuffix);
      ASSERT_FALSE(files.empty());
      bool full = false;
      for (const auto& file : files) {
        const std::string text = readTextFile(file);
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.back(), '\n') << file << " ends in half a line";
        // The one whose write failed stands within a line of the limit.
        if (text.size() > std::size_t(*c.limitKiB) * 1024 - 200) full = true;
      }
      EXPECT_TRUE(full) << "a file reached the limit";
    }
    EXPECT_EQ(fanModes(env), c.modesAfter);
  }
}

}  // namespace
}  // namespace orvane::testing
