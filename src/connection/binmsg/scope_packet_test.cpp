/*
 * Checks how a scope packet is taken apart, from its leading fields through the frame header down
 * to the samples. The packet tests build a value-frame block in memory, or cut and patch one, and
 * compare the status of parseScopePacket; the other two hand raw bytes straight to the sample
 * decoder and the header parser. The sample bytes lie low byte first, so the arrays read backwards
 * against the expected values.
 */
#include "connection/binmsg/scope_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "connection/binmsg/binmsg_payload.h"

namespace vorlix {
namespace {

std::vector<uint8_t> olderPacket(uint16_t frameSize, uint32_t count) {
  std::vector<uint8_t> block;
  appendU16(block, 35);
  appendU32(block, count);
  appendString(block, "/s");
  appendU16(block, frameSize);
  // The frames are all zero bytes, because parsing the packet depends on sizes and count alone
  // here.
  block.resize(block.size() + size_t{frameSize} * count, 0);
  return block;
}

TEST(ScopePacket, OlderFormTellsTheEncodingByFrameSize) {
  struct Case {
    uint16_t frameSize;
    uint32_t encoding;
    double clock;
    ScopePacketStatus status;
  };
  // A frame of 244 bytes leaves 192 after the 52-byte header and is expected as encoding 1; one of
  // 152 leaves 100 and is expected as encoding 2.
  const std::vector<Case> cases = {
      {52 + 64 * 3, 1, 1.8e9, ScopePacketStatus::ok},
      {52, 1, 1.8e9, ScopePacketStatus::empty},
      {52 + 100, 2, 60e6, ScopePacketStatus::ok},
      {48, 2, 60e6, ScopePacketStatus::tooShort},
      {9, 0, 0, ScopePacketStatus::illegalLength},
  };
  for (const auto& c : cases) {
    const auto block = olderPacket(c.frameSize, 2);
    ScopePacket packet;
    // Encoding, clock and path are compared for the refused packets too, so the parser must fill
    // them before it returns a failure.
    EXPECT_EQ(parseScopePacket(block.data(), block.size(), packet), c.status) << c.frameSize;
    EXPECT_EQ(packet.encoding, c.encoding) << c.frameSize;
    EXPECT_EQ(packet.clock, c.clock) << c.frameSize;
    EXPECT_EQ(packet.path, "/s");
  }
}

TEST(ScopePacket, FramesMustLieInsideTheBlock) {
  auto block = olderPacket(152, 2);
  ScopePacket packet;
  // One byte less cuts the last of the two 152-byte frames.
  EXPECT_EQ(parseScopePacket(block.data(), block.size() - 1, packet), ScopePacketStatus::truncated);
  // With this count the frames would need 152 * 4294967295 bytes, a product that does not fit into
  // 32 bits.
  const uint32_t huge = 0xFFFFFFFF;
  std::memcpy(block.data() + 2, &huge, 4);
  EXPECT_EQ(parseScopePacket(block.data(), block.size(), packet), ScopePacketStatus::truncated);
  const uint32_t none = 0;
  std::memcpy(block.data() + 2, &none, 4);
  EXPECT_EQ(parseScopePacket(block.data(), block.size(), packet), ScopePacketStatus::noFrames);
  // The current form's fields themselves must be there.
  std::vector<uint8_t> current;
  appendU16(current, 35);
  appendU32(current, 1);
  appendString(current, "/s");
  appendU16(current, 2);
  appendU32(current, 0);
  EXPECT_EQ(parseScopePacket(current.data(), current.size(), packet), ScopePacketStatus::truncated);
  EXPECT_EQ(parseScopePacket(current.data(), 7, packet), ScopePacketStatus::truncated);
}

TEST(ScopePacket, DecodesEachSampleWidthWithSkipAndRoom) {
  // 12-bit: 0x123 and 0xABC in three bytes; 24-bit: 0x123456.
  const uint8_t twelve[] = {0x23, 0xC1, 0xAB, 0x23, 0xC1, 0xAB};
  const uint8_t sixteen[] = {0x34, 0x12, 0x78, 0x56};
  const uint8_t twentyFour[] = {0x56, 0x34, 0x12, 0x01, 0x00, 0x80};
  struct Case {
    const uint8_t* bytes;
    uint64_t size;
    uint32_t encoding;
    uint64_t skip, room;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {twelve, 6, 1, 0, 10, {0x1230, 0xABC0, 0x1230, 0xABC0}},
      {twelve, 6, 5, 1, 10, {0xABC0, 0x1230, 0xABC0}},
      {twelve, 6, 1, 1, 2, {0xABC0, 0x1230}},
      {twelve, 5, 1, 0, 10, {0x1230, 0xABC0}},  // a partial group is not decoded
      {sixteen, 4, 2, 0, 10, {0x1234, 0x5678}},
      {sixteen, 4, 6, 1, 10, {0x5678}},
      {twentyFour, 6, 3, 0, 10, {0x12345600, 0x80000100}},
      {twentyFour, 6, 7, 5, 10, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[64] = {};
    uint64_t skip = c.skip;
    const uint64_t n = decodeScopeSamples(c.bytes, c.size, c.encoding, skip, out, c.room);
    ASSERT_EQ(n, c.expected.size()) << c.encoding << " skip " << c.skip;
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t value = 0;
      std::memcpy(&value, out + i * (isWideScopeEncoding(c.encoding) ? 4 : 2), isWideScopeEncoding(c.encoding) ? 4 : 2);
      EXPECT_EQ(value, c.expected[i]) << c.encoding << " sample " << i;
    }
    // Holds for this table because the one case with a skip above 2 has just two samples: 5 to
    // skip, 2 dropped, 3 left for the next frame.
    EXPECT_EQ(skip, c.skip > 2 ? c.skip - 2 : 0u);
  }
}

TEST(ScopePacket, HeaderFieldsAndInputNumbers) {
  uint8_t frame[76] = {};
  // The low 24 bits of the words are 7, 16 and 4. The top bytes are the rate 3 and then the two
  // halves of control, 0x35 below 0x12, giving 0x1235.
  const uint32_t words[] = {0x03000007, 0x35000010, 0x12000004};
  std::memcpy(frame, words, 12);
  const uint16_t extension = 0x0102;  // channel 0: 2, trigger: 1
  std::memcpy(frame + 70, &extension, 2);
  const ScopeFrameHeader h = parseScopeFrameHeader(frame, 5);
  EXPECT_TRUE(h.valid);
  EXPECT_EQ(h.sequence, 7u);
  EXPECT_EQ(h.rate, 3u);
  EXPECT_EQ(h.totalFrames, 16u);
  EXPECT_EQ(h.frameNumber, 4u);
  EXPECT_EQ(h.control, 0x1235);
  EXPECT_EQ(h.channelCount(), 1u);
  EXPECT_EQ(h.triggerEnable(), 1);
  // The input number 3 keeps its low bits, and the extension 2 is added from bit 5 up: 3 + 64 =
  // 67.
  EXPECT_EQ(h.channelInput(0), (3 & 7) | (3 & 8) << 1 | 2 << 5);
  EXPECT_EQ(h.channelInput(1), 2);
  EXPECT_EQ(h.triggerInput(), 1 | 1 << 5);
  EXPECT_FALSE(parseScopeFrameHeader(frame, 4).valid);
}

}  // namespace
}  // namespace vorlix
