#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvane::platform {

// One 80-byte request or response record exchanged with the SMC user client.
using SMCRecordBytes = std::array<std::uint8_t, 80>;

// The fields of one SMCRecordBytes. Multi-byte fields are unsigned and little-endian; the
// offsets are a wire format with the kernel. Bytes no field names (the version and limit
// blocks, the padding) stay zero.
struct SMCCallRecord {
  static constexpr std::size_t size = 80;
  static constexpr std::size_t keyOffset = 0;
  static constexpr std::size_t valueSizeOffset = 28;
  static constexpr std::size_t valueTypeOffset = 32;
  static constexpr std::size_t valueAttributesOffset = 36;
  static constexpr std::size_t resultOffset = 40;
  static constexpr std::size_t statusOffset = 41;
  static constexpr std::size_t commandOffset = 42;
  static constexpr std::size_t keyIndexOffset = 44;
  static constexpr std::size_t payloadOffset = 48;
  static constexpr std::size_t payloadSize = 32;

  // The `command` byte of a request.
  enum Command : std::uint8_t {
    readBytes = 5,    // key, value size -> payload
    writeBytes = 6,   // key, value size, payload -> result
    keyByIndex = 8,   // key index -> key
    readKeyInfo = 9,  // key -> value size, value type, attributes
  };

  SMCRecordBytes bytes{};

  std::uint32_t key() const { return u32(keyOffset); }
  void setKey(std::uint32_t v) { setU32(keyOffset, v); }
  std::uint32_t valueSize() const { return u32(valueSizeOffset); }
  void setValueSize(std::uint32_t v) { setU32(valueSizeOffset, v); }
  std::uint32_t valueType() const { return u32(valueTypeOffset); }
  void setValueType(std::uint32_t v) { setU32(valueTypeOffset, v); }
  std::uint8_t valueAttributes() const { return bytes[valueAttributesOffset]; }
  void setValueAttributes(std::uint8_t v) { bytes[valueAttributesOffset] = v; }
  std::uint8_t result() const { return bytes[resultOffset]; }
  void setResult(std::uint8_t v) { bytes[resultOffset] = v; }
  std::uint8_t command() const { return bytes[commandOffset]; }
  void setCommand(Command c) { bytes[commandOffset] = c; }
  std::uint32_t keyIndex() const { return u32(keyIndexOffset); }
  void setKeyIndex(std::uint32_t v) { setU32(keyIndexOffset, v); }
  std::span<const std::uint8_t> payload() const {
    return std::span(bytes).subspan(payloadOffset, payloadSize);
  }
  // The given bytes padded with zeros to 32, or cut to their first 32.
  void setPayload(std::span<const std::uint8_t> value) {
    const auto n = std::min(value.size(), payloadSize);
    std::fill_n(bytes.begin() + payloadOffset, payloadSize, 0);
    std::copy_n(value.begin(), n, bytes.begin() + payloadOffset);
  }

 private:
  std::uint32_t u32(std::size_t at) const {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
           std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
  }
  void setU32(std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = std::uint8_t(v >> (8 * i));
  }
};

// An open connection to the SMC's user client. Closing happens in the destructor.
// Not thread-safe: one thread at a time, like the kernel object behind it.
class SMCUserClient {
 public:
  virtual ~SMCUserClient() = default;
  // One struct-method call with selector 2: `in` is the request, `out` receives the
  // response (80 bytes, the fields of SMCCallRecord). Returns 0 on success and a non-zero
  // kernel return code otherwise; after a failed call `out` holds whatever the kernel left
  // there.
  virtual int call(const SMCRecordBytes& in, SMCRecordBytes& out) = 0;
};

// Finds and opens the "AppleSMC" service. Thread-safe.
class SMCService {
 public:
  virtual ~SMCService() = default;
  // A new connection, or nullptr when the service cannot be found or opened.
  virtual std::unique_ptr<SMCUserClient> open() = 0;
};

}  // namespace orvane::platform
