// `orvane status` as a user runs it: the built executable on an emulated machine.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace orvane {
namespace {

using testing::runOrvane;
using testing::TempDir;

TEST(StatusCommand, PrintsSortedSnakeCaseJsonOfTheBuiltInMachine) {
  TempDir root;
  auto r = runOrvane({"status"}, {{"ORVANE_SYSTEM_ROOT", root.path().string()},
                                  {"HOME", root.path().string()},
                                  {"ORVANE_SMC_EMULATOR", ""}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // ordered_json keeps the members in printed order, so the key-order checks below test the
  // sorting the command does.
  auto doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> top;
  for (auto& [k, v] : doc.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"fans", "temperatures"}));
  // The emulated machine has two fans, listed by index and both in auto mode.
  ASSERT_EQ(doc["fans"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& fan = doc["fans"][i];
    std::vector<std::string> members;
    for (auto& [k, v] : fan.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"actual_rpm", "index", "max_rpm", "min_rpm",
                                                 "mode", "target_rpm"}));
    EXPECT_EQ(fan["index"], i);
    EXPECT_EQ(fan["mode"], "auto");
  }
  EXPECT_TRUE(doc["temperatures"].contains("Tp01"));
  // Member names are snake_case; the camelCase form must not leak into the output.
  EXPECT_EQ(r.out.find("actualRPM"), std::string::npos);
  // The product ends with the line break that printProduct adds.
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(StatusCommand, FailuresGoToStandardErrorWithStatusOne) {
  TempDir dir;
  auto unreadable = dir.path() / "fnum-unreadable.json";
  // The emulator is told to fail on reading FNum, so status fails before printing anything.
  std::ofstream(unreadable) << R"({"keys": [{"key": "FNum", "type": "ui8 ", "bytes": "02",
                                             "failRead": true}]})";
  auto invalid = dir.path() / "invalid.json";
  std::ofstream(invalid) << R"({"keys": "none"})";
  // This path is never created, so it names a file that does not exist.
  auto missing = dir.path() / "missing.json";

  auto run = [&](const std::filesystem::path& file) {
    return runOrvane({"status"}, {{"ORVANE_SMC_EMULATOR", file.string()},
                                  {"HOME", dir.path().string()},
                                  {"ORVANE_SYSTEM_ROOT", dir.path().string()}});
  };
  auto r = run(unreadable);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  // The error text gains the "Error: " prefix and one line break, and standard output stays empty.
  EXPECT_EQ(r.err, "Error: Failed to read SMC key: FNum\n");

  // A clock factor out of range is refused before any command runs.
  r = runOrvane({"status"}, {{"ORVANE_SMC_EMULATOR", invalid.string()},
                             {"ORVANE_CLOCK_SPEED", "1e308"},
                             {"HOME", dir.path().string()},
                             {"ORVANE_SYSTEM_ROOT", dir.path().string()}});
  // The clock error is the one reported even though the emulator file is also invalid.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: ORVANE_CLOCK_SPEED must be a number from 1 to 10000, not '1e308'\n");

  // Bad content and an absent file both give the same connection failure, and the message names
  // the file.
  for (const auto& file : {invalid, missing}) {
    r = run(file);
    EXPECT_EQ(r.exitStatus, 1) << file;
    EXPECT_EQ(r.out, "") << file;
    EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: Failed to connect to AppleSMC. Is this a Mac with SMC?\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace orvane
