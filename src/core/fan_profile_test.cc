/*
 * Tests the curve evaluation, equality and built-in presets of FanProfile. A table of curves, made
 * of the presets plus variants of balanced built by balancedWith, runs through targetPercent.
 * Results are compared with exact float equality, so each expected value is the exact 32-bit
 * result. Other tests pin down field-wise equality, the contents and identity of builtIn, the
 * preset settings that the table does not reach, and exact-match parsing of shape names.
 */
#include "core/fan_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// A captureless lambda converts to this function pointer; the copy of balanced's curve means each
// variant differs only in the fields the lambda sets.
FanProfile::Curve balancedWith(void (*change)(FanProfile::Curve&)) {
  FanProfile::Curve c = FanProfile::balanced().curve;
  change(c);
  return c;
}

struct CurveCase {
  std::string label;
  FanProfile::Curve curve;
  float temp;
  bool running;
  std::optional<float> expected;
};

TEST(FanProfileCurve, TargetPercentTable) {
  const auto& balanced = FanProfile::balanced().curve;
  const auto& performance = FanProfile::performance().curve;
  const auto& max = FanProfile::max().curve;
  const auto& smart = FanProfile::smart().curve;
  const auto& silent = FanProfile::silent().curve;
  // alwaysOn is tested before anything else, so these rows give 0.6 whatever the temperature or
  // handsOff.
  const auto bothFlags = balancedWith([](FanProfile::Curve& c) { c.alwaysOn = c.handsOff = true; });
  const auto instant = balancedWith([](FanProfile::Curve& c) { c.instantEngage = true; });
  // A ceiling at or below the start takes the ceiling branch before any division, so from 55 °C on
  // these give 0.6 instead of dividing by zero or a negative span.
  const auto flat = balancedWith([](FanProfile::Curve& c) { c.ceilingTemp = c.startTemp; });
  const auto below = balancedWith([](FanProfile::Curve& c) { c.ceilingTemp = 40; });
  const auto easeOut = balancedWith([](FanProfile::Curve& c) {
    c.curveShape = CurveShape::easeOut;
    // sqrt(0.25) = 0.5, times 0.6 gives 0.3.
    c.ceilingTemp = 75;  // t = 0.25 at 60 °C
  });
  const std::optional<float> none;

  // The smart rows trace the S-curve over a span of 32: at 61, t = 0.25 and 0.0625 × 2.5 =
  // 0.15625; at 77, t = 0.75 and 0.5625 × 1.5 = 0.84375. For performance at 60, t = 0.5 on a
  // linear curve, times 0.85 gives 0.425.
  const std::vector<CurveCase> cases = {
      {"balanced at stop, running", balanced, 50, true, none},
      {"balanced at stop, stopped", balanced, 50, false, none},
      {"balanced in the band, running", balanced, 52, true, 0.001f},
      {"balanced in the band, stopped", balanced, 52, false, none},
      {"balanced at start", balanced, 55, false, 0.0f},
      // t = 5 / 15 rounded to 32 bits, squared, then times 0.6: two ulp above 0.6 / 9.
      {"balanced at 60", balanced, 60, true, 0x1.111114p-4f},
      {"balanced at 62.5", balanced, 62.5f, true, 0.15f},
      {"balanced at ceiling", balanced, 70, true, 0.6f},
      {"balanced above ceiling", balanced, 99, false, 0.6f},
      {"performance at 60", performance, 60, true, 0.425f},
      {"performance at 65", performance, 65, true, 0.85f},
      {"max in the band, running", max, 60, true, 0.001f},
      {"max in the band, stopped", max, 60, false, none},
      {"max at 65", max, 65, false, 1.0f},
      {"max at 90", max, 90, false, 1.0f},
      {"smart at 53", smart, 53, true, 0.0f},
      {"smart at 61", smart, 61, true, 0.15625f},
      {"smart at 69", smart, 69, true, 0.5f},
      {"smart at 77", smart, 77, true, 0.84375f},
      {"smart at 85", smart, 85, true, 1.0f},
      {"smart at 100", smart, 100, true, 1.0f},
      {"silent cold", silent, 30, true, none},
      {"silent hot", silent, 105, true, none},
      {"silent hot, stopped", silent, 105, false, none},
      {"NaN temperature", balanced, notANumber, true, none},
      {"NaN temperature, always on", bothFlags, notANumber, false, 0.6f},
      {"always on and hands off, cold", bothFlags, 20, false, 0.6f},
      {"always on and hands off, hot", bothFlags, 90, true, 0.6f},
      {"instant engage at start", instant, 55, false, 0.6f},
      {"instant engage in the band", instant, 53, true, 0.001f},
      {"ceiling equal to start, at start", flat, 55, false, 0.6f},
      {"ceiling equal to start, above", flat, 56, false, 0.6f},
      {"ceiling below start", below, 55, false, 0.6f},
      {"easeOut at t = 0.25", easeOut, 60, true, 0.3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = c.curve.targetPercent(c.temp, c.running);
    // ASSERT ends the whole test at the first mismatch in presence, so the value is never read
    // from an empty optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// At exactly startTemp the result is a real target of 0, distinct from none, which would hand the
// fans back to the system.
TEST(FanProfileCurve, RisingCurveAtStartIsZeroNotNone) {
  auto got = FanProfile::balanced().curve.targetPercent(55, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0.0f);
  // The marker is exactly the 32-bit 0.001 the monitor compares against.
  EXPECT_EQ(FanProfile::balanced().curve.targetPercent(52, true), 0.001f);
}

// The defaulted == compares floats with ==, so 0 and −0 compare equal, and a NaN field makes a
// curve unequal even to itself.
TEST(FanProfileCurve, EqualityIsFieldwiseWithIeeeNumbers) {
  FanProfile::Curve a = FanProfile::balanced().curve;
  FanProfile::Curve b = a;
  EXPECT_EQ(a, b);
  b.rampDownPerSec = 0.03f;
  EXPECT_NE(a, b);
  b = a;
  b.instantEngage = true;
  EXPECT_NE(a, b);

  a.maxRPMPercent = 0.0f;
  b = a;
  b.maxRPMPercent = -0.0f;
  EXPECT_EQ(a, b);

  a.stopTemp = notANumber;
  EXPECT_NE(a, a);
}

TEST(FanProfile, EqualityComparesIdNameAndCurve) {
  FanProfile p = FanProfile::balanced();
  EXPECT_EQ(p, FanProfile::balanced());
  FanProfile renamed = p;
  renamed.name = "Balanced (mine)";
  EXPECT_NE(p, renamed);
}

// The address check shows that builtIn returns the same vector on every call, not a fresh copy.
TEST(FanProfile, BuiltInListsFourProfilesWithoutSmart) {
  std::vector<std::string> ids;
  for (const auto& p : FanProfile::builtIn()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"silent", "balanced", "performance", "max"}));
  EXPECT_EQ(FanProfile::builtIn()[1], FanProfile::balanced());
  EXPECT_EQ(&FanProfile::builtIn(), &FanProfile::builtIn());
  EXPECT_EQ(FanProfile::smart().id, "smart");
}

// The settings that the curve table above does not exercise.
TEST(FanProfile, BuiltInNamesRampsAndTriggers) {
  // Holds references to the presets; they are function-local statics, so the references outlive
  // the table.
  struct Row {
    const FanProfile& profile;
    std::string name;
    float rampUp, rampDown, trigger;
  };
  const std::vector<Row> rows = {
      {FanProfile::silent(), "Silent (Apple Default)", 0.05f, 0.025f, 8},
      {FanProfile::balanced(), "Balanced", 0.05f, 0.025f, 8},
      {FanProfile::performance(), "Performance", 0.1f, 0.04f, 4},
      {FanProfile::max(), "Max", 1.0f, 0.025f, 5},
      {FanProfile::smart(), "Smart", 0.05f, 0.025f, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.profile.name, r.name);
    EXPECT_EQ(r.profile.curve.rampUpPerSec, r.rampUp);
    EXPECT_EQ(r.profile.curve.rampDownPerSec, r.rampDown);
    EXPECT_EQ(r.profile.curve.sustainedTriggerSec, r.trigger);
  }
  EXPECT_TRUE(FanProfile::max().curve.instantEngage);
  EXPECT_TRUE(FanProfile::silent().curve.handsOff);
}

// Every shape makes the round trip, and wrong case, other spellings and the empty string are
// rejected.
TEST(CurveShape, RawValuesMatchExactly) {
  for (CurveShape s :
       {CurveShape::linear, CurveShape::easeIn, CurveShape::easeOut, CurveShape::sCurve}) {
    EXPECT_EQ(curveShapeFromRawValue(rawValue(s)), s);
  }
  EXPECT_EQ(rawValue(CurveShape::sCurve), "sCurve");
  EXPECT_EQ(curveShapeFromRawValue("Linear"), std::nullopt);
  EXPECT_EQ(curveShapeFromRawValue("ease-in"), std::nullopt);
  EXPECT_EQ(curveShapeFromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace orvane
