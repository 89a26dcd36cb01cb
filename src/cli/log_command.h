#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cli {

// A `log --duration` text as seconds: a number with an optional unit "h", "m" or "s" (any
// case, blanks around it ignored); none for anything else, a number that is not finite
// included, which makes the recording last until Ctrl-C.
std::optional<double> parseDuration(std::string_view text);

// The banner's duration: whole hours, minutes or seconds ("1h", "30m", "59s"), or
// "indefinite" without a duration.
std::string durationText(std::optional<double> seconds);

}  // namespace orvane::cli
