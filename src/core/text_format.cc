#include "core/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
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
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  // The decimal point stands after `point` digits of `digits`.
  const long point = long(exponent) + 1;
  const long count = long(digits.size());
  if (point <= 0) {
    text += "0." + std::string(std::size_t(-point), '0') + digits;
  } else if (point >= count) {
    text += digits + std::string(std::size_t(point - count), '0') + ".0";
  } else {
    text += digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
  }
  return text;
}

std::string printfText(const char* fmt, double value) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, value);
  if (n < 0) return {};
  if (std::size_t(n) < sizeof buf) return std::string(buf, std::size_t(n));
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

std::string isoTimestamp(std::chrono::system_clock::time_point t) {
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

}  // namespace orvane
