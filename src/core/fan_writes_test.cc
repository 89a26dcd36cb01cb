#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "core/fan_control.h"
#include "core/logger.h"
#include "core/smc_keys.h"
#include "core/text_format.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::EmulatedKey;
using platform::EmulatedMachine;
using testing::eventLogEntries;
using testing::FakePlatform;
using testing::FanSpec;
using testing::laptop;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Wraps an SMC service and records every write request as "KEY VALUE @MS": the value as a
// float for 4-byte keys, in hex for 1-byte keys, and the simulated time since the
// recorder was made. Refused writes are recorded too, marked " refused".
class RecordingSMC final : public testing::SMCWrapper {
  using Record = platform::SMCCallRecord;

 public:
  RecordingSMC(platform::SMCService& inner, platform::Clock& clock)
      : SMCWrapper(inner), clock_(clock), start_(clock.now()) {}

  Strings writes;
  // When set, refuses the writes to a key (given its first byte) for which it returns true.
  std::function<bool(const std::string& key, std::uint8_t firstByte)> refuse;
  // Only the accepted writes, without the time.
  Strings acceptedWrites() const {
    Strings out;
    for (const auto& w : writes)
      if (!w.ends_with(" refused")) out.push_back(w.substr(0, w.find(" @")));
    return out;
  }
  int attempts(const std::string& key) const {
    int n = 0;
    for (const auto& w : writes) n += w.starts_with(key + " ");
    return n;
  }

 private:
  int call(platform::SMCUserClient& inner, const platform::SMCRecordBytes& in,
           platform::SMCRecordBytes& out) override {
    const Record request{in};
    const bool write = request.command() == Record::writeBytes;
    if (write && refuse && refuse(keyOf(request), request.payload()[0])) {
      Record refusal = request;
      refusal.setResult(1);  // the SMC's refusal
      out = refusal.bytes;
      record(request, false);
      return 0;
    }
    int rc = inner.call(in, out);
    if (write) record(request, rc == 0 && Record{out}.result() == 0);
    return rc;
  }

  static std::string keyOf(const Record& in) { return fourCharString(in.key()); }

  void record(const Record& in, bool accepted) {
    std::string text = keyOf(in) + " ";
    if (in.valueSize() == 4) {
      text += shortestText(smcBytesToFloat(in.payload().first(4), 4));
    } else {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", in.payload()[0]);
      text += hex;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_);
    text += " @" + std::to_string(ms.count());
    if (!accepted) text += " refused";
    writes.push_back(text);
  }

  platform::Clock& clock_;
  platform::WallTime start_;
};

const std::vector<FanSpec> twoFans{{}, {}};

// A FanControl over a fake platform whose SMC writes are recorded, logging to a directory
// of the test.
struct Rig {
  explicit Rig(EmulatedMachine machine, bool allowWrites = true)
      : fake(EmulatedMachine{}),
        smc(std::move(machine), allowWrites),
        recorder(smc, fake.clock),
        log(logDir.path(), fake.clock) {
    fake.platform.smc = &recorder;
  }
  FanControl make() { return FanControl(fake.platform, log); }
  std::uint8_t byte(const std::string& key) { return smc.machine().find(key)->bytes.at(0); }
  float value(const std::string& key) { return smcBytesToFloat(smc.machine().find(key)->bytes, 4); }
  Strings logLines() { return eventLogEntries(logDir.path()); }

  FakePlatform fake;
  platform::EmulatedSMC smc;
  RecordingSMC recorder;
  TempDir logDir;
  QXLogger log;
};

std::optional<OrvaneError> thrownError(const std::function<void()>& f) {
  try {
    f();
  } catch (const OrvaneError& e) {
    return e;
  }
  return std::nullopt;
}

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const OrvaneError& e) {
    return e.what();
  }
  return {};
}

TEST(FanWritesTest, SetAllFansUnlocksEveryFanThenWritesTheTargets) {
  const struct {
    const char* name;
    bool ftst;
    const char* modeSuffix;
    Strings writes;
    platform::Duration slept;
  } cases[] = {
      {"with Ftst",
       true,
       "md",
       {"Ftst 01 @0", "F0md 01 @500", "F1md 01 @500", "F0Tg 2000.0 @500", "F1Tg 2000.0 @500"},
       500ms},
      {"without Ftst",
       false,
       "md",
       {"F0md 01 @0", "F1md 01 @0", "F0Tg 2000.0 @0", "F1Tg 2000.0 @0"},
       0ms},
      {"upper-case mode keys",
       false,
       "Md",
       {"F0Md 01 @0", "F1Md 01 @0", "F0Tg 2000.0 @0", "F1Tg 2000.0 @0"},
       0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(laptop(twoFans, c.ftst, c.modeSuffix));
    rig.make().setAllFans(2000.0f);
    EXPECT_EQ(rig.recorder.writes, c.writes);
    EXPECT_EQ(rig.fake.clock.sleptTotal(), c.slept);
    EXPECT_EQ(rig.logLines(),
              (Strings{"[FAN] Set fan 0 to 2000 RPM", "[FAN] Set fan 1 to 2000 RPM"}));
  }
}

TEST(FanWritesTest, SetSpeedUnlocksOnlyAFanThatIsNotManual) {
  const struct {
    std::uint8_t mode;
    Strings writes;
  } cases[] = {
      {1, {"F1Tg 3000.0 @0"}},
      {0, {"Ftst 01 @0", "F1md 01 @500", "F1Tg 3000.0 @500"}},
      {3, {"Ftst 01 @0", "F1md 01 @500", "F1Tg 3000.0 @500"}},  // "system"
      {2, {"Ftst 01 @0", "F1md 01 @500", "F1Tg 3000.0 @500"}},  // "unknown(2)"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    Rig rig(laptop({{}, {1200.0f, 7826.0f, c.mode}}, /*ftst=*/true));
    rig.make().setSpeed(1, 3000.0f);
    EXPECT_EQ(rig.recorder.writes, c.writes);
    EXPECT_EQ(rig.logLines(), Strings{"[FAN] Set fan 1 to 3000 RPM"});
  }
}

TEST(FanWritesTest, SpeedsAreTestedAgainstTheLimitsThatReadAboveZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::optional<int> fan;  // none: setAllFans
    float rpm;
    FanSpec fan0, fan1;
    std::string error;  // empty: accepted
  } cases[] = {
      {"at the minimum", 1, 1200.0f, {}, {}, ""},
      {"below the minimum", 1, 1199.9f, {}, {}, "RPM 1199 is out of range [1200\u20137826]"},
      {"at the maximum", 1, 7826.0f, {}, {}, ""},
      {"above the maximum", 1, 7826.5f, {}, {}, "RPM 7826 is out of range [1200\u20137826]"},
      {"fan's own limits", 1, 9000.0f, {}, {1200, 9999}, ""},
      {"all fans use fan 0's limits",
       {},
       9000.0f,
       {},
       {1200, 9999},
       "RPM 9000 is out of range [1200\u20137826]"},
      {"limits reading 0 are not enforced", {}, 50000.0f, {0, 0}, {0, 0}, ""},
      {"NaN", {}, nan, {}, {}, "RPM 0 is out of range [1200\u20137826]"},
      {"infinity without limits", 0, inf, {0, 0}, {}, "RPM 0 is out of range [0\u20130]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(laptop({c.fan0, c.fan1}, /*ftst=*/false));
    FanControl fans = rig.make();
    std::string error = thrown([&] {
      if (c.fan)
        fans.setSpeed(*c.fan, c.rpm);
      else
        fans.setAllFans(c.rpm);
    });
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(rig.recorder.writes.empty());
      EXPECT_TRUE(rig.logLines().empty());
    } else {
      EXPECT_EQ(rig.value("F" + std::to_string(c.fan.value_or(0)) + "Tg"), c.rpm);
    }
  }
}

TEST(FanWritesTest, LoggedSpeedsAreWholeNumbersTruncatedTowardZero) {
  Rig rig(laptop({{0, 0}}, /*ftst=*/false));
  FanControl fans = rig.make();
  fans.setSpeed(0, 2500.9f);
  fans.setAllFans(-0.5f);
  fans.setAllFans(1e30f);  // beyond 64 bits
  EXPECT_EQ(rig.logLines(), (Strings{"[FAN] Set fan 0 to 2500 RPM", "[FAN] Set fan 0 to 0 RPM",
                                     "[FAN] Set fan 0 to 0 RPM"}));
}

// A take that fails part way hands back what it took before the error reaches the caller:
// the modes it set back to automatic, "Ftst" back to 0 once no fan stays manual.
TEST(FanWritesTest, AModeKeyThatRefusesEveryWriteTimesOutAfterTenSecondsAndIsHandedBack) {
  const struct {
    const char* name;
    std::function<void(FanControl&)> call;
    std::string refusedKey;
    std::string error;
    Strings taken;     // accepted writes up to the failure
    Strings handBack;  // and the hand-back after it
  } cases[] = {
      // Fan 5 has no keys on this machine, so its mode key refuses every write.
      {"setSpeed on a fan the machine lacks",
       [](FanControl& f) { f.setSpeed(5, 2600.0f); },
       "F5md",
       "Fan unlock failed: Timed out setting fan 5 to manual mode. Run with sudo.",
       {"Ftst 01"},
       {"Ftst 00"}},
      {"setAllFans with fan 1's mode key refusing",
       [](FanControl& f) { f.setAllFans(2500.0f); },
       "F1md",
       "Fan unlock failed: Timed out setting fan 1 to manual mode. Run with sudo.",
       {"Ftst 01", "F0md 01"},
       {"F0md 00", "F0Tg 0.0", "Ftst 00"}},
      {"setMax with fan 1's mode key refusing",
       [](FanControl& f) { f.setMax(); },
       "F1md",
       "Fan unlock failed: Timed out setting fan 1 to manual mode. Run with sudo.",
       {"Ftst 01", "F0md 01"},
       {"F0md 00", "F0Tg 0.0", "Ftst 00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedMachine m = laptop(twoFans, /*ftst=*/true);
    m.find("F1md")->refuseWrite = true;
    Rig rig(std::move(m));
    FanControl fans = rig.make();
    const auto error = thrownError([&] { c.call(fans); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), c.error);
    EXPECT_EQ(error->takenFans(), OrvaneError::TakenFans::handedBack);
    EXPECT_EQ(rig.recorder.attempts(c.refusedKey), 100);
    EXPECT_EQ(rig.fake.clock.sleptTotal(), 500ms + 10s);
    Strings expected = c.taken;
    expected.insert(expected.end(), c.handBack.begin(), c.handBack.end());
    EXPECT_EQ(rig.recorder.acceptedWrites(), expected);
    EXPECT_EQ(rig.byte("Ftst"), 0);
    EXPECT_EQ(rig.byte("F0md"), 0);
    EXPECT_TRUE(rig.logLines().empty());
  }
}

// A fan that was under manual control before the call is not the call's to hand back, and
// keeps "Ftst" on.
TEST(FanWritesTest, AFailedTakeLeavesFansItDidNotTake) {
  EmulatedMachine m = laptop({{1200, 7826, 1}, {}}, /*ftst=*/true);
  m.find("F1md")->refuseWrite = true;
  m.find("Ftst")->bytes = {1};
  Rig rig(std::move(m));
  FanControl fans = rig.make();
  const auto error = thrownError([&] { fans.setMax(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->takenFans(), OrvaneError::TakenFans::none);
  EXPECT_EQ(rig.byte("F0md"), 1);
  EXPECT_EQ(rig.byte("Ftst"), 1);
}

// When the hand-back of a failed take fails too, the error says so, with the way out.
TEST(FanWritesTest, AFailedTakeWhoseHandBackFailsSaysSo) {
  EmulatedMachine m = laptop({{}, {}, {}}, /*ftst=*/true);
  m.find("F1Tg")->refuseWrite = true;
  Rig rig(std::move(m));
  FanControl fans = rig.make();
  // Fan 0's mode key takes the unlock, then refuses to be handed back.
  rig.recorder.refuse = [](const std::string& key, std::uint8_t byte) {
    return key == "F0md" && byte == 0;
  };
  const auto error = thrownError([&] { fans.setAllFans(2500.0f); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->takenFans(), OrvaneError::TakenFans::stillTaken);
  EXPECT_EQ(error->what(), "Failed to write SMC key: F1Tg. Run with sudo.\n" +
                               handBackFailure("Failed to write SMC key: F0md. Run with sudo."));
  EXPECT_EQ(rig.byte("F0md"), 1);
  EXPECT_EQ(rig.byte("Ftst"), 1);  // a fan stays manual: the switch stays on
}

TEST(FanWritesTest, WithoutRootTheSpeedWritesFailAtTheUnlockSwitch) {
  Rig rig(laptop(twoFans, /*ftst=*/true), /*allowWrites=*/false);
  FanControl fans = rig.make();
  const std::string expected = "Fan unlock failed: Failed to write Ftst=1. Run with sudo.";
  EXPECT_EQ(thrown([&] { fans.setAllFans(2500.0f); }), expected);
  EXPECT_EQ(thrown([&] { fans.setMax(); }), expected);
  EXPECT_EQ(thrown([&] { fans.setSpeed(0, 2500.0f); }), expected);
  EXPECT_EQ(rig.fake.clock.sleepCount(), 0);
  EXPECT_TRUE(rig.logLines().empty());
}

TEST(FanWritesTest, SetAllFansStopsAtTheFirstRefusedTargetAndHandsBack) {
  EmulatedMachine m = laptop({{}, {}, {}}, /*ftst=*/true);
  m.find("F1Tg")->refuseWrite = true;
  Rig rig(std::move(m));
  EXPECT_EQ(thrown([&] { rig.make().setAllFans(2500.0f); }),
            "Failed to write SMC key: F1Tg. Run with sudo.");
  EXPECT_EQ(rig.recorder.acceptedWrites(),
            (Strings{"Ftst 01", "F0md 01", "F1md 01", "F2md 01", "F0Tg 2500.0", "F0md 00",
                     "F0Tg 0.0", "F1md 00", "F2md 00", "F2Tg 0.0", "Ftst 00"}));
  EXPECT_EQ(rig.recorder.attempts("F2Tg"), 1);  // only the hand-back's
  EXPECT_EQ(rig.value("F0Tg"), 0.0f);
  EXPECT_EQ(rig.byte("F2md"), 0);
  // The record says what happened: fan 0 was set, then the fans went back.
  EXPECT_EQ(rig.logLines(),
            (Strings{"[FAN] Set fan 0 to 2500 RPM", "[FAN] Reset to Apple defaults"}));
}

TEST(FanWritesTest, SetMaxWritesEachFansMaximumOrTheFallback) {
  Rig rig(laptop({{1200, 6000}, {1200, 0}}, /*ftst=*/false));
  rig.make().setMax();
  EXPECT_EQ(rig.recorder.acceptedWrites(),
            (Strings{"F0md 01", "F1md 01", "F0Tg 6000.0", "F1Tg 7826.0"}));
  EXPECT_EQ(rig.logLines(),
            (Strings{"[FAN] Set fan 0 to max (6000 RPM)", "[FAN] Set fan 1 to max (7826 RPM)"}));
}

TEST(FanWritesTest, SetMaxStopsAtTheFirstRefusedTargetAndHandsBack) {
  EmulatedMachine m = laptop(twoFans, /*ftst=*/false);
  m.find("F0Tg")->refuseWrite = true;
  Rig rig(std::move(m));
  EXPECT_EQ(thrown([&] { rig.make().setMax(); }), "Failed to write SMC key: F0Tg. Run with sudo.");
  EXPECT_EQ(rig.recorder.attempts("F1Tg"), 1);  // only the hand-back's
  EXPECT_EQ(rig.byte("F0md"), 0);
  EXPECT_EQ(rig.byte("F1md"), 0);
  EXPECT_TRUE(rig.logLines().empty());
}

TEST(FanWritesTest, ResetAutoHandsEveryFanBackThenTheUnlockSwitch) {
  Rig rig(laptop({{1200, 7826, 1}, {1200, 7826, 1}}, /*ftst=*/true));
  rig.make().resetAuto();
  EXPECT_EQ(rig.recorder.writes,
            (Strings{"F0md 00 @0", "F0Tg 0.0 @0", "F1md 00 @0", "F1Tg 0.0 @0", "Ftst 00 @0"}));
  EXPECT_EQ(rig.logLines(), Strings{"[FAN] Reset to Apple defaults"});
}

// Without root every write is refused, yet resetAuto returns; the reset is logged only when
// the fans read back as the system's already.
TEST(FanWritesTest, ResetAutoWithoutRootReturnsAndLogsOnlyAResetThatHolds) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    Strings log;
  } cases[] = {
      {"fans manual: nothing was reset", 1, {}},
      {"fans automatic already", 0, {"[FAN] Reset to Apple defaults"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(laptop({{1200, 7826, c.mode}, {1200, 7826, c.mode}}, /*ftst=*/true),
            /*allowWrites=*/false);
    rig.make().resetAuto();
    EXPECT_EQ(rig.recorder.writes.size(), 5u);
    EXPECT_TRUE(rig.recorder.acceptedWrites().empty());
    EXPECT_EQ(rig.byte("F0md"), c.mode);
    EXPECT_EQ(rig.logLines(), c.log);
  }
}

// Every hand-back of every fan, after a take, against a mode key that took the fans and
// then refuses to give them back: none of them logs a reset while fan 0 reads manual. The
// checked ones name the key; resetAuto, whose callers go on past refused writes, returns.
TEST(FanWritesTest, NoHandBackLogsAResetWhileAFanStaysManual) {
  struct Case {
    const char* name;
    std::function<void(FanControl&)> handBack;
    std::string error;
  } cases[] = {
      {"resetAuto", [](FanControl& f) { f.resetAuto(); }, ""},
      {"handBack", [](FanControl& f) { f.handBack(); },
       "Failed to write SMC key: F0md. Run with sudo."},
      {"closeAndHandBack", [](FanControl& f) { f.closeAndHandBack(); },
       "Failed to write SMC key: F0md. Run with sudo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(laptop(twoFans, /*ftst=*/true));
    FanControl fans = rig.make();
    fans.setMax();
    ASSERT_EQ(rig.byte("F0md"), 1) << "taken";
    ASSERT_EQ(rig.byte("F1md"), 1) << "taken";
    rig.recorder.refuse = [](const std::string& key, std::uint8_t byte) {
      return key == "F0md" && byte == 0;
    };
    EXPECT_EQ(thrown([&] { c.handBack(fans); }), c.error);
    EXPECT_EQ(rig.byte("F0md"), 1);
    EXPECT_EQ(rig.byte("F1md"), 0);
    EXPECT_EQ(rig.logLines(),
              (Strings{"[FAN] Set fan 0 to max (7826 RPM)", "[FAN] Set fan 1 to max (7826 RPM)"}));
  }
}

TEST(FanWritesTest, AnUnreadableFanCountFailsBeforeAnyWrite) {
  EmulatedMachine m = laptop(twoFans, /*ftst=*/true);
  m.find("FNum")->failRead = true;
  Rig rig(std::move(m));
  FanControl fans = rig.make();
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { fans.resetAuto(); }, [&] { fans.setMax(); }, [&] { fans.setAllFans(2500); }})
    EXPECT_EQ(thrown(call), "Failed to read SMC key: FNum");
  EXPECT_TRUE(rig.recorder.writes.empty());
  EXPECT_TRUE(rig.logLines().empty());
}

}  // namespace
}  // namespace orvane
