#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Shortest decimal text that reads back as the same value, in positional notation (never an
// exponent) and always with a fractional part: 105.0, 0.1, 1.0, 100000.0, 0.0001.
// Non-finite values give "nan", "inf" or "-inf".
std::string shortestText(float value);
std::string shortestText(double value);

// printf-style formats of the system, applied to the value widened to double.
std::string format0(double value);        // "%.0f"
std::string format1(double value);        // "%.1f"
std::string format2(double value);        // "%.2f"
std::string format3(double value);        // "%.3f"
std::string formatSigned1(double value);  // "%+.1f"

// The value truncated toward zero; 0 when it is not finite or does not fit 64 bits.
std::int64_t truncateToInt(double value);
// `truncateToInt` as decimal text: what the system writes for a value shown as a whole number.
std::string truncatedText(double value);

// "2025-01-31T12:00:00Z": ISO 8601 in UTC to the second.
std::string isoTimestamp(std::chrono::system_clock::time_point t);
// The same with every ":" replaced by "-", for file and directory names.
std::string isoTimestampForFileName(std::chrono::system_clock::time_point t);
// Reads the form `isoTimestamp` writes back (any year 0000-9999, which whole seconds hold
// without overflow); none for any other text.
std::optional<std::chrono::sys_seconds> parseIsoTimestamp(std::string_view text);

// The standard text-to-double conversion (C locale strtod): the whole text must be one
// number (sign, digits, fraction, exponent, hexadecimal forms, "inf", "nan"), nothing before
// or after it, blanks included; none otherwise.
std::optional<double> readDouble(std::string_view text);

}  // namespace orvane
