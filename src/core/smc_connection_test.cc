/*
 * Tests SMCConnection against ScriptedClient, which records every request and the response record
 * it was handed, then answers from a queue of scripted replies. The tests check which commands and
 * fields each operation sends, and how reported sizes and result bytes decide success. They also
 * cover the key-code and value-codec helpers in smc_keys.
 */
#include "core/smc_connection.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/smc_keys.h"

namespace orvane {
namespace {

using platform::SMCCallRecord;

// A user client that records every request and answers from a script of responses.
class ScriptedClient final : public platform::SMCUserClient {
 public:
  // Aggregate order is kernel return, value size, value type, result byte, payload, key. So {0, 4}
  // is a successful call reporting size 4.
  struct Reply {
    int kernelReturn = 0;
    std::uint32_t size = 0;
    std::uint32_t type = 0;
    std::uint8_t result = 0;
    std::vector<std::uint8_t> payload = {};
    std::uint32_t key = 0;
  };
  std::deque<Reply> replies;
  std::vector<SMCCallRecord> requests;
  // The response record as the client first sees it on each call (to show reuse).
  std::vector<SMCCallRecord> responsesIn;

  int call(const platform::SMCRecordBytes& in, platform::SMCRecordBytes& out) override {
    requests.push_back({in});
    responsesIn.push_back({out});
    // An empty script returns -1, so an operation making more calls than scripted fails.
    if (replies.empty()) return -1;
    Reply r = replies.front();
    replies.pop_front();
    SMCCallRecord rec{out};
    // Key, size and payload are written only when set, so a zero leaves what the reused response
    // record already held. The read test relies on this.
    if (r.key) rec.setKey(r.key);
    if (r.size) rec.setValueSize(r.size);
    rec.setValueType(r.type);
    rec.setResult(r.result);
    if (!r.payload.empty()) rec.setPayload(r.payload);
    out = rec.bytes;
    return r.kernelReturn;
  }
};

// client is declared before smc, so c.get() is taken before c is moved into smc. The pointer stays
// valid as long as the fixture does.
struct Fixture {
  ScriptedClient* client;
  SMCConnection smc;
  Fixture() : Fixture(std::make_unique<ScriptedClient>()) {}
  explicit Fixture(std::unique_ptr<ScriptedClient> c) : client(c.get()), smc(std::move(c)) {}
};

TEST(SMCConnection, ReadIsInfoThenBytesReusingTheRecords) {
  Fixture f;
  // The first reply answers the info request with size 4; the second carries the four value bytes.
  f.client->replies = {{0, 4, fourCharCode("flt ")}, {0, 0, 0, 0, {1, 2, 3, 4}}};
  auto r = f.smc.readKey("F0Ac");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.size, 4u);
  EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  ASSERT_EQ(f.client->requests.size(), 2u);
  const auto& info = f.client->requests[0];
  const auto& read = f.client->requests[1];
  EXPECT_EQ(info.command(), 9);
  EXPECT_EQ(info.key(), fourCharCode("F0Ac"));
  EXPECT_EQ(info.valueSize(), 0u);
  EXPECT_EQ(read.command(), 5);
  EXPECT_EQ(read.key(), fourCharCode("F0Ac"));
  EXPECT_EQ(read.valueSize(), 4u);
  EXPECT_EQ(read.valueType(), 0u);  // the type is never sent
  // The response record of the first call is handed back, not cleared.
  EXPECT_EQ(f.client->responsesIn[1].valueSize(), 4u);
}

TEST(SMCConnection, ReadEndsAfterOneCallWhenSizeIsZero) {
  Fixture f;
  // With a single reply, any second call would fail, so one recorded request shows the read
  // stopped after the info.
  f.client->replies = {{0, 0}};
  auto r = f.smc.readKey("ZZZZ");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(f.client->requests.size(), 1u);
}

TEST(SMCConnection, ReadOfLargeKeyKeepsReportedSizeAndFirst32Bytes) {
  Fixture f;
  std::vector<std::uint8_t> payload(32);
  for (std::size_t i = 0; i < 32; ++i) payload[i] = std::uint8_t(i);
  // The reported size 40 exceeds the 32-byte payload: r.size keeps 40 while the bytes stop at 32.
  f.client->replies = {{0, 40}, {0, 0, 0, 0, payload}};
  auto r = f.smc.readKey("BIGK");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.size, 40u);
  EXPECT_EQ(r.bytes, payload);
}

TEST(SMCConnection, FailedKernelCallsFailEachOperation) {
  {
    Fixture f;
    // The info succeeds and the bytes call fails, so the read fails at its second step.
    f.client->replies = {{0, 4}, {-1}};
    EXPECT_FALSE(f.smc.readKey("F0Ac").success);
  }
  {
    Fixture f;
    f.client->replies = {{-1}};
    EXPECT_FALSE(f.smc.getKeyInfo("F0Ac").has_value());
  }
  {
    Fixture f;
    f.client->replies = {{-1}};
    EXPECT_FALSE(f.smc.getKeyAtIndex(3).has_value());
  }
  {
    Fixture f;
    f.client->replies = {{-1}};
    EXPECT_FALSE(f.smc.writeKey("F0Tg", floatToSMCBytes(1.0f)));
  }
}

TEST(SMCConnection, ResultByteFailsAWriteButNotARead) {
  Fixture read;
  // Both replies carry a non-zero result byte, yet the read succeeds, because readKey checks only
  // the kernel return.
  read.client->replies = {{0, 1, 0, 0x84}, {0, 0, 0, 0x84, {7}}};
  auto r = read.smc.readKey("F0md");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.bytes, std::vector<std::uint8_t>{7});

  Fixture write;
  // The kernel call succeeds, so this write fails only on the result byte of its second reply.
  write.client->replies = {{0, 1}, {0, 0, 0, 0x86}};
  EXPECT_FALSE(write.smc.writeKey("F0md", std::vector<std::uint8_t>{1}));

  Fixture ok;
  ok.client->replies = {{0, 1}, {0}};
  EXPECT_TRUE(ok.smc.writeKey("F0md", std::vector<std::uint8_t>{1}));
}

TEST(SMCConnection, WriteSendsTheSizeTheSMCReported) {
  struct Case {
    std::uint32_t reported;
    std::vector<std::uint8_t> given;
  };
  // The cases are a value matching the reported size, a value longer than it, and a reported size
  // of 0. The size sent always equals the reported one, and the payload carries every given byte
  // followed by zeros.
  for (const auto& c : {Case{1, {0x01}}, Case{1, {1, 2, 3, 4}}, Case{0, {9}}}) {
    Fixture f;
    f.client->replies = {{0, c.reported}, {0}};
    f.smc.writeKey("F0md", c.given);
    ASSERT_EQ(f.client->requests.size(), 2u);
    const auto& w = f.client->requests[1];
    EXPECT_EQ(w.command(), 6);
    EXPECT_EQ(w.valueSize(), c.reported);
    for (std::size_t i = 0; i < 32; ++i)
      EXPECT_EQ(w.payload()[i], i < c.given.size() ? c.given[i] : 0) << i;
  }
}

TEST(SMCConnection, KeyNamesOfOtherLengthsAreRefusedBeforeAnyCall) {
  // Fan indices 10 and -1 each put two characters in place of %d, so like "ABC" the names are not
  // four long.
  for (std::string name : {SMCFanKey::key(SMCFanKey::target, 10),
                           SMCFanKey::key(SMCFanKey::target, -1), std::string("ABC")}) {
    Fixture f;
    EXPECT_FALSE(f.smc.readKey(name).success) << name;
    EXPECT_FALSE(f.smc.getKeyInfo(name)) << name;
    EXPECT_FALSE(f.smc.writeKey(name, std::vector<std::uint8_t>{1})) << name;
    EXPECT_TRUE(f.client->requests.empty()) << name;
  }
}

TEST(SMCConnection, KeyInfoOfUnknownKeyIsAValue) {
  Fixture f;
  // A size-0 info with a non-zero result byte is still a value, because getKeyInfo checks only the
  // kernel return.
  f.client->replies = {{0, 0, 0, 0x84}};
  auto info = f.smc.getKeyInfo("NOPE");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 0u);
}

TEST(SMCConnection, KeyCountIsBigEndianAndKeyAtIndexUnpacksTheName) {
  Fixture f;
  // The first two replies serve the #KEY read (info with size 4, then its bytes). The third
  // answers the by-index call with the name as a key code.
  f.client->replies = {
      {0, 4}, {0, 0, 0, 0, {0x00, 0x00, 0x04, 0xD2}}, {0, 0, 0, 0, {}, fourCharCode("TCDX")}};
  EXPECT_EQ(f.smc.getKeyCount(), 1234u);
  EXPECT_EQ(f.smc.getKeyAtIndex(7), "TCDX");
  const auto& byIndex = f.client->requests.back();
  EXPECT_EQ(byIndex.command(), 8);
  EXPECT_EQ(byIndex.keyIndex(), 7u);
  EXPECT_EQ(byIndex.key(), 0u);

  // The count is the first 4 value bytes: fewer give 0 even when the record holds more
  // non-zero bytes beyond the value; more are ignored.
  const struct {
    std::uint32_t size;
    std::uint32_t count;
  } sizes[] = {{2, 0}, {3, 0}, {8, 1234}};
  for (const auto& c : sizes) {
    Fixture g;
    g.client->replies = {{0, c.size},
                         {0, 0, 0, 0, {0x00, 0x00, 0x04, 0xD2, 0xFF, 0xFF, 0xFF, 0xFF}}};
    EXPECT_EQ(g.smc.getKeyCount(), c.count) << "size " << c.size;
    EXPECT_EQ(g.client->requests.back().valueSize(), c.size) << "the size was asked for";
  }
}

TEST(SMCKeys, FourCharCodesAndFanKeys) {
  EXPECT_EQ(fourCharCode("FNum"), 0x464E756Du);
  EXPECT_EQ(fourCharString(0x464E756D), "FNum");
  EXPECT_EQ(fourCharString(0x80414243), "????");
  // Zero bytes are kept rather than ending the string, so it stays four long.
  EXPECT_EQ(fourCharString(0x41000042), std::string("A\0\0B", 4));
  EXPECT_EQ(SMCFanKey::key(SMCFanKey::modeUpper, 3), "F3Md");
  EXPECT_EQ(SMCFanKey::key(SMCFanKey::target, 0), "F0Tg");
}

TEST(SMCKeys, ValueCodecs) {
  // 2500.0f has the bit pattern 0x451C4000, which is sent low byte first.
  EXPECT_EQ(floatToSMCBytes(2500.0f), (std::vector<std::uint8_t>{0x00, 0x40, 0x1C, 0x45}));
  std::vector<std::uint8_t> b2500{0x00, 0x40, 0x1C, 0x45};
  EXPECT_EQ(smcBytesToFloat(b2500, 4), 2500.0f);
  // Size 2 fails the size check even though four bytes are present.
  EXPECT_EQ(smcBytesToFloat(b2500, 2), 0.0f);
  EXPECT_EQ(smcBytesToFloat(std::vector<std::uint8_t>{0x00, 0x40, 0x1C}, 4), 0.0f);
  // Bytes 00 80 2D 00 give the word 0x002D8000, so 45 + 32768/65536 = 45.5. Bytes past the fourth
  // are ignored, and fewer than four give 0.
  EXPECT_EQ(ioftBytesToFloat(std::vector<std::uint8_t>{0x00, 0x80, 0x2D, 0, 0, 0, 0, 0}), 45.5f);
  EXPECT_EQ(ioftBytesToFloat(std::vector<std::uint8_t>{0x00, 0x80, 0x2D, 0, 0xFF}), 45.5f);
  EXPECT_EQ(ioftBytesToFloat(std::vector<std::uint8_t>{0x00, 0x80, 0x2D}), 0.0f);
}

}  // namespace
}  // namespace orvane
