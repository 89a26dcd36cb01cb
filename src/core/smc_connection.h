#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smc_client.h"

namespace orvane {

// The value bytes of one read: at most 32, held inline so a read allocates nothing.
class SMCValueBytes {
 public:
  SMCValueBytes() = default;
  explicit SMCValueBytes(std::span<const std::uint8_t> bytes);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return data_.data(); }
  const std::uint8_t* begin() const { return data_.data(); }
  const std::uint8_t* end() const { return data_.data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  operator std::span<const std::uint8_t>() const { return {data_.data(), size_}; }
  std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }
  friend bool operator==(const SMCValueBytes& a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<std::uint8_t, 32> data_;  // only the first size_ bytes are set
  std::uint8_t size_ = 0;
};

// One open connection to the SMC's user client, closed when the object is released.
// No operation throws: every failure is a result. Not thread-safe.
class SMCConnection {
 public:
  // Opens the service; nullptr when it cannot be found or opened.
  static std::unique_ptr<SMCConnection> open(platform::SMCService& service);
  explicit SMCConnection(std::unique_ptr<platform::SMCUserClient> connection);

  struct ReadResult {
    bool success = false;
    SMCValueBytes bytes;     // at most 32
    std::uint32_t size = 0;  // as the SMC reported it
  };
  struct KeyInfo {
    std::uint32_t size = 0;
    std::string type;
  };

  ReadResult readKey(std::string_view key);
  std::optional<KeyInfo> getKeyInfo(std::string_view key);
  bool writeKey(std::string_view key, std::span<const std::uint8_t> bytes);
  std::uint32_t getKeyCount();
  std::optional<std::string> getKeyAtIndex(std::uint32_t index);

 private:
  bool call(const platform::SMCCallRecord& in, platform::SMCCallRecord& out);

  std::unique_ptr<platform::SMCUserClient> connection_;
};

}  // namespace orvane
