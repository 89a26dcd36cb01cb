#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Packs a four-byte key or type name, first character in the most significant byte.
// Names of other lengths are packed from their first four bytes (zero-padded); callers
// refuse such names before packing.
std::uint32_t fourCharCode(std::string_view name);
// Unpacks a code, most significant byte first; "????" when any byte is above 0x7F.
std::string fourCharString(std::uint32_t code);

// The fan key templates. "%d" stands for the fan index in decimal.
namespace SMCFanKey {
inline constexpr std::string_view count = "FNum";
inline constexpr std::string_view forceTest = "Ftst";
inline constexpr std::string_view actual = "F%dAc";
inline constexpr std::string_view target = "F%dTg";
inline constexpr std::string_view minimum = "F%dMn";
inline constexpr std::string_view maximum = "F%dMx";
inline constexpr std::string_view modeLower = "F%dmd";
inline constexpr std::string_view modeUpper = "F%dMd";
inline constexpr std::string_view status = "F%dSt";

// The template with "%d" replaced by `fan` ("F%dTg", 0 gives "F0Tg"). Indexes outside 0-9
// give names longer than four bytes, which every connection operation refuses.
std::string key(std::string_view keyTemplate, int fan);
}  // namespace SMCFanKey

// 4 bytes, the IEEE-754 single in little-endian order (2500.0 gives 00 40 1C 45).
std::vector<std::uint8_t> floatToSMCBytes(float value);
// The little-endian single in bytes 0-3 when size is exactly 4 and 4 bytes are given; else 0.
float smcBytesToFloat(std::span<const std::uint8_t> bytes, std::uint32_t size);
// Unsigned 16.16 fixed point from the first four bytes, little-endian; 0 with fewer bytes.
float ioftBytesToFloat(std::span<const std::uint8_t> bytes);

}  // namespace orvane
