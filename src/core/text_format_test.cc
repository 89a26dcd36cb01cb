/*
 * Checks the text conversions against fixed expected strings and, for the shortest form, by
 * reading the text back with strtof/strtod and comparing it with the original value. Cases cover
 * negative zero, float versus double precision, the largest and smallest finite magnitudes, printf
 * rounding, truncation limits, stamp round trips and malformed inputs.
 */
#include "core/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvane {
namespace {

TEST(TextFormat, ShortestTextAlwaysHasAFraction) {
  EXPECT_EQ(shortestText(105.0f), "105.0");
  EXPECT_EQ(shortestText(0.1f), "0.1");
  EXPECT_EQ(shortestText(1.0), "1.0");
  EXPECT_EQ(shortestText(0.1), "0.1");
  EXPECT_EQ(shortestText(45.3f), "45.3");  // not 45.29999923706055
  EXPECT_EQ(shortestText(-2.5f), "-2.5");
}

TEST(TextFormat, ShortestTextNeverUsesAnExponent) {
  struct Case {
    double value;
    bool asFloat;
    const char* text;
  } cases[] = {
      {1e5, false, "100000.0"},
      {0.0001, false, "0.0001"},
      {-0.0001, false, "-0.0001"},
      {1e22, false, "10000000000000000000000.0"},
      {1.5e-7, false, "0.00000015"},
      {12345.678, false, "12345.678"},
      {0.0, false, "0.0"},
      {-0.0, false, "-0.0"},
      {3e-5, true, "0.00003"},
      // The shortest digits, then zeros: not the float's exact value 123456792.
      {123456789.0, true, "123456790.0"},
      {1e30, true, "1000000000000000000000000000000.0"},
      {-2500.0, true, "-2500.0"},
  };
  for (const auto& c : cases) {
    std::string text = c.asFloat ? shortestText(float(c.value)) : shortestText(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    if (c.asFloat) {
      // Float cases compare against float(c.value), so the read-back is checked at float
      // precision, not double.
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), float(c.value)) << text;
    } else {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
    }
  }
  // The extremes keep every digit they need and read back exactly.
  for (double d : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    std::string text = shortestText(d);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
  for (float f : {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()}) {
    std::string text = shortestText(f);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
  }
}

TEST(TextFormat, PrintfFormatsAndTruncation) {
  EXPECT_EQ(format0(2499.6), "2500");
  // 45.25 is exactly representable, so this pins how the system's printf rounds an exact half.
  EXPECT_EQ(format1(double(45.25f)), "45.2");
  // The double nearest 0.005 lies just above it, so it rounds up.
  EXPECT_EQ(format2(0.005), "0.01");
  EXPECT_EQ(format3(1.0 / 3), "0.333");
  EXPECT_EQ(formatSigned1(2.04), "+2.0");
  EXPECT_EQ(formatSigned1(-0.96), "-1.0");
  EXPECT_EQ(truncateToInt(1234.9), 1234);
  EXPECT_EQ(truncateToInt(-1234.9), -1234);
  EXPECT_EQ(truncateToInt(std::nan("")), 0);
  EXPECT_EQ(truncateToInt(std::numeric_limits<double>::infinity()), 0);
  // 1e19 exceeds 2^63, so it does not fit and gives 0.
  EXPECT_EQ(truncateToInt(1e19), 0);
  // -2^63 itself passes the range check, so it converts to the int64 minimum.
  EXPECT_EQ(truncateToInt(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
}

TEST(TextFormat, IsoTimestamps) {
  // The added 999 ms must be dropped by the floor, not rounded into the next second.
  auto t = std::chrono::system_clock::from_time_t(1738324800) + std::chrono::milliseconds(999);
  EXPECT_EQ(isoTimestamp(t), "2025-01-31T12:00:00Z");
  EXPECT_EQ(isoTimestampForFileName(t), "2025-01-31T12-00-00Z");

  using std::chrono::sys_seconds, std::chrono::seconds;
  EXPECT_EQ(parseIsoTimestamp("2025-01-31T12:00:00Z"), sys_seconds(seconds(1738324800)));
  EXPECT_EQ(parseIsoTimestamp("2024-02-29T23:59:59Z"), sys_seconds(seconds(1709251199)));
  // A year this far off still fits whole seconds.
  EXPECT_EQ(parseIsoTimestamp("2999-01-01T00:00:00Z"), sys_seconds(seconds(32472144000)));
  // Each bad text breaks one rule: empty, no Z, blank instead of T, a day the month lacks, hour
  // 24, minute 60, a leading blank, a one-digit month, an offset instead of Z.
  for (const char* bad : {"", "2025-01-31T12:00:00", "2025-01-31 12:00:00Z", "2025-02-30T12:00:00Z",
                          "2025-01-31T24:00:00Z", "2025-01-31T12:60:00Z", " 2025-01-31T12:00:00Z",
                          "2025-1-31T12:00:00Z", "2025-01-31T12:00:00+01:00"})
    EXPECT_EQ(parseIsoTimestamp(bad), std::nullopt) << bad;
}

TEST(TextFormat, ReadDoubleTakesOnlyAWholeNumber) {
  const std::pair<const char*, double> good[] = {{"90", 90},   {"-5", -5},   {"+1.5", 1.5},
                                                 {"1e2", 100}, {"0x10", 16}, {".5", 0.5}};
  // "0x10" is strtod's hexadecimal form and ".5" needs no leading digit.
  for (const auto& [text, value] : good) EXPECT_EQ(readDouble(text), value) << text;
  EXPECT_TRUE(std::isinf(*readDouble("inf")));
  EXPECT_TRUE(std::isnan(*readDouble("nan")));
  // Blanks on either side, a unit suffix, a comma as decimal mark and a doubled sign all leave
  // text unread or unparsed.
  for (const char* bad : {"", " 1", "1 ", "1h", "abc", "1,5", "--1"})
    EXPECT_EQ(readDouble(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace orvane
