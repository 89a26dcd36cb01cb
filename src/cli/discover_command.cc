// `discover`: the key dump, a text report of every SMC key (or those with a prefix).
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "core/fan_control.h"
#include "core/json_file.h"
#include "core/smc_keys.h"
#include "core/text_format.h"

namespace orvane::cli {
namespace {

std::string rule() {
  std::string line;
  for (int i = 0; i < 72; ++i) line += "\u2500";
  return line;
}

std::string padRight(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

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
  const auto& b = k.bytes;
  if (k.size == 1 && !b.empty()) return " = " + std::to_string(b[0]);
  if (k.size == 4 && b.size() >= 4 && k.type == "flt ") {
    const float x = smcBytesToFloat(b, 4);
    if (k.key.starts_with("F") && x >= 0.0f && x <= 10000.0f)
      return " = " + std::to_string(truncateToInt(x)) + " RPM";
    if (k.key.starts_with("T") && x > 0.0f && x < 150.0f) return " = " + format1(x) + " C";
  }
  if (k.size == 8 && b.size() >= 4 && k.type == "ioft") {
    const float x = ioftBytesToFloat(b);
    if (x > 0.0f && x < 150.0f) return " = " + format1(x) + " C";
  }
  return {};
}

std::string row(const DiscoveredKey& k) {
  return padRight(k.key, 6) + " " + padRight(k.type, 6) + " " + padLeft(std::to_string(k.size), 4) +
         "  " + hexBytes(k.bytes) + reading(k);
}

// Writes into an entry that is no regular file (a device, a FIFO, a terminal) as it stands:
// replacing it would leave, say, /dev/null a regular file.
void writeInPlace(const std::filesystem::path& path, std::string_view text) {
  errno = 0;
  std::ofstream out(path, std::ios::binary);
  bool written = bool(out) && bool(out.write(text.data(), std::streamsize(text.size())).flush());
  int err = errno;
  out.close();
  if (!written || !out) {
    if (err == 0) err = errno != 0 ? errno : EIO;
    throw std::filesystem::filesystem_error("Couldn't write file", path,
                                            std::error_code(err, std::generic_category()));
  }
}

// A regular file (or a new path) is replaced whole; a link to a regular file replaces the
// file it points to and stays a link; anything else is written in place.
void writeReport(const std::filesystem::path& path, std::string_view text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status target = fs::status(path, ec);
  if (fs::exists(target) && !fs::is_regular_file(target)) return writeInPlace(path, text);
  if (fs::is_regular_file(target) && fs::is_symlink(fs::symlink_status(path, ec))) {
    return writeFileAtomically(fs::canonical(path), text);
  }
  writeFileAtomically(path, text);
}

}  // namespace

void Discover::run(CommandContext& ctx) const {
  FanControl fans(ctx.platform);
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
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }

  if (!output) {
    ctx.out << text << '\n';
    return;
  }
  try {
    writeReport(std::filesystem::path(*output), text);
  } catch (const std::filesystem::filesystem_error& e) {
    throw std::runtime_error(e.code().message());
  }
  ctx.out << "Wrote " << keys.size() << " keys to " << *output << '\n';
}

}  // namespace orvane::cli
