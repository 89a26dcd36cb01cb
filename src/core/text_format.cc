/*
 * Turns numbers and times into text and back: shortest round-trip decimals laid out without an
 * exponent, fixed-precision printf formats, truncation to 64-bit integers, UTC ISO 8601 stamps,
 * and strict parsers for stamps and doubles. The shortest form takes std::to_chars's scientific
 * output and moves its decimal point. The fixed formats share one snprintf helper that retries on
 * the heap when its stack buffer is too small. Stamps are floored to whole seconds, and the parser
 * takes only the exact layout the formatter writes.
 */
#include "core/text_format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace orvane {
namespace {

// The shortest digits that read back as `value` (from the scientific form), laid out in
// positional notation: 1e5 gives 100000.0, 1e-4 gives 0.0001.
template <typename T>
std::string shortest(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back exactly, e.g.
  // 2500.0f gives "2.5e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view scientific(buf, std::size_t(end - buf));
  std::string text;
  if (scientific.front() == '-') {
    text = "-";
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped before the exponent is read.
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  // The decimal point stands after `point` digits of `digits`.
  const long point = long(exponent) + 1;
  const long count = long(digits.size());
  // 1e-4 is "1e-04": digits "1", exponent -4, point -3, giving "0." + "000" + "1" = "0.0001".
  if (point <= 0) {
    text += "0." + std::string(std::size_t(-point), '0') + digits;
  } else if (point >= count) {
    text += digits + std::string(std::size_t(point - count), '0') + ".0";
  } else {
    // 12345.678 is "1.2345678e+04": point 5 falls inside the digits, giving "12345" + "." + "678".
    text += digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
  }
  return text;
}

std::string printfText(const char* fmt, double value) {
  char buf[512];
  // snprintf returns the full length it needed even when it truncated, so n ≥ 512 means a second
  // pass is required.
  int n = std::snprintf(buf, sizeof buf, fmt, value);
  if (n < 0) return {};
  if (std::size_t(n) < sizeof buf) return std::string(buf, std::size_t(n));
  // One extra byte holds the terminator snprintf writes; the resize then drops it.
  std::string big(std::size_t(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, value);
  big.resize(std::size_t(n));
  return big;
}

}  // namespace

std::string shortestText(float value) { return shortest(value); }
std::string shortestText(double value) { return shortest(value); }

std::string format0(double value) { return printfText("%.0f", value); }
std::string format1(double value) { return printfText("%.1f", value); }
std::string format2(double value) { return printfText("%.2f", value); }
std::string format3(double value) { return printfText("%.3f", value); }
std::string formatSigned1(double value) { return printfText("%+.1f", value); }

std::int64_t truncateToInt(double value) {
  if (!std::isfinite(value)) return 0;
  double t = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(t);
}

std::string truncatedText(double value) { return std::to_string(truncateToInt(value)); }

std::string isoTimestamp(std::chrono::system_clock::time_point t) {
  // Flooring first keeps 12:00:00.999 at 12:00:00 instead of rounding it up.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string isoTimestampForFileName(std::chrono::system_clock::time_point t) {
  std::string s = isoTimestamp(t);
  for (auto& c : s)
    if (c == ':') c = '-';
  return s;
}

std::optional<std::chrono::sys_seconds> parseIsoTimestamp(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ssZ
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:ddZ";
  // Every position must match: a 'd' in the pattern takes any digit, every other character must
  // equal the text's.
  if (text.size() != pattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  namespace chrono = std::chrono;
  const chrono::year_month_day date{chrono::year(number(0, 4)),
                                    chrono::month(unsigned(number(5, 2))),
                                    chrono::day(unsigned(number(8, 2)))};
  const int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  // year_month_day::ok rejects days the month lacks (February 30) but accepts February 29 in leap
  // years.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return chrono::sys_days(date) + chrono::hours(h) + chrono::minutes(m) + chrono::seconds(s);
}

std::optional<double> readDouble(std::string_view text) {
  // strtod would skip leading whitespace itself, so a leading blank is refused here; trailing text
  // is caught by the end pointer.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  // The view need not be NUL-terminated, and strtod reads up to a terminator.
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace orvane
