/*
 * Tests FanControl against emulated SMC machines described as rows of key, type and hex bytes.
 * Each test wraps a machine in a FakePlatform and constructs a FanControl with an EventLog on that
 * same platform. It then checks what FanControl reports: the mode-key and Ftst probes, fan
 * readings, the status snapshot and its JSON, and key discovery. Each test also checks the
 * fallbacks for keys that are absent, unreadable, wrongly sized or NaN, and the errors raised when
 * the SMC cannot be opened or FNum cannot be read.
 */
#include "core/fan_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/smc_keys.h"
#include "test_support.h"

namespace orvane {
namespace {

using testing::FakePlatform;
using testing::machineWith;

// Renders the bytes that floatToSMCBytes produces for v as eight hex digits, the form machineWith
// takes, so the tables need not spell out float encodings by hand; buf holds the eight digits plus
// the terminator.
std::string fltHex(float v) {
  auto b = floatToSMCBytes(v);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return buf;
}

// Two fans with lower-case mode keys and "Ftst".
platform::EmulatedMachine twoFanMachine() {
  // Fan 0 reads 1234.9 RPM so that truncation in the status snapshot is visible, and is in mode 0;
  // fan 1 has a NaN maximum and mode 2, which has no name, so both fallbacks are exercised.
  return machineWith({{"FNum", "ui8 ", "02"},
                      {"Ftst", "ui8 ", "00"},
                      {"F0Ac", "flt ", fltHex(1234.9f)},
                      {"F0Tg", "flt ", fltHex(0)},
                      {"F0Mn", "flt ", fltHex(1200)},
                      {"F0Mx", "flt ", fltHex(7826)},
                      {"F0md", "ui8 ", "00"},
                      {"F1Ac", "flt ", fltHex(2000)},
                      {"F1Tg", "flt ", fltHex(2500)},
                      {"F1Mn", "flt ", fltHex(1200)},
                      {"F1Mx", "flt ", "0000c07f"},  // NaN
                      {"F1md", "ui8 ", "02"}});
}

// Per this table, the lower-case template is chosen only when F0md exists and reads, and the
// upper-case one otherwise; Ftst counts only when its info reads and its size is nonzero.
TEST(FanControlProbes, ChooseModeKeyAndUnlockPath) {
  struct Case {
    const char* name;
    platform::EmulatedMachine machine;
    std::string modeTemplate;
    bool hasFtst;
    std::string hardwareInfo;
  };
  auto noLower = machineWith({{"FNum", "ui8 ", "01"}, {"F0Md", "ui8 ", "00"}});
  auto ftstEmpty =
      machineWith({{"FNum", "ui8 ", "01"}, {"F0md", "ui8 ", "00"}, {"Ftst", "ui8 ", ""}});
  // These two machines have no FNum, so the results of both probes do not depend on the fan count.
  auto ftstInfoFails = machineWith({{"F0md", "ui8 ", "00"}, {"Ftst", "ui8 ", "00"}});
  // failInfo makes the key-info lookup fail while the value itself stays present.
  ftstInfoFails.find("Ftst")->failInfo = true;
  auto lowerUnreadable = machineWith({{"F0md", "ui8 ", "00"}});
  lowerUnreadable.find("F0md")->failRead = true;
  Case cases[] = {
      {"lower+ftst", twoFanMachine(), "F%dmd", true,
       "Ftst unlock: yes (M1-M4 path), Mode key: F%dmd (lowercase)"},
      {"upper", noLower, "F%dMd", false,
       "Ftst unlock: no (M5+ direct mode), Mode key: F%dMd (uppercase)"},
      {"ftst size 0", ftstEmpty, "F%dmd", false,
       "Ftst unlock: no (M5+ direct mode), Mode key: F%dmd (lowercase)"},
      {"ftst info fails", ftstInfoFails, "F%dmd", false,
       "Ftst unlock: no (M5+ direct mode), Mode key: F%dmd (lowercase)"},
      {"lower unreadable", lowerUnreadable, "F%dMd", false,
       "Ftst unlock: no (M5+ direct mode), Mode key: F%dMd (uppercase)"},
  };
  // Each case gets its own platform and FanControl, so the results of one machine's probes cannot
  // carry over to the next case.
  for (auto& c : cases) {
    FakePlatform p(c.machine);
    FanControl fc(p.platform, EventLog(p.platform));
    EXPECT_EQ(fc.modeKeyTemplate(), c.modeTemplate) << c.name;
    EXPECT_EQ(fc.hasFtst(), c.hasFtst) << c.name;
    EXPECT_EQ(fc.hardwareInfo(), c.hardwareInfo) << c.name;
  }
}

// Mode bytes 1 and 3 map to manual and system, which shows that the upper-case template is
// formatted with each fan's index and is not read only for fan 0.
TEST(FanControlProbes, UpperCaseModeKeyIsUsedForEveryFan) {
  FakePlatform p(
      machineWith({{"FNum", "ui8 ", "02"}, {"F0Md", "ui8 ", "01"}, {"F1Md", "ui8 ", "03"}}));
  FanControl fc(p.platform, EventLog(p.platform));
  EXPECT_EQ(fc.fanInfo(0).mode, "manual");
  EXPECT_EQ(fc.fanInfo(1).mode, "system");
}

// An SMC service that cannot be opened.
class ClosedService final : public platform::SMCService {
 public:
  // Yields no client, which FanControl's constructor must report as smcConnectionFailed.
  std::unique_ptr<platform::SMCUserClient> open() override { return nullptr; }
};

// Opening fails inside the constructor; an unreadable FNum does not stop construction and surfaces
// later, from both fanCount and status, as a readFailed error that names the key.
TEST(FanControlErrors, ConnectionAndFanCountFailures) {
  FakePlatform p;
  ClosedService closed;
  p.platform.smc = &closed;
  try {
    FanControl fc(p.platform, EventLog(p.platform));
    FAIL() << "constructed without a connection";
  } catch (const OrvaneError& e) {
    EXPECT_EQ(e.kind(), OrvaneError::Kind::smcConnectionFailed);
    EXPECT_STREQ(e.what(), "Failed to connect to AppleSMC. Is this a Mac with SMC?");
  }

  auto m = twoFanMachine();
  m.find("FNum")->failRead = true;
  FakePlatform unreadable(m);
  FanControl fc(unreadable.platform, EventLog(unreadable.platform));
  // The unary plus turns each captureless lambda into a plain function pointer, so the braced list
  // deduces a single element type.
  for (auto op : {+[](FanControl& f) { f.fanCount(); }, +[](FanControl& f) { f.status(); }}) {
    try {
      op(fc);
      FAIL() << "fan count read";
    } catch (const OrvaneError& e) {
      EXPECT_EQ(e.kind(), OrvaneError::Kind::readFailed);
      EXPECT_STREQ(e.what(), "Failed to read SMC key: FNum");
    }
  }
}

// fanInfo keeps the fractional speed, and only the status snapshot truncates it. Indices with no
// keys (5, 10, -1) yield zeros and mode auto, but keep the requested index.
TEST(FanControlReadings, FanInfoDecodesAndFallsBack) {
  FakePlatform p(twoFanMachine());
  FanControl fc(p.platform, EventLog(p.platform));
  EXPECT_EQ(fc.fanCount(), 2);
  FanInfo f0 = fc.fanInfo(0);
  EXPECT_FLOAT_EQ(f0.actualRPM, 1234.9f);
  EXPECT_EQ(f0.minRPM, 1200.0f);
  EXPECT_EQ(f0.mode, "auto");
  FanInfo f1 = fc.fanInfo(1);
  EXPECT_EQ(f1.maxRPM, 0.0f);  // NaN reads as unreadable
  EXPECT_EQ(f1.mode, "unknown(2)");
  for (int missing : {5, 10, -1}) {
    FanInfo f = fc.fanInfo(missing);
    EXPECT_EQ(f.index, missing);
    EXPECT_EQ(f.actualRPM, 0.0f);
    EXPECT_EQ(f.maxRPM, 0.0f);
    EXPECT_EQ(f.mode, "auto");
  }
  // Only 0, 1 and 3 have names; any other byte is shown as unknown(n).
  EXPECT_EQ(fanModeText(0), "auto");
  EXPECT_EQ(fanModeText(1), "manual");
  EXPECT_EQ(fanModeText(3), "system");
  EXPECT_EQ(fanModeText(255), "unknown(255)");
}

// Five bytes where a flt needs four: the value is rejected as a whole and reads as 0, instead of
// being decoded from its first four bytes.
TEST(FanControlReadings, SpeedOfWrongSizeReadsAsZero) {
  FakePlatform p(machineWith({{"FNum", "ui8 ", "01"}, {"F0Ac", "flt ", "00401c4500"}}));
  FanControl fc(p.platform, EventLog(p.platform));
  EXPECT_EQ(fc.fanInfo(0).actualRPM, 0.0f);
}

// Status truncates fan speeds (1234.9 becomes 1234) and keeps a temperature only for a known
// sensor key whose raw value lies strictly between 0 and 150, then rounds it to one decimal:
// 149.96 passes and becomes 150.0, 150.0 itself is dropped, 0.04 becomes 0.0, and 45.25 becomes
// 45.3.
TEST(FanControlStatus, SnapshotTruncatesSpeedsAndFiltersAndRoundsTemperatures) {
  auto m = twoFanMachine();
  struct Sensor {
    const char* key;
    const char* type;
    std::string bytes;
    std::optional<float> expected;
  };
  const Sensor sensors[] = {
      {"TCDX", "flt ", fltHex(45.25f), 45.3f},
      {"TCHP", "flt ", fltHex(44.95f), 45.0f},
      {"TCMb", "flt ", fltHex(150.0f), std::nullopt},
      {"Tp01", "flt ", fltHex(0.0f), std::nullopt},
      {"Tp02", "flt ", fltHex(149.96f), 150.0f},
      {"Tp03", "flt ", fltHex(0.04f), 0.0f},
      {"Tp04", "flt ", fltHex(-3.0f), std::nullopt},
      {"Tp05", "flt ", "0000c07f", std::nullopt},    // NaN
      {"Tp06", "flt ", "00401c4500", std::nullopt},  // size 5
      {"TG0B", "ioft", "00802d0000000000", 45.5f},
      {"TG0H", "ioft", "00802d00", std::nullopt},     // size 4, not 8
      {"TG0V", "flt ", fltHex(50.0f), std::nullopt},  // size 4: an ioft key needs 8
      {"TAOL", "flt ", fltHex(27.44f), 27.4f},
      {"XYZW", "flt ", fltHex(50.0f), std::nullopt},  // not in the sensor table
  };
  for (const auto& s : sensors) {
    platform::EmulatedKey k;
    k.key = s.key;
    k.type = s.type;
    // Parses the hex text two digits at a time into bytes, so the row's byte count, and with it
    // the key size, comes from the text length.
    for (std::size_t i = 0; i < s.bytes.size(); i += 2)
      k.bytes.push_back(std::uint8_t(std::stoi(s.bytes.substr(i, 2), nullptr, 16)));
    m.keys.push_back(k);
  }
  FakePlatform p(m);
  FanControl fc(p.platform, EventLog(p.platform));
  ThermalStatus st = fc.status();
  ASSERT_EQ(st.fans.size(), 2u);
  EXPECT_EQ(st.fans[0].index, 0);
  EXPECT_EQ(st.fans[0].actualRPM, 1234);
  EXPECT_EQ(st.fans[0].minRPM, 1200);
  EXPECT_EQ(st.fans[1].targetRPM, 2500);
  EXPECT_EQ(st.fans[1].maxRPM, 0);
  EXPECT_EQ(st.fans[1].mode, "unknown(2)");
  // Each row is checked both ways: an expected value must be present and match exactly, and an
  // excluded key must be absent.
  for (const auto& s : sensors) {
    auto it = st.temperatures.find(s.key);
    if (s.expected) {
      ASSERT_NE(it, st.temperatures.end()) << s.key;
      EXPECT_EQ(it->second, *s.expected) << s.key;
    } else {
      EXPECT_EQ(it, st.temperatures.end()) << s.key;
    }
  }
}

// With FNum at 0 the fan list is empty, yet the sensors are still read.
TEST(FanControlStatus, NoFansStillReadsTemperatures) {
  FakePlatform p(machineWith({{"FNum", "ui8 ", "00"}, {"TCDX", "flt ", fltHex(40.0f)}}));
  FanControl fc(p.platform, EventLog(p.platform));
  ThermalStatus st = fc.status();
  EXPECT_TRUE(st.fans.empty());
  EXPECT_EQ(st.temperatures.at("TCDX"), 40.0f);
}

// Both encodings sort object keys alphabetically, write RPMs as integers, print a whole
// temperature as 41.0, and keep sensor keys in their SMC spelling, mixed case included.
TEST(FanControlStatus, JsonUsesSnakeCaseFieldsAndKeepsSensorKeys) {
  FakePlatform p(machineWith({{"FNum", "ui8 ", "01"},
                              {"F0Ac", "flt ", fltHex(2317)},
                              {"F0md", "ui8 ", "01"},
                              {"TCDX", "flt ", fltHex(45.25f)},
                              {"Tp0b", "flt ", fltHex(41.0f)}}));
  FanControl fc(p.platform, EventLog(p.platform));
  std::string json = fc.status().toJson().pretty(true);
  EXPECT_EQ(json,
            "{\n"
            "  \"fans\" : [\n"
            "    {\n"
            "      \"actual_rpm\" : 2317,\n"
            "      \"index\" : 0,\n"
            "      \"max_rpm\" : 0,\n"
            "      \"min_rpm\" : 0,\n"
            "      \"mode\" : \"manual\",\n"
            "      \"target_rpm\" : 0\n"
            "    }\n"
            "  ],\n"
            "  \"temperatures\" : {\n"
            "    \"TCDX\" : 45.3,\n"
            "    \"Tp0b\" : 41.0\n"
            "  }\n"
            "}");
  EXPECT_EQ(fc.status().toJson().compact(true),
            R"({"fans":[{"actual_rpm":2317,"index":0,"max_rpm":0,"min_rpm":0,"mode":"manual",)"
            R"("target_rpm":0}],"temperatures":{"TCDX":45.3,"Tp0b":41.0}})");
}

// Discovery follows the machine's key order (TC0P comes before FNum), not alphabetical order.
// Unfiltered, it puts the synthesized #KEY first, which gives 6 keys plus 1. The prefix match is
// case-sensitive, so tcxx is left out of "TC".
TEST(FanControlDiscover, ListsKeysInIndexOrderWithPrefixAndFallbacks) {
  auto m = machineWith({{"TC0P", "flt ", fltHex(40)},
                        {"FNum", "ui8 ", "02"},
                        {"TCDX", "flt ", fltHex(41)},
                        {"tcxx", "flt ", fltHex(42)},
                        {"TCFI", "flt ", fltHex(43)},
                        {"TCFR", "ui16", "0102"}});
  // A failing key is still listed with fallback fields, and discovery carries on past it rather
  // than stopping.
  m.find("TCFI")->failInfo = true;
  m.find("TCFR")->failRead = true;
  FakePlatform p(m);
  FanControl fc(p.platform, EventLog(p.platform));

  auto all = fc.discover();
  ASSERT_EQ(all.size(), 7u);  // with the synthesized "#KEY" first
  EXPECT_EQ(all[0].key, "#KEY");
  EXPECT_EQ(all[1].key, "TC0P");
  EXPECT_EQ(all[1].type, "flt ");
  EXPECT_EQ(all[1].size, 4u);
  EXPECT_EQ(all[1].bytes, floatToSMCBytes(40));

  auto tc = fc.discover("TC");
  std::vector<std::string> names;
  for (auto& k : tc) names.push_back(k.key);
  EXPECT_EQ(names, (std::vector<std::string>{"TC0P", "TCDX", "TCFI", "TCFR"}));
  EXPECT_EQ(tc[2].size, 0u);  // information unreadable
  EXPECT_EQ(tc[2].type, "????");
  EXPECT_EQ(tc[3].size, 2u);  // value unreadable
  EXPECT_EQ(tc[3].type, "ui16");
  EXPECT_TRUE(tc[3].bytes.empty());
}

}  // namespace
}  // namespace orvane
