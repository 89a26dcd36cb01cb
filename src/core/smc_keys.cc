/*
 * Converts between four-character key names and big-endian 32-bit codes, and fills a fan index
 * into a key template. It also packs and unpacks float values as four little-endian bytes, and
 * decodes a 16.16 fixed-point value from four little-endian bytes.
 */
#include "core/smc_keys.h"

#include <cstring>

namespace orvane {

std::uint32_t fourCharCode(std::string_view name) {
  if (name.size() == 4) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
  }
  // Shorter names are padded with zero bytes at the low end, and longer ones are cut to four.
  // Example: "AB" gives 0x41420000.
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i)
    code = code << 8 | std::uint8_t(i < name.size() ? name[i] : 0);
  return code;
}

std::string fourCharString(std::uint32_t code) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) {
    auto byte = std::uint8_t(code >> (24 - 8 * i));
    if (byte > 0x7F) return "????";
    s[std::size_t(i)] = char(byte);
  }
  return s;
}

std::string SMCFanKey::key(std::string_view keyTemplate, int fan) {
  // The common case, a one-digit index in a five-character template, without formatting.
  if (fan >= 0 && fan <= 9 && keyTemplate.size() == 5 && keyTemplate.substr(1, 2) == "%d") {
    return {keyTemplate[0], char('0' + fan), keyTemplate[3], keyTemplate[4]};
  }
  // Any other case replaces the first %d with the decimal index, which can make the name longer
  // than four, e.g. index 10 or -1.
  std::string out(keyTemplate);
  if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(fan));
  return out;
}

std::vector<std::uint8_t> floatToSMCBytes(float value) {
  std::uint32_t w;
  std::memcpy(&w, &value, 4);
  return {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)};
}

float smcBytesToFloat(std::span<const std::uint8_t> bytes, std::uint32_t size) {
  // Anything but a size of exactly 4 with at least four bytes gives 0.0f rather than a partial
  // value.
  if (size != 4 || bytes.size() < 4) return 0.0f;
  std::uint32_t w = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                    std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
  float v;
  std::memcpy(&v, &w, 4);
  return v;
}

float ioftBytesToFloat(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return 0.0f;
  std::uint32_t w = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                    std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
  // The upper 16 bits are the integer part, and the lower 16 are a fraction over 65536. Example:
  // 0x002D8000 gives 45 + 0.5.
  return float(w >> 16) + float(w & 0xFFFF) / 65536.0f;
}

}  // namespace orvane
