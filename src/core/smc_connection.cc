/*
 * Wraps one user-client connection behind record-based requests. Each operation fills an input
 * SMCCallRecord with a key code and a command, and a call counts as done only when the client
 * returns 0. Reads and writes first ask for the key's info to learn its value size, then send a
 * second request carrying that size. Key names must be exactly four characters; any other length
 * fails before a call is made.
 */
#include "core/smc_connection.h"

#include <algorithm>

#include "core/smc_keys.h"

namespace orvane {

using platform::SMCCallRecord;

// Copies at most 32 bytes and cuts longer spans. Because data_ holds 32, the count always fits
// size_.
SMCValueBytes::SMCValueBytes(std::span<const std::uint8_t> bytes)
    : size_(std::uint8_t(std::min(bytes.size(), data_.size()))) {
  std::copy_n(bytes.begin(), size_, data_.begin());
}

std::unique_ptr<SMCConnection> SMCConnection::open(platform::SMCService& service) {
  auto client = service.open();
  if (!client) return nullptr;
  return std::make_unique<SMCConnection>(std::move(client));
}

SMCConnection::SMCConnection(std::unique_ptr<platform::SMCUserClient> c)
    : connection_(std::move(c)) {}

bool SMCConnection::call(const SMCCallRecord& in, SMCCallRecord& out) {
  return connection_->call(in.bytes, out.bytes) == 0;
}

SMCConnection::ReadResult SMCConnection::readKey(std::string_view key) {
  if (key.size() != 4) return {};
  SMCCallRecord in, out;
  in.setKey(fourCharCode(key));
  in.setCommand(SMCCallRecord::readKeyInfo);
  // A reported size of 0 ends the read as a failure after this single call.
  if (!call(in, out)) return {};
  const std::uint32_t size = out.valueSize();
  if (size == 0) return {};
  // The same request goes again with the size; the response record is not cleared.
  in.setValueSize(size);
  in.setCommand(SMCCallRecord::readBytes);
  if (!call(in, out)) return {};
  auto payload = out.payload();
  // The reported size is returned unchanged even when it exceeds the payload. Example: 40 reported
  // keeps size 40 but only 32 bytes.
  auto n = std::min<std::size_t>(size, SMCCallRecord::payloadSize);
  return {true, SMCValueBytes(payload.first(n)), size};
}

std::optional<SMCConnection::KeyInfo> SMCConnection::getKeyInfo(std::string_view key) {
  if (key.size() != 4) return std::nullopt;
  SMCCallRecord in, out;
  in.setKey(fourCharCode(key));
  in.setCommand(SMCCallRecord::readKeyInfo);
  if (!call(in, out)) return std::nullopt;
  // The result byte is not checked here, so an unknown key still yields a KeyInfo, possibly with
  // size 0.
  return KeyInfo{out.valueSize(), fourCharString(out.valueType())};
}

bool SMCConnection::writeKey(std::string_view key, std::span<const std::uint8_t> value) {
  if (key.size() != 4) return false;
  SMCCallRecord in, out;
  in.setKey(fourCharCode(key));
  in.setCommand(SMCCallRecord::readKeyInfo);
  if (!call(in, out)) return false;
  // The size sent is the one the SMC reported, whatever the length of `value`.
  in.setValueSize(out.valueSize());
  in.setCommand(SMCCallRecord::writeBytes);
  in.setPayload(value);
  if (!call(in, out)) return false;
  // Unlike readKey, a write also fails on a non-zero result byte in the response.
  return out.result() == 0;
}

std::uint32_t SMCConnection::getKeyCount() {
  auto r = readKey("#KEY");
  // Reads the count as the first four value bytes, big-endian: 00 00 04 D2 gives 1234. Fewer than
  // four value bytes give 0.
  if (!r.success || r.bytes.size() < 4) return 0;
  return std::uint32_t(r.bytes[0]) << 24 | std::uint32_t(r.bytes[1]) << 16 |
         std::uint32_t(r.bytes[2]) << 8 | std::uint32_t(r.bytes[3]);
}

std::optional<std::string> SMCConnection::getKeyAtIndex(std::uint32_t index) {
  SMCCallRecord in, out;
  // Only the index is sent with this command; the key field stays zero.
  in.setCommand(SMCCallRecord::keyByIndex);
  in.setKeyIndex(index);
  if (!call(in, out)) return std::nullopt;
  return fourCharString(out.key());
}

}  // namespace orvane
