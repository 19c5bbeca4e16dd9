/*
 * Checks how value frames become event records, with wire blocks built byte by byte. valueBlock
 * writes the frame's head and path, vectorData the block of a vector value, and fill wraps the
 * result in a frame and decodes it. recordOf then reads the vector header back from the event. The
 * cases cover size limits, cut-off blocks, failed transfers and text vectors.
 */
#include "connection/binmsg/api_deserializer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection/binmsg/binmsg_payload.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/client_exception.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"

namespace vorlix {
namespace {

// The sample count is fixed at 1, and the path's length goes out as 16 bits in front of its
// characters.
std::vector<uint8_t> valueBlock(uint16_t valueType, const std::string& path, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> block;
  appendU16(block, valueType);
  appendU32(block, 1);
  appendU16(block, static_cast<uint16_t>(path.size()));
  block.insert(block.end(), path.begin(), path.end());
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

// The frame refers to the block's bytes without copying them, so the block has to live until the
// decoding returns.
uint64_t fill(const std::vector<uint8_t>& block, QZEvent& event) {
  SessionRawSequence frame;
  frame.type = 15;
  frame.size = static_cast<uint32_t>(block.size());
  frame.data = block.data();
  return ApiDeserializer::fillEvent(frame, event);
}

// The block length is passed apart from the header and bytes, so that a test can announce more or
// less than really follows.
std::vector<uint8_t> vectorData(uint16_t blockLength, std::vector<uint32_t> header, const std::string& bytes) {
  std::vector<uint8_t> data;
  appendU64(data, 777);
  appendU16(data, blockLength);
  for (uint32_t word : header) appendU32(data, word);
  data.insert(data.end(), bytes.begin(), bytes.end());
  return data;
}

QZVectorData recordOf(const QZEvent& event) {
  QZVectorData record;
  std::memcpy(static_cast<void*>(&record), event.data, kQZVectorDataHeaderBytes);
  return record;
}

TEST(ApiDeserializer, PathAndSizeLimits) {
  auto event = std::make_unique<QZEvent>();
  // 255 characters are the longest path that leaves room for the terminator; 256 are refused
  // below.
  EXPECT_EQ(fill(valueBlock(1, std::string(255, 'p'), std::vector<uint8_t>(8, 1)), *event), 8u);
  EXPECT_EQ(std::strlen(event->path), 255u);
  try {
    fill(valueBlock(1, std::string(256, 'p'), {}), *event);
    FAIL();
  } catch (const QZException& e) {
    EXPECT_STREQ(e.what(), "The node path contained in the message sequence is too large.");
  }
  EXPECT_EQ(fill(valueBlock(7, "/a", std::vector<uint8_t>(kQZEventDataSize, 3)), *event), kQZEventDataSize);
  testing::LogMessages log;
  // One byte more than the data area holds, right after the largest size that fits.
  EXPECT_THROW(fill(valueBlock(7, "/a", std::vector<uint8_t>(kQZEventDataSize + 1, 3)), *event), ApiLengthException);
  EXPECT_TRUE(log.contains("error", "Node data larger than max event size"));

  SessionRawSequence notAValue;
  notAValue.type = 6;
  EXPECT_THROW(ApiDeserializer::fillEvent(notAValue, *event), QZException);
  // A block that ends inside its header, or inside its path.
  const auto truncated = valueBlock(1, "/abc", {});
  // The whole block has 12 bytes: 2 for the type, 4 for the count, 2 for the length and 4 for the
  // path. Nine bytes end after the path's first character, five inside the count.
  EXPECT_THROW(fill(std::vector<uint8_t>(truncated.begin(), truncated.begin() + 9), *event), QZException);
  EXPECT_THROW(fill(std::vector<uint8_t>(truncated.begin(), truncated.begin() + 5), *event), QZException);
}

TEST(ApiDeserializer, VectorBlocksBecomeVectorRecords) {
  auto event = std::make_unique<QZEvent>();
  // Block 1 of 3 of a vector of 10 doubles (80 bytes), 32 bytes from offset 8 words.
  const std::string bytes(32, '\x11');
  // Block length 64 is 32 header bytes plus 32 data bytes. The header words give 3 blocks, index
  // 1, element type 5, 80 bytes in total, no error and an offset of 8 words.
  const uint64_t written = fill(valueBlock(67, "/dev1/wave", vectorData(64, {3, 1, 5, 80, 0, 8, 0, 0x00200004}, bytes)), *event);
  EXPECT_EQ(written, kQZVectorDataHeaderBytes + 32);
  const QZVectorData record = recordOf(*event);
  EXPECT_EQ(record.timeStamp, 777u);
  EXPECT_EQ(record.sequenceNumber, 0u);
  EXPECT_EQ(record.blockNumber, 1u);
  EXPECT_EQ(record.totalElements, 10u);
  // 8 words are 32 bytes, or four doubles of 8 bytes.
  EXPECT_EQ(record.blockOffset, 4u);
  EXPECT_EQ(record.blockElements, 4u);
  EXPECT_EQ(record.flags, 0);
  EXPECT_EQ(record.elementType, 5);
  EXPECT_EQ(record.extraHeaderInfo, 0x00200004u);
  EXPECT_EQ(std::memcmp(event->data + kQZVectorDataHeaderBytes, bytes.data(), 32), 0);

  // The last block, its data running past the total, and a failed one.
  fill(valueBlock(67, "/dev1/wave", vectorData(64, {3, 2, 5, 80, 1, 16, 0, 0}, bytes)), *event);
  // The offset of 16 words is 64 bytes, which leaves 16 of the 80, so two of the four doubles sent
  // count.
  EXPECT_EQ(recordOf(*event).blockElements, 2u);
  // Last block (1) and transfer error (2) together.
  EXPECT_EQ(recordOf(*event).flags, 3);
}

TEST(ApiDeserializer, FailedVectorTransfersAreFlaggedAndLogged) {
  auto event = std::make_unique<QZEvent>();
  {
    testing::LogMessages log;
    EXPECT_EQ(fill(valueBlock(67, "/w", vectorData(0, {}, "")), *event), kQZVectorDataHeaderBytes);
    const QZVectorData record = recordOf(*event);
    EXPECT_EQ(record.flags, 2);
    EXPECT_EQ(record.elementType, 0);
    EXPECT_EQ(record.totalElements, 0u);
    EXPECT_EQ(record.blockElements, 0u);
    EXPECT_TRUE(log.contains("error", "Found a vector transfer error by payload length 0, which will trigger a flag 0x02."));
  }
  {
    testing::LogMessages log;
    std::vector<uint8_t> data = vectorData(4, {}, "");
    // The status takes the first two bytes; the other two fill the block up to its announced four.
    appendU16(data, 1);
    appendU16(data, 0);
    fill(valueBlock(67, "/w", data), *event);
    EXPECT_EQ(recordOf(*event).flags, 2);
    EXPECT_EQ(log.messages("error").size(), 1u);
    EXPECT_EQ(log.messages("error").at(0).rfind("Error on vector read: ", 0), 0u);
  }
  EXPECT_THROW(fill(valueBlock(67, "/w", vectorData(4, {}, "")), *event), QZException);  // status missing
  EXPECT_THROW(fill(valueBlock(67, "/w", vectorData(20, {}, "")), *event), QZException);  // shorter than its header
  // The header announces 8 data bytes, but nothing follows it.
  EXPECT_THROW(fill(valueBlock(67, "/w", vectorData(40, {1, 0, 5, 8, 0, 0, 0, 0}, "")), *event), QZException);
  // The data is complete here; it is element type 11, which has no element size, that is refused.
  EXPECT_THROW(fill(valueBlock(67, "/w", vectorData(36, {1, 0, 11, 4, 0, 0, 0, 0}, "abcd")), *event),
               ApiLengthException);
}

TEST(ApiDeserializer, TextVectorsAreTerminated) {
  auto event = std::make_unique<QZEvent>();
  fill(valueBlock(67, "/t", vectorData(35, {1, 0, 6, 3, 0, 0, 0, 0}, "abc")), *event);
  EXPECT_STREQ(reinterpret_cast<const char*>(event->data + kQZVectorDataHeaderBytes), "abc");
  testing::LogMessages log;
  const uint64_t written =
      fill(valueBlock(67, "/t", vectorData(37, {1, 0, 6, 5, 0, 0, 0, 0}, std::string("ab\0de", 5))), *event);
  // All five characters count although the text ends after two, and the added terminator makes six
  // bytes.
  EXPECT_EQ(written, kQZVectorDataHeaderBytes + 6);
  EXPECT_EQ(event->data[kQZVectorDataHeaderBytes + 5], 0);
  EXPECT_TRUE(log.contains("warning", "Vector frame of type ASCIIZ contains null-characters (/t). The number of vector "
                                      "elements (5) does not match the string length (2)."));
}

}  // namespace
}  // namespace vorlix
