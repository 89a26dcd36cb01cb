// `discover`: the key dump, a text report of every SMC key (or those with a prefix).
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "core/fan_control.h"
#include "core/smc_keys.h"
#include "core/text_format.h"
#include "platform/posix/failure_text.h"
#include "platform/posix/home_directory.h"
#include "platform/posix/output_file.h"

namespace orvane::cli {
namespace {

// Seventy-two copies of U+2500; each takes three bytes in UTF-8, so the string's size() is 216,
// not its printed width.
std::string rule() {
  std::string line;
  for (int i = 0; i < 72; ++i) line += "\u2500";
  return line;
}

// Never truncates: text at or past `width` comes back unchanged, so a key or type longer than 6
// pushes the later columns right. Width counts bytes.
std::string padRight(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Two lowercase digits per byte, high nibble first, separated by single spaces with none at the
// end; an empty vector gives an empty string.
std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The decoded value for three kinds of key: single bytes, "flt " fan speeds and
// temperatures, "ioft" temperatures. Empty for everything else.
std::string reading(const DiscoveredKey& k) {
  // Each branch checks both the declared size and the bytes actually read, so a key whose read
  // gave fewer bytes than its size gets no reading.
  const auto& b = k.bytes;
  // Any one-byte key is shown in decimal, whatever its type.
  if (k.size == 1 && !b.empty()) return " = " + std::to_string(b[0]);
  if (k.size == 4 && b.size() >= 4 && k.type == "flt ") {
    const float x = smcBytesToFloat(b, 4);
    // The bounds are inclusive, and a NaN fails both comparisons, so it shows no reading.
    if (k.key.starts_with("F") && x >= 0.0f && x <= 10000.0f)
      return " = " + truncatedText(x) + " RPM";
    // Temperatures must lie strictly between 0 and 150. The prefix test is case-sensitive, so a
    // "t" key gets no reading.
    if (k.key.starts_with("T") && x > 0.0f && x < 150.0f) return " = " + format1(x) + " C";
  }
  // Only a declared size of 8 is decoded, from at least 4 bytes; an "ioft" key of size 4 shows its
  // bytes alone.
  if (k.size == 8 && b.size() >= 4 && k.type == "ioft") {
    const float x = ioftBytesToFloat(b);
    if (x > 0.0f && x < 150.0f) return " = " + format1(x) + " C";
  }
  return {};
}

// Columns: key padded to 6, type to 6, size right-aligned in 4, two spaces, then the hex and any
// reading, e.g. "F0Ac   flt       4  00 40 1c 45 = 2500 RPM".
std::string row(const DiscoveredKey& k) {
  return padRight(k.key, 6) + " " + padRight(k.type, 6) + " " + padLeft(std::to_string(k.size), 4) +
         "  " + hexBytes(k.bytes) + reading(k);
}

}  // namespace

void Discover::run(CommandContext& ctx) const {
  FanControl fans(ctx.platform, ctx.eventLog);
  const std::vector<DiscoveredKey> keys = fans.discover(filter);
  std::vector<std::string> lines = {
      "Orvane Key Dump",
      "Date: " + isoTimestamp(ctx.platform.clock->now()),
      "Machine: " + ctx.platform.system->machineModel(),
      "macOS: " + ctx.platform.system->osVersion(),
      "Keys found: " + std::to_string(keys.size()),
      rule(),
      "Key    Type   Size  Value",
      rule(),
  };
  for (const auto& k : keys) lines.push_back(row(k));
  std::string text;
  // Lines are joined with no final line break, so a written file ends on the last row.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }

  if (!output) {
    printProduct(ctx.out, text);
    return;
  }
  try {
    // A failure becomes a runtime_error; runMain turns any std::exception into an error message
    // and exit status 1.
    platform::writeOutputFile(*ctx.platform.system, std::filesystem::path(*output), text);
  } catch (const platform::NotAFolderError& e) {
    // A link on root's walk is refused in words of our own; anything else in the system's.
    if (e.code() == std::errc::too_many_symbolic_link_levels) throw std::runtime_error(e.what());
    throw std::runtime_error(platform::failureText(e));
  } catch (const std::filesystem::filesystem_error& e) {
    throw std::runtime_error(platform::failureText(e));
  }
  // Printed only after the write returned; the path is echoed as given, relative or not.
  ctx.out << "Wrote " << keys.size() << " keys to " << *output << '\n';
}

}  // namespace orvane::cli
