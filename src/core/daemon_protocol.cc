#include "core/daemon_protocol.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace orvane {
namespace {

// Space separators (Unicode category Zs) and the tab: white space within a line.
bool isLineSpace(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Line breaks and the other separators: line feed to carriage return, next line, line and
// paragraph separators.
bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Length of the UTF-8 sequence a lead byte begins (0 for a byte that cannot lead).
int sequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The code point of the sequence at `p` of length `n` (already validated).
char32_t decodeAt(const unsigned char* p, int n) {
  if (n == 1) return p[0];
  char32_t c = p[0] & (0xFF >> (n + 1));
  for (int i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    const int n = sequenceLength(p[i]);
    if (n == 0 || i + n > size) return false;
    for (int k = 1; k < n; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    if (n == 3) {
      if (p[i] == 0xE0 && p[i + 1] < 0xA0) return false;   // overlong
      if (p[i] == 0xED && p[i + 1] >= 0xA0) return false;  // surrogate
    } else if (n == 4) {
      if (p[i] == 0xF0 && p[i + 1] < 0x90) return false;   // overlong
      if (p[i] == 0xF4 && p[i + 1] >= 0x90) return false;  // past U+10FFFF
    }
    i += n;
  }
  return true;
}

std::string_view trimWhiteSpace(std::string_view text, bool lineBreaks) {
  auto trimmable = [lineBreaks](char32_t c) {
    return isLineSpace(c) || (lineBreaks && isLineBreak(c));
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const int n = sequenceLength(p[begin]);
    if (n == 0 || begin + n > end || !trimmable(decodeAt(p + begin, n))) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80) --start;
    const int n = sequenceLength(p[start]);
    if (n == 0 || start + n != end || !trimmable(decodeAt(p + start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string receivedText(std::string_view bytes) {
  if (!isValidUtf8(bytes)) return {};
  return std::string(trimWhiteSpace(bytes));
}

std::vector<std::string_view> splitAtSpaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t space = text.find(' ', i);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > i) pieces.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return pieces;
}

std::optional<float> parseRPM(std::string_view piece) {
  // strtof would skip leading white space; the piece itself must be the number.
  if (piece.empty() || std::isspace(static_cast<unsigned char>(piece[0]))) return std::nullopt;
  const std::string text(piece);
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

ClientReply readClientReply(std::string_view bytes) {
  if (!isValidUtf8(bytes)) return {};
  const std::string_view reply = trimWhiteSpace(bytes);
  constexpr std::string_view errorMark = "error:";
  if (!reply.starts_with(errorMark)) return {std::string(reply), false};
  return {std::string(trimWhiteSpace(reply.substr(errorMark.size()), /*lineBreaks=*/false)), true};
}

}  // namespace orvane
