/*
 * Reads typed values from parsed nlohmann JSON objects and writes files whole. Required readers go
 * through `member` and optional ones through `optionalMember`, which reads a missing key or null
 * as none. Each reader checks the JSON type and throws std::runtime_error naming the key when it
 * is wrong, and numbers are range-checked to fit a 32-bit float or int64. requireEncodable rejects
 * non-finite floats, and writeFileAtomically hands the bytes to the folder holding the target.
 */
#include "core/json_file.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/posix/home_directory.h"

namespace orvane {
namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  return object.at(key);  // throws for a missing key or a value that is not an object
}

[[noreturn]] void wrongType(const char* key, const char* expected) {
  throw std::runtime_error(std::string("Expected ") + expected + " for key \"" + key + "\"");
}

float toFloat(const nlohmann::json& value, const char* key) {
  if (!value.is_number()) wrongType(key, "a number");
  double d = value.get<double>();
  // Half an ulp above FLT_MAX still rounds to FLT_MAX; beyond that the number has no float.
  constexpr double limit = double(FLT_MAX) + 0x1p103;
  if (std::fabs(d) >= limit) {
    throw std::runtime_error("The number for key \"" + std::string(key) +
                             "\" does not fit a 32-bit float");
  }
  // Between FLT_MAX and the limit the number rounds to FLT_MAX: 3.4028235e38 lies about 3.4e30
  // above FLT_MAX, under the 2^103 margin, so it reads as FLT_MAX.
  if (std::fabs(d) > double(FLT_MAX)) return d > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(d);
}

const nlohmann::json* optionalMember(const nlohmann::json& object, const char* key) {
  // A holder that is not an object is reported as a type error rather than read as an absent key.
  if (!object.is_object()) wrongType(key, "an object holding it");
  auto it = object.find(key);
  // An explicit null reads the same as a missing key.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string jsonString(const nlohmann::json& object, const char* key) {
  const auto& v = member(object, key);
  if (!v.is_string()) wrongType(key, "a string");
  return v.get<std::string>();
}

bool jsonBool(const nlohmann::json& object, const char* key) {
  const auto& v = member(object, key);
  if (!v.is_boolean()) wrongType(key, "true or false");
  return v.get<bool>();
}

float jsonFloat(const nlohmann::json& object, const char* key) {
  return toFloat(member(object, key), key);
}

std::optional<float> jsonOptionalFloat(const nlohmann::json& object, const char* key) {
  const auto* v = optionalMember(object, key);
  if (!v) return std::nullopt;
  return toFloat(*v, key);
}

std::optional<std::string> jsonOptionalString(const nlohmann::json& object, const char* key) {
  const auto* v = optionalMember(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key, "a string");
  return v->get<std::string>();
}

std::int64_t jsonInt64(const nlohmann::json& object, const char* key) {
  const auto& v = member(object, key);
  // Non-negative integer literals arrive unsigned; 9223372036854775808 fits uint64 but exceeds
  // INT64_MAX, so it is rejected here.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      wrongType(key, "an integer that fits 64 bits");
    }
    return std::int64_t(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A number with a fraction or exponent is accepted only when integral: 7.826e3 gives 7826, while
  // 2.5 and 1e19 (at or over 2^63) throw.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is exact in a double; the integral values in [-2^63, 2^63) fit.
    if (d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63) return std::int64_t(d);
    wrongType(key, "an integer");
  }
  // Strings, booleans, null, objects and arrays end here.
  wrongType(key, "an integer");
}

void requireEncodable(float value, std::string_view key) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("Unable to encode " + std::string(key) +
                                " as JSON: the value is not a finite number");
  }
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  // A bare file name has an empty parent, so the current directory is opened instead.
  const std::filesystem::path folder = target.parent_path();
  platform::Folder::open(folder.empty() ? "." : folder)
      .writeAtomically(target.filename().string(), bytes);
}

}  // namespace orvane
