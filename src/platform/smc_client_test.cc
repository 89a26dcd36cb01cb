#include "platform/smc_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::platform {
namespace {

TEST(SMCCallRecord, FieldsSitAtTheirWireOffsets) {
  // Set from the last field to the first, so that a setter writing past its field
  // shows in the field after it.
  SMCCallRecord r;
  r.setPayload(std::vector<std::uint8_t>(40, 0xEE));  // cut to 32
  r.setKeyIndex(0xA0B0C0D0);
  r.setCommand(SMCCallRecord::writeBytes);
  r.setResult(0x84);
  r.setValueAttributes(0xD0);
  r.setValueType(0x666C7420);
  r.setValueSize(0x01020304);
  r.setKey(0x464E756D);

  SMCRecordBytes expected{};
  const auto put = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) expected[at + i] = bytes[i];
  };
  put(0, {0x6D, 0x75, 0x4E, 0x46});  // every multi-byte field little-endian
  put(28, {0x04, 0x03, 0x02, 0x01});
  put(32, {0x20, 0x74, 0x6C, 0x66});
  put(36, {0xD0});
  put(40, {0x84});
  put(42, {6});
  put(44, {0xD0, 0xC0, 0xB0, 0xA0});
  put(48, std::vector<std::uint8_t>(32, 0xEE));
  // Everything else stays zero: version and limit blocks, status, padding.
  EXPECT_EQ(r.bytes, expected);
  EXPECT_EQ(sizeof(r.bytes), 80u);

  // And each field reads back from where it was put.
  EXPECT_EQ(r.key(), 0x464E756Du);
  EXPECT_EQ(r.valueSize(), 0x01020304u);
  EXPECT_EQ(r.valueType(), 0x666C7420u);
  EXPECT_EQ(r.valueAttributes(), 0xD0);
  EXPECT_EQ(r.result(), 0x84);
  EXPECT_EQ(r.command(), 6);
  EXPECT_EQ(r.keyIndex(), 0xA0B0C0D0u);
  EXPECT_EQ(r.payload().data(), r.bytes.data() + 48);
  EXPECT_EQ(r.payload().size(), 32u);
}

}  // namespace
}  // namespace orvane::platform
