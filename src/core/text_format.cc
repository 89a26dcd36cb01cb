#include "core/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace orvane {
namespace {

template <typename T>
std::string shortest(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  } else if (auto e = text.find('e'); e != std::string::npos &&
                                      text.find('.') == std::string::npos) {
    text.insert(e, ".0");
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
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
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
