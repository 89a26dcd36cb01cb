/*
 * Drives EmulatedSMC through SMCConnection or a raw client over machine files written into
 * temporary directories, and checks the answers, the stored file text and the error reports. Each
 * test builds fresh services. A second EmulatedSMC over the same path plays a later process, and
 * FakeSystemInfo's uid is switched to 501 for a non-root one. Table-driven tests loop over their
 * cases and tag every failure with the case name.
 */
#include "platform/emulator/emulated_smc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "core/fan_control.h"
#include "core/smc_connection.h"
#include "core/smc_keys.h"
#include "test_support.h"

namespace orvane::platform {
namespace {

using orvane::testing::FakeSystemInfo;
using orvane::testing::TempDir;

using orvane::testing::readTextFile;

// TG0B's bytes hold 0x002D8000, low byte first: 45 above bit 16 and 0x8000/65536 = 0.5 below,
// which the first test reads back as 45.5.
constexpr const char* sampleMachineFile = R"({
  "model": "Mac15,9",
  "keys": [
    {"key": "FNum", "type": "ui8 ", "bytes": "02"},
    {"key": "F0Tg", "type": "flt ", "bytes": "00000000"},
    {"key": "F0md", "type": "ui8 ", "bytes": "00"},
    {"key": "Ftst", "type": "ui8 ", "bytes": "00", "refuseWrite": true},
    {"key": "TG0B", "type": "ioft", "bytes": "00802d0000000000"},
    {"key": "TC0X", "type": "flt ", "bytes": "00000000", "failRead": true},
    {"key": "TC0I", "type": "flt ", "bytes": "00000000", "failInfo": true}
  ]
})";

// dir is declared before file, so the directory already exists when file's initializer asks for
// its path.
struct FileFixture {
  TempDir dir;
  FakeSystemInfo system;
  std::filesystem::path file = dir.path() / "machine.json";
  std::vector<std::string> reports;
  // Options for the machine file itself, with no state file and a reporter that collects into
  // reports.
  EmulatedSMC::Options options() {
    return {file, {}, &system, [this](const std::string& s) { reports.push_back(s); }};
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before any
  // service loads it.
  explicit FileFixture(const std::string& text = sampleMachineFile) { std::ofstream(file) << text; }
};

TEST(EmulatedSMC, MachineFileAnswersTheRecordProtocolWithFaultSwitches) {
  FileFixture f;
  EmulatedSMC smc(f.options());
  auto conn = SMCConnection::open(smc);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->getKeyCount(), 8u);  // "#KEY" is synthesized at index 0
  EXPECT_EQ(conn->getKeyAtIndex(0), "#KEY");
  EXPECT_EQ(conn->getKeyAtIndex(1), "FNum");
  // Seven listed keys plus #KEY make 8, so index 8 is past the end and keyByIndex fails the call.
  EXPECT_FALSE(conn->getKeyAtIndex(8));
  auto tg = conn->readKey("TG0B");
  ASSERT_TRUE(tg.success);
  EXPECT_EQ(tg.size, 8u);
  EXPECT_EQ(ioftBytesToFloat(tg.bytes), 45.5f);
  // Each fault switch hits one command only: failRead fails TC0X's read, and failInfo fails TC0I's
  // information.
  EXPECT_FALSE(conn->readKey("TC0X").success);
  EXPECT_TRUE(conn->getKeyInfo("TC0X"));
  EXPECT_FALSE(conn->getKeyInfo("TC0I"));
  // An unlisted key behaves as on a real SMC: information answers size 0.
  auto info = conn->getKeyInfo("ZZZZ");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 0u);
  EXPECT_FALSE(conn->readKey("ZZZZ").success);
  // The one-byte size is right, so only the switch makes this write answer smcNotWritable.
  EXPECT_FALSE(conn->writeKey("Ftst", std::vector<std::uint8_t>{1}));  // refuseWrite
}

// Requests built with the seam's record, each command by its name, answered in the
// record's wire fields: key at 0, value size at 28, type at 32, attributes at 36, result at
// 40, payload at 48.
TEST(EmulatedSMC, AnswersEachCommandInTheRecordsWireFields) {
  // F0Tg holds 2500.0f, whose bits 0x451C4000 are stored low byte first. Ftst is the key the
  // refused-write case hits.
  EmulatedMachine machine;
  machine.keys = {{"F0Tg", "flt ", {0x00, 0x40, 0x1C, 0x45}},
                  {"Ftst", "ui8 ", {0x00}, false, false, true}};
  EmulatedSMC smc(machine);  // "#KEY" is synthesized at index 0
  auto client = smc.open();
  ASSERT_TRUE(client);
  using Bytes = std::vector<std::uint8_t>;
  // Codes as packName builds them. The record carries them low byte first, so F0Tg reads 67 54 30
  // 46 at offset 0.
  constexpr std::uint32_t f0tg = 0x46305467, ftst = 0x46747374;
  struct Field {
    std::size_t at;
    Bytes bytes;
  };
  struct Case {
    const char* name;
    std::function<void(SMCCallRecord&)> request;
    bool answered;  // the call returns 0
    std::vector<Field> answer;
  };
  const Case cases[] = {
      {"key information",
       [](SMCCallRecord& r) {
         // The expected type bytes are packName("flt ") = 0x666C7420, written low byte first.
         r.setKey(f0tg);
         r.setCommand(SMCCallRecord::readKeyInfo);
       },
       true,
       {{0, {0x67, 0x54, 0x30, 0x46}},
        {28, {4, 0, 0, 0}},
        {32, {0x20, 0x74, 0x6C, 0x66}},
        {36, {0xD0}},
        {40, {0}}}},
      {"read bytes",
       [](SMCCallRecord& r) {
         // The four trailing zeros in the expected payload come from out, which starts zeroed and
         // keeps every byte no command sets.
         r.setKey(f0tg);
         r.setValueSize(4);
         r.setCommand(SMCCallRecord::readBytes);
       },
       true,
       {{40, {0}}, {48, {0x00, 0x40, 0x1C, 0x45, 0, 0, 0, 0}}}},
      {"write bytes",
       [](SMCCallRecord& r) {
         // These are 1000.0f's bytes, low byte first, with the size F0Tg has, so this write passes
         // and the checks after the loop see it.
         r.setKey(f0tg);
         r.setValueSize(4);
         r.setPayload(Bytes{0x00, 0x00, 0x7A, 0x44});
         r.setCommand(SMCCallRecord::writeBytes);
       },
       true,
       {{40, {0}}}},
      {"refused write",
       [](SMCCallRecord& r) {
         r.setKey(ftst);
         r.setValueSize(1);
         r.setPayload(Bytes{1});
         r.setCommand(SMCCallRecord::writeBytes);
       },
       true,
       {{40, {0x87}}}},
      {"key by index",
       [](SMCCallRecord& r) {
         // Index 0 is #KEY and index 1 is F0Tg, so index 2 answers with Ftst's code.
         r.setKeyIndex(2);
         r.setCommand(SMCCallRecord::keyByIndex);
       },
       true,
       {{0, {0x74, 0x73, 0x74, 0x46}}}},
      {"no such command",
       [](SMCCallRecord& r) { r.bytes[SMCCallRecord::commandOffset] = 7; },
       false,
       {}},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so no field set for one command leaks into another.
    SMCCallRecord request;
    c.request(request);
    SMCRecordBytes out{};
    EXPECT_EQ(client->call(request.bytes, out) == 0, c.answered) << c.name;
    for (const auto& field : c.answer)
      EXPECT_EQ(Bytes(out.begin() + field.at, out.begin() + field.at + field.bytes.size()),
                field.bytes)
          << c.name << " at " << field.at;
  }
  EXPECT_EQ(smc.machine().find("F0Tg")->bytes, (Bytes{0x00, 0x00, 0x7A, 0x44}));
  EXPECT_EQ(smc.machine().find("Ftst")->bytes, Bytes{0x00});
}

TEST(EmulatedSMC, WritesAreStoredBackForTheNextProcessButNotByNonRoot) {
  FileFixture f;
  {
    EmulatedSMC smc(f.options());
    auto conn = SMCConnection::open(smc);
    EXPECT_TRUE(conn->writeKey("F0Tg", floatToSMCBytes(2500.0f)));
    EXPECT_TRUE(conn->writeKey("F0md", std::vector<std::uint8_t>{1}));
  }
  // Both blocks' services are gone by here, so the file holds what the writes stored for a later
  // process.
  std::string stored = readTextFile(f.file);
  // 00401c45 is 2500.0f's bytes as toHex writes them.
  EXPECT_NE(stored.find("00401c45"), std::string::npos);
  EXPECT_EQ(stored.find("#KEY"), std::string::npos);  // synthesized keys stay synthesized
  EXPECT_NE(stored.find("\"refuseWrite\": true"), std::string::npos);
  {
    EmulatedSMC next(f.options());
    auto conn = SMCConnection::open(next);
    auto r = conn->readKey("F0Tg");
    EXPECT_EQ(smcBytesToFloat(r.bytes, r.size), 2500.0f);
  }
  // As uid 501, the write is refused before storeChange runs, so the text stays byte for byte what
  // root stored.
  f.system.uid = 501;
  EmulatedSMC user(f.options());
  auto conn = SMCConnection::open(user);
  EXPECT_FALSE(conn->writeKey("F0Tg", floatToSMCBytes(1000.0f)));
  EXPECT_EQ(readTextFile(f.file), stored);
}

TEST(EmulatedSMC, FixedPointValuesAreClampedToWhatTheKeyHolds) {
  struct Case {
    float value;
    float stored;
  };
  // All 32 bits set in 16.16: 65535 whole units plus 65535/65536.
  const float largest = 65535.0f + 65535.0f / 65536.0f;
  // 70000 scales to 4587520000, which is past 4294967295, so it clamps to the largest value.
  // Negative values and NaN fail the > 0 test and store 0.
  const Case cases[] = {
      {45.5f, 45.5f},
      {-3.0e7f, 0.0f},  // where a runaway simulation once drove a sensor
      {-0.5f, 0.0f},
      {70000.0f, largest},
      {std::numeric_limits<float>::infinity(), largest},
      {-std::numeric_limits<float>::infinity(), 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
  };
  for (const auto& c : cases) {
    // The key has eight bytes, so setKeyFloatValue fills all of them and keyFloatValue reads the
    // first four.
    EmulatedKey key{"TG0B", "ioft", std::vector<std::uint8_t>(8, 0)};
    ASSERT_TRUE(setKeyFloatValue(key, c.value)) << c.value;
    EXPECT_EQ(keyFloatValue(key), c.stored) << c.value;
  }
}

TEST(EmulatedSMC, UnusableMachineFilesAreReportedByName) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file at all
    const char* expected;
    // Puts something else in the file's place (and may name another path).
    std::function<void(fs::path&)> replace = nullptr;
  };
  const Case cases[] = {
      {"fifo", "", "not a regular file",
       [](fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
       }},
      {"endless device", "", "not a regular file", [](fs::path& file) { file = "/dev/zero"; }},
      {"directory", "", "not a regular file",
       [](fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"too large", "", "larger than 64 MiB",
       [](fs::path& file) { fs::resize_file(file, (std::uintmax_t(64) << 20) + 1); }},
      {"missing", std::nullopt, "cannot read machine file"},
      {"not json", "{nope", "is not a valid machine file: not valid JSON"},
      {"no keys", R"({"model": "x"})", "\"keys\" is missing"},
      {"bad hex", R"({"keys": [{"key": "FNum", "bytes": "0g"}]})", "keys[0].bytes"},
      {"short key", R"({"keys": [{"key": "FN", "bytes": "00"}]})", "keys[0].key"},
      {"bad flag", R"({"keys": [{"key": "FNum", "bytes": "00", "failRead": 1}]})",
       "keys[0].failRead"},
      {"twice", R"({"keys": [{"key": "FNum", "bytes": "00"}, {"key": "FNum", "bytes": "01"}]})",
       "listed twice"},
  };
  for (const auto& c : cases) {
    // A missing case still writes an empty file and then removes it, so the path is named but
    // absent.
    FileFixture f(c.text.value_or(""));
    if (!c.text) std::filesystem::remove(f.file);
    if (c.replace) c.replace(f.file);
    EmulatedSMC smc(f.options());
    EXPECT_FALSE(smc.open()) << c.name;
    // One report per failed open, naming the path and containing the expected phrase.
    ASSERT_EQ(f.reports.size(), 1u) << c.name;
    EXPECT_NE(f.reports[0].find(f.file.string()), std::string::npos) << c.name << f.reports[0];
    EXPECT_NE(f.reports[0].find(c.expected), std::string::npos) << c.name << ": " << f.reports[0];
  }
}

// A misspelt field would leave out the fault it was meant to inject, and a test would pass
// for the wrong reason: every field the format does not know is refused by name.
TEST(EmulatedSMC, AMachineFileWithAFieldTheFormatDoesNotKnowIsRefusedByName) {
  // Every field the format knows, at the top, in the simulation's mark and in a key.
  const std::string known = R"({"model": "Mac15,9", "simulate": false,
    "simulation": {"advancedAt": 1738324800.5, "cpuBusy": 7, "cpuTotal": 9},
    "keys": [{"key": "FNum", "type": "ui8 ", "bytes": "02"},
             {"key": "TC0X", "type": "flt ", "bytes": "00000000", "failInfo": false,
              "failRead": true, "refuseWrite": false}]})";
  {
    // The file with every known field at every level opens, so each failure below can only come
    // from its one misnamed field.
    FileFixture f(known);
    EmulatedSMC smc(f.options());
    EXPECT_TRUE(smc.open()) << (f.reports.empty() ? "" : f.reports[0]);
  }
  struct Case {
    const char* text;
    const char* expected;
  };
  // Names are matched exactly and per level: "Model" is unknown, and "key", which is known inside
  // an entry, is unknown at the top.
  const Case cases[] = {
      {R"({"simulated": false, "keys": [{"key": "FNum", "bytes": "02"}]})",
       R"(unknown field "simulated")"},
      {R"({"Model": "Mac15,9", "keys": [{"key": "FNum", "bytes": "02"}]})",
       R"(unknown field "Model")"},
      {R"({"keys": [{"key": "FNum", "bytes": "02"}], "key": []})", R"(unknown field "key")"},
      {R"({"keys": [{"key": "FNum", "bytes": "02"},
                    {"key": "TC0X", "type": "flt ", "bytes": "00000000", "failread": true}]})",
       R"(keys[1]: unknown field "failread")"},
      {R"({"keys": [{"key": "FNum", "bytes": "02", "refuseWrites": true}]})",
       R"(keys[0]: unknown field "refuseWrites")"},
      {R"({"keys": [{"key": "FNum", "bytes": "02", "fail_info": true}]})",
       R"(keys[0]: unknown field "fail_info")"},
      {R"({"keys": [{"key": "FNum", "byte": "02"}]})", R"(keys[0]: unknown field "byte")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FileFixture f(c.text);
    EmulatedSMC smc(f.options());
    EXPECT_FALSE(smc.open());
    ASSERT_EQ(f.reports.size(), 1u);
    // The whole report is compared: the quoted path, the fixed phrase, then parseMachineFile's
    // error.
    EXPECT_EQ(f.reports[0], "'" + f.file.string() + "' is not a valid machine file: " + c.expected);
  }
}

TEST(EmulatedSMC, BuiltInMachineKeepsRootStateAndRefusesALinkedStateFile) {
  TempDir dir;
  FakeSystemInfo system;
  auto state = dir.path() / "var/lib/orvane/emulated-smc.json";
  // There is no machine file, so the built-in machine is used, with its state kept under the
  // temporary directory.
  EmulatedSMC::Options options{{}, state, &system, {}};
  {
    EmulatedSMC smc(options);
    auto conn = SMCConnection::open(smc);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->readKey("FNum").bytes, std::vector<std::uint8_t>{2});
    EXPECT_FALSE(std::filesystem::exists(state));  // nothing written yet
    // The accepted write stores the state, creating the file under dir.
    EXPECT_TRUE(conn->writeKey("F0Tg", floatToSMCBytes(3000.0f)));
    EXPECT_TRUE(std::filesystem::exists(state));
  }
  {
    system.uid = 501;  // other users read root's state
    EmulatedSMC smc(options);
    auto conn = SMCConnection::open(smc);
    auto r = conn->readKey("F0Tg");
    // A service for uid 501 reads back the 3000.0f that root stored.
    EXPECT_EQ(smcBytesToFloat(r.bytes, r.size), 3000.0f);
  }
  system.uid = 0;
  auto elsewhere = dir.path() / "elsewhere.json";
  // The state is moved aside and a symbolic link to it takes its place, which loading as root must
  // refuse with one report.
  std::filesystem::rename(state, elsewhere);
  std::filesystem::create_symlink(elsewhere, state);
  std::vector<std::string> reports;
  options.report = [&](const std::string& s) { reports.push_back(s); };
  EmulatedSMC linked(options);
  EXPECT_FALSE(linked.open());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("refusing state file"), std::string::npos);
}

}  // namespace
}  // namespace orvane::platform
