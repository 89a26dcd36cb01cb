#pragma once

#include <string_view>

namespace orvane {

// The program's version text: `--version` prints it and every recorder session stores it.
inline constexpr std::string_view orvaneVersion = "0.1.0";

}  // namespace orvane
