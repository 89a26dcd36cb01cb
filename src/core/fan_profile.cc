/*
 * Implements the curve evaluation and the preset profiles. Each rawValue turns an enum into its
 * JSON string, and the parsers invert it by exact match. targetPercent maps a temperature to a fan
 * fraction or to no target through a fixed order of checks. Each preset is a function-local static
 * built by makeCurve, and builtIn copies four of them into a list.
 */
#include "core/fan_profile.h"

#include <cmath>

namespace orvane {

// Every enumerator returns inside the switch; the trailing return only covers a value outside the
// enumeration.
std::string_view rawValue(CurveShape shape) {
  switch (shape) {
    case CurveShape::linear:
      return "linear";
    case CurveShape::easeIn:
      return "easeIn";
    case CurveShape::easeOut:
      return "easeOut";
    case CurveShape::sCurve:
      return "sCurve";
  }
  return "linear";
}

// Matches by comparing with rawValue of each shape, so parsing and printing cannot drift apart;
// "Linear" and "" both give none.
std::optional<CurveShape> curveShapeFromRawValue(std::string_view text) {
  for (CurveShape s :
       {CurveShape::linear, CurveShape::easeIn, CurveShape::easeOut, CurveShape::sCurve}) {
    if (rawValue(s) == text) return s;
  }
  return std::nullopt;
}

// Every mode other than manual prints as "auto".
std::string_view rawValue(FanProfile::FanBehavior::Mode mode) {
  return mode == FanProfile::FanBehavior::Mode::manual ? "manual" : "auto";
}

std::optional<FanProfile::FanBehavior::Mode> fanBehaviorModeFromRawValue(std::string_view text) {
  using Mode = FanProfile::FanBehavior::Mode;
  if (text == "auto") return Mode::automatic;
  if (text == "manual") return Mode::manual;
  return std::nullopt;
}

std::optional<float> FanProfile::Curve::targetPercent(float temperature,
                                                      bool fansCurrentlyRunning) const {
  const float temp = temperature;
  // alwaysOn is tested first, so it beats handsOff and even a NaN temperature.
  if (alwaysOn) return maxRPMPercent;
  if (handsOff) return std::nullopt;
  if (temp <= stopTemp) return std::nullopt;
  // With balanced's stop at 50 and start at 55, a reading of 52 gives the marker while the fans
  // run and none while they are stopped.
  if (stopTemp < temp && temp < startTemp) {
    if (fansCurrentlyRunning) return minimumMarker;
    return std::nullopt;
  }
  // Written as a negation so that a temperature that is not a number stops here.
  if (!(temp >= startTemp)) return std::nullopt;
  // Before the division, so a ceiling at or below the start never divides.
  if (temp >= ceilingTemp || instantEngage) return maxRPMPercent;

  // t spans 0..1 across the curve. For balanced at 62.5, t = 7.5 / 15 = 0.5; easeIn squares it to
  // 0.25, and times 0.6 that gives 0.15.
  const float t = (temp - startTemp) / (ceilingTemp - startTemp);
  float shaped = t;
  switch (curveShape) {
    case CurveShape::linear:
      shaped = t;
      break;
    case CurveShape::easeIn:
      shaped = t * t;
      break;
    case CurveShape::easeOut:
      shaped = std::sqrt(t);
      break;
    // 3t² − 2t³ written as t²(3 − 2t); smart at 69 has t = 16 / 32 = 0.5, giving 0.25 × 2 = 0.5.
    case CurveShape::sCurve: {
      const float square = t * t;
      const float rest = 3.0f - (t + t);
      shaped = square * rest;
      break;
    }
  }
  return shaped * maxRPMPercent;
}

namespace {

// Aggregate initialisation by position, so the argument order must follow Curve's field order;
// alwaysOn is false for every preset.
FanProfile::Curve makeCurve(float stop, float start, float ceiling, float maxPercent, bool handsOff,
                            CurveShape shape, float rampUp, float rampDown, float trigger,
                            bool instant) {
  return {stop,  start,  ceiling,  maxPercent, handsOff, /*alwaysOn=*/false,
          shape, rampUp, rampDown, trigger,    instant};
}

}  // namespace

// handsOff with a 0 maximum, so targetPercent never gives this profile a target.
const FanProfile& FanProfile::silent() {
  static const FanProfile p{
      "silent", "Silent (Apple Default)",
      makeCurve(50, 55, 55, 0.0f, true, CurveShape::linear, 0.05f, 0.025f, 8, false)};
  return p;
}

const FanProfile& FanProfile::balanced() {
  static const FanProfile p{
      "balanced", "Balanced",
      makeCurve(50, 55, 70, 0.6f, false, CurveShape::easeIn, 0.05f, 0.025f, 8, false)};
  return p;
}

const FanProfile& FanProfile::performance() {
  static const FanProfile p{
      "performance", "Performance",
      makeCurve(50, 55, 65, 0.85f, false, CurveShape::linear, 0.1f, 0.04f, 4, false)};
  return p;
}

// Start equals ceiling and instantEngage is set, so the target jumps from none, or the marker,
// straight to 1.0 at 65 °C.
const FanProfile& FanProfile::max() {
  static const FanProfile p{
      "max", "Max", makeCurve(50, 65, 65, 1.0f, false, CurveShape::linear, 1.0f, 0.025f, 5, true)};
  return p;
}

const FanProfile& FanProfile::smart() {
  static const FanProfile p{
      "smart", "Smart",
      makeCurve(50, 53, 85, 1.0f, false, CurveShape::sCurve, 0.05f, 0.025f, 6, false)};
  return p;
}

// Copies the four presets in display order; smart is left out.
const std::vector<FanProfile>& FanProfile::builtIn() {
  // A function-local static: built once, safely, on first use from any thread.
  static const std::vector<FanProfile> list{silent(), balanced(), performance(), max()};
  return list;
}

}  // namespace orvane
