#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Reading the stored JSON forms. Each throws (nlohmann's errors or std::runtime_error) when
// `key` is missing or its value has the wrong type; the optional forms read a missing key or
// a null as none.
std::string jsonString(const nlohmann::json& object, const char* key);
bool jsonBool(const nlohmann::json& object, const char* key);
// Any JSON number within the range of a 32-bit float, as the nearest float.
float jsonFloat(const nlohmann::json& object, const char* key);
std::optional<float> jsonOptionalFloat(const nlohmann::json& object, const char* key);
// Only numbers with an integral value that fits 64 bits: 2 and 2.0 read, 2.5 does not.
std::int64_t jsonInt64(const nlohmann::json& object, const char* key);
std::optional<std::string> jsonOptionalString(const nlohmann::json& object, const char* key);

// Throws std::invalid_argument naming `key` when `value` is not finite: JSON has no form
// for it, so a file holding it could not be written faithfully.
void requireEncodable(float value, std::string_view key);

// Replaces `target` with `bytes` atomically: writes a temporary file beside it and renames
// it over the target, so readers see either the old file or the whole new one. Throws
// std::filesystem::filesystem_error when writing or renaming fails; the temporary file is
// removed then and any earlier target is untouched.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace orvane
