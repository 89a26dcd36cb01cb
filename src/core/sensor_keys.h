#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace orvane {

// The temperature keys a snapshot reads, in reading order: 47 "flt " keys, then 3 "ioft".
extern const std::array<std::string_view, 47> fltTemperatureKeys;
extern const std::array<std::string_view, 3> ioftTemperatureKeys;

// Sensor groups by the first two characters of the key.
inline constexpr std::array<std::string_view, 2> cpuKeyPrefixes{"TC", "Tp"};
inline constexpr std::array<std::string_view, 2> gpuKeyPrefixes{"TG", "Tg"};
inline constexpr std::string_view ambientKeyPrefix = "TA";

// The highest reading among keys that begin with one of `prefixes`; 0 when there is none.
template <typename Map, std::size_t N>
float peakTemperature(const Map& temperatures,
                      const std::array<std::string_view, N>& prefixes) {
  float peak = 0.0f;
  bool any = false;
  for (const auto& [key, value] : temperatures) {
    for (auto p : prefixes) {
      if (key.starts_with(p)) {
        if (!any || value > peak) peak = value;
        any = true;
        break;
      }
    }
  }
  return any ? peak : 0.0f;
}

}  // namespace orvane
