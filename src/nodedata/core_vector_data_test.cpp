// Vector values: reassembly from blocks, copies, conversions, the Dorvan header
// decoders and the typed copy of callers' arrays.
#include "nodedata/core_vector_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/vector_element_type.h"
#include "nodedata/dorvan_vector_data.h"
#include "nodedata/qz_data.h"
#include "nodedata/set_vector_dispatcher.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/testsupport/node_test_util.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// One block of a transfer with its bytes (element i of the transfer is the byte
// pattern of i in every byte).
struct Block {
  QZVectorData header{};
  Bytes bytes;

  // The default type 1 is uint16, so each element adds two equal bytes: block 1 at offset 4 with 4
  // elements holds 4, 4, 5, 5, 6, 6, 7, 7. Timestamps differ per block, which shows that a
  // finished vector takes that of block 0, 1000.
  Block(uint32_t number, uint64_t total, uint64_t offset, uint32_t elements, uint8_t elementType = 1) {
    header.timeStamp = 1000 + number;
    header.sequenceNumber = 7;
    header.blockNumber = number;
    header.totalElements = total;
    header.blockOffset = offset;
    header.blockElements = elements;
    header.elementType = elementType;
    const uint32_t size = elementTypeSize(elementType);
    for (uint64_t i = 0; i < uint64_t{elements} * size; ++i) {
      // An unknown type has size 0 and the loop does not run; the conditional only keeps the
      // divisor from ever being 0.
      bytes.push_back(static_cast<uint8_t>(offset + i / (size == 0 ? 1 : size)));
    }
  }
  // The setters change the header alone. The bytes stay as the constructor made them, so type(9)
  // on a uint16 block still carries uint16 bytes. Each returns the block itself, which allows
  // chaining inside an initializer.
  Block& flags(uint8_t value) { return header.flags = value, *this; }
  Block& sequence(uint32_t value) { return header.sequenceNumber = value, *this; }
  Block& type(uint8_t value) { return header.elementType = value, *this; }
  Block& total(uint64_t value) { return header.totalElements = value, *this; }
  Block& offset(uint64_t value) { return header.blockOffset = value, *this; }
  Block& info(uint32_t value) { return header.extraHeaderInfo = value, *this; }

  bool appendTo(CoreVectorData& vector) const { return vector.appendBlock(header, bytes.data()); }
};

// extraHeaderInfo for a header of `words` words and version major.minor.
uint32_t headerInfo(uint32_t words, uint32_t major, uint32_t minor, uint32_t top = 0) {
  // The fields are not masked, so words must stay below 65536, minor below 32 and major below 8,
  // or they spill into the next field. headerInfo(1, 0, 1, 0xAB) gives 0xAB010001.
  return words | minor << 16 | major << 21 | top << 24;
}

// The log collector lives as long as one test. Tests that run several cases read it after each, so
// that a message is compared with the case that caused it.
class VectorLogTest : public ::testing::Test {
 protected:
  testing::LogMessages log_;
};

// Block sequences, the result of each block and what they log.
TEST_F(VectorLogTest, BlockSequences) {
  // `results` has one entry for each block, the return value of appendBlock. A last entry of false
  // with flags 0 and payload 0 means that nothing was handed over.
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::vector<bool> results;
    Strings log;
    uint8_t flags;      // of the vector after the last block
    size_t payload;     // bytes
  };
  const std::string e = "[error] Vector transfer: ";
  // Ten uint16 elements make the 20 payload bytes of the first cases. In the lost-block case block
  // 2 arrives when 1 is expected, block 3 is skipped, and a new block 0 with 2 elements completes
  // with 4 bytes. In the case of the later block with the failure flag, the changed sequence
  // number causes the refusal and the flag turns it into a handover. The transfer of exactly the
  // largest size is accepted silently, but stays open with 4 bytes received.
  const Case cases[] = {
      {"one block", {Block(0, 10, 0, 10)}, {true}, {}, 0, 20},
      {"three blocks", {Block(0, 10, 0, 4), Block(1, 10, 4, 4), Block(2, 10, 8, 2)}, {false, false, true}, {}, 0, 20},
      {"lost block, then a fresh transfer",
       {Block(0, 10, 0, 4), Block(2, 10, 8, 2), Block(3, 10, 10, 1), Block(0, 2, 0, 2)},
       {false, false, false, true},
       {e + "lost block(s) 1 - 1", e + "skipped block 3 due to previous errors"},
       0,
       4},
      {"transfer failed on the device",
       {Block(0, 4, 0, 4).flags(2), Block(0, 4, 0, 2), Block(1, 4, 2, 2)},
       {true, false, true},
       {e + "transfer from device failed with flags 2"},
       0,
       8},
      {"later block of a failed transfer with the failure flag",
       {Block(0, 8, 0, 4), Block(1, 8, 4, 4).sequence(9).flags(2)},
       {false, true},
       {e + "sequence number has changed during transfer: 7->9"},
       2,
       0},
      {"too many elements",
       {Block(0, 10, 0, 4), Block(1, 10, 4, 4), Block(2, 10, 8, 4), Block(3, 10, 12, 1)},
       {false, false, false, false},
       {e + "received 12 elements, > 10 expected total elements", e + "skipped block 3 due to previous errors"},
       0,
       0},
      {"first block at an offset", {Block(0, 10, 5, 5)}, {false},
       {e + "invalid block offset 5 for the first block"}, 0, 0},
      {"unknown element type", {Block(0, 10, 0, 1).type(9)}, {false}, {e + "invalid vector element type 9"}, 0, 0},
      {"element type changes",
       {Block(0, 10, 0, 4), Block(1, 10, 4, 4).type(2)},
       {false, false},
       {e + "element type has changed during transfer: 1->2"},
       0,
       0},
      {"offset does not follow", {Block(0, 10, 0, 4), Block(1, 10, 6, 4)}, {false, false},
       {e + "block offset inconsistency 4 != 6"}, 0, 0},
      {"total changes", {Block(0, 10, 0, 4), Block(1, 12, 4, 4)}, {false, false},
       {e + "total elements inconsistency 10 != 12"}, 0, 0},
      {"empty vector", {Block(0, 0, 0, 0)}, {true}, {}, 0, 0},
      // A total beyond what any device sends is refused before anything is
      // reserved for it.
      {"total beyond the largest transfer",
       {Block(0, uint64_t{1} << 62, 0, 2)},
       {false},
       {e + "4611686018427387904 elements of 2 bytes exceed the largest transfer of 1073741824 bytes"},
       0,
       0},
      {"total of exactly the largest transfer is taken", {Block(0, CoreVectorData::kMaxTransferBytes, 0, 4, 0)},
       {false}, {}, 0, 0},
      {"extra header longer than the transfer",
       {Block(0, 2, 0, 2).info(headerInfo(2, 0, 1))},
       {false},
       {e + "extra header of 8 bytes exceeds the transfer of 4 bytes"},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vector for each case, so no transfer state carries over from the one before.
    CoreVectorData vector;
    std::vector<bool> results;
    for (const Block& block : c.blocks) results.push_back(block.appendTo(vector));
    EXPECT_EQ(c.results, results);
    EXPECT_EQ(c.log, log_.take());
    EXPECT_EQ(c.flags, vector.flags());
    EXPECT_EQ(c.payload, vector.data()->size());
  }
}

// Block 0 is both first and last here, so one call starts, fills and finishes the transfer.
TEST(VectorReassembly, OneBlockHandsOverItsElements) {
  CoreVectorData vector;
  const Block block(0, 10, 0, 10);
  ASSERT_TRUE(block.appendTo(vector));
  EXPECT_EQ(0u, vector.flags());
  EXPECT_EQ(1u, vector.elementType());
  EXPECT_EQ(1000u, vector.timestamp());
  EXPECT_EQ(block.bytes, *vector.data());
  EXPECT_TRUE(vector.extraHeader()->empty());
  EXPECT_EQ("0.0.0", vector.extraHeaderVersion().toString());
  // Both flags are cleared at the handover, so a stray block 1 would now be refused rather than
  // appended.
  EXPECT_FALSE(vector.transferState().valid);
  EXPECT_FALSE(vector.transferState().complete);
}

TEST(VectorReassembly, ExtraHeaderIsSplitOffTheFirstBytes) {
  CoreVectorData vector;
  // One header word takes 4 bytes, exactly one float element. The 10 elements make 40 bytes,
  // arriving as 16, 16 and 8, of which 36 are payload.
  const uint32_t info = headerInfo(1, 0, 1, 0xAB);
  const Block blocks[] = {Block(0, 10, 0, 4, 4).info(info), Block(1, 10, 4, 4, 4), Block(2, 10, 8, 2, 4)};
  EXPECT_FALSE(blocks[0].appendTo(vector));
  // The buffer grows with the blocks, never beyond the transfer's payload.
  EXPECT_LT(vector.transferState().payload.capacity(), 36u);
  EXPECT_FALSE(blocks[1].appendTo(vector));
  // 28 bytes are held now. Doubling without the bound could go past the 36 that the transfer will
  // need.
  EXPECT_LE(vector.transferState().payload.capacity(), 36u);
  EXPECT_TRUE(blocks[2].appendTo(vector));
  // Element 0 has become the extra header, so the payload starts with element 1.
  EXPECT_EQ(Bytes(blocks[0].bytes.begin(), blocks[0].bytes.begin() + 4), *vector.extraHeader());
  ASSERT_EQ(36u, vector.data()->size());
  EXPECT_EQ(1, (*vector.data())[0]);   // element 1 comes first
  EXPECT_EQ(9, (*vector.data())[35]);  // element 9 last
  EXPECT_EQ(4u, vector.elementType());
  // Counts payload elements only: 36 / 4 = 9, although the transfer announced 10.
  EXPECT_EQ(9u, vector.elementCount());
  EXPECT_EQ("0.1.0", vector.extraHeaderVersion().toString());
  EXPECT_EQ(0xABu, vector.extraHeaderInfoTop());
  EXPECT_EQ(1000u, vector.timestamp());
}

// Every completed vector gets byte buffers of its own: a copy of a vector keeps
// its bytes when the object that reassembled it takes the next transfer.
TEST(VectorReassembly, EveryCompletedVectorHasBuffersOfItsOwn) {
  CoreVectorData vector;
  const uint32_t info = headerInfo(1, 0, 1);
  ASSERT_TRUE(Block(0, 4, 0, 4).info(info).appendTo(vector));
  // Shares both buffers with `vector`; the next two lines therefore copy the bytes themselves, to
  // have something independent to compare with after the second transfer.
  const CoreVectorData kept(vector);
  const Bytes payload = *kept.data();
  const Bytes header = *kept.extraHeader();
  Block next(0, 4, 0, 4);
  // Same sizes as the first transfer but different bytes, so reuse of the old buffers would show
  // up in `kept`. Of the 8 bytes, 4 go to the header and 4 to the payload.
  next.bytes.assign(8, 0xEE);
  ASSERT_TRUE(next.info(info).appendTo(vector));
  EXPECT_EQ(payload, *kept.data());
  EXPECT_EQ(header, *kept.extraHeader());
  EXPECT_EQ(Bytes(4, 0xEE), *vector.data());
}

// The vectors a node stored or handed on keep their bytes whatever shares buffers
// with the node's current value: clearing the last chunk, transferring or
// extracting the chunks leave the current value sharing the buffers of the last
// stored vector or of another node's current value.
TEST(VectorReassembly, StoredVectorsAreNeverOverwrittenByTheNextTransfer) {
  const struct {
    const char* name;
    // Each function brings the node into one of the sharing situations and returns the node that
    // holds the first vector, which must outlive the second transfer.
    std::function<std::shared_ptr<QzNode>(qzData<CoreVectorData>&)> hold;
  } cases[] = {
      {"clearLastBuffer",
       [](qzData<CoreVectorData>& node) {
         auto copy = node.cloneLastChunk();
         node.clearLastBuffer();
         return copy;
       }},
      {"transfer",
       [](qzData<CoreVectorData>& node) {
         auto target = node.cloneEmpty();
         node.transfer(target, 1);
         node.setChunkCount(1);
         return target;
       }},
      {"extractAll",
       [](qzData<CoreVectorData>& node) {
         std::shared_ptr<QzNode> extracted = node.extractAll().first;
         node.setChunkCount(1);
         return extracted;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qzData<CoreVectorData> node(true);
    node.setChunkCount(1);
    testing::vectorBlockEvent(0, 3, 0, 3, 100).appendTo(node);
    const std::shared_ptr<QzNode> held = c.hold(node);
    // The cast to a reference throws if the returned node has another type, so a wrong node ends
    // the test instead of being read.
    const auto& heldNode = dynamic_cast<const qzData<CoreVectorData>&>(*held);
    // A copy of the bytes rather than of the pointer: a shared pointer would follow an overwrite
    // and hide it.
    const Bytes heldCurrent = *heldNode.currentValue().data();
    // The second vector arrives in two blocks, so the check covers a transfer that grows its
    // buffer as well as one that fills it at once. Its first three elements equal the held vector,
    // and the longer payload tells the two apart.
    testing::vectorBlockEvent(0, 5, 0, 3, 200).appendTo(node);
    testing::vectorBlockEvent(1, 5, 3, 2, 200).appendTo(node);
    const auto& stored = heldNode.chunks().back()->samples.at(0);
    // Timestamp 100 identifies the first vector; the second carries 200.
    EXPECT_EQ(100u, stored.timestamp());
    // Elements 0, 1 and 2 as 16-bit values, low byte first.
    EXPECT_EQ((Bytes{0, 0, 1, 0, 2, 0}), *stored.data());
    EXPECT_EQ(heldCurrent, *heldNode.currentValue().data());
    EXPECT_EQ((Bytes{0, 0, 1, 0, 2, 0, 3, 0, 4, 0}), *node.lastDataChunk().samples.back().data());
  }
}

// A failed transfer hands over the timestamp of the last first block and the
// buffers the vector already had.
TEST(VectorReassembly, FailedTransferKeepsTheBuffersItHad) {
  CoreVectorData vector;
  ASSERT_TRUE(Block(0, 2, 0, 2).appendTo(vector));
  // Keeps the pointer, not the bytes, so the comparison below proves that the very same buffer is
  // still in place.
  const auto buffer = vector.data();
  // The block says type 2, but being refused it starts no transfer. The vector therefore reports
  // type 1 from the first transfer, next to the new timestamp.
  Block failed(0, 4, 0, 4, 2);
  failed.header.timeStamp = 5555;
  ASSERT_TRUE(failed.flags(2).appendTo(vector));
  EXPECT_EQ(2u, vector.flags());
  EXPECT_EQ(5555u, vector.timestamp());
  EXPECT_EQ(1u, vector.elementType());  // of the last transfer started
  EXPECT_EQ(buffer, vector.data());
  // The failure flag alone makes the vector invalid here, since its timestamp is not 0.
  EXPECT_FALSE(vector.isValid());
}

TEST(VectorData, ConstructionCopyingAndTransferState) {
  const CoreVectorData empty;
  EXPECT_EQ(0u, empty.elementType());
  EXPECT_TRUE(empty.data()->empty());
  EXPECT_FALSE(empty.isValid());

  const CoreVectorData bytes(Bytes{1, 2, 3});
  EXPECT_EQ(0u, bytes.elementType());
  // uint8 elements are one byte each, so the count equals the number of bytes.
  EXPECT_EQ(3u, bytes.elementCount());
  const CoreVectorData doubles(std::vector<double>{1.5, -2.5});
  EXPECT_EQ(5u, doubles.elementType());
  ASSERT_EQ(16u, doubles.data()->size());
  // Copied out with memcpy, because the buffer is an array of bytes. The second double begins at
  // byte 8.
  double second;
  std::memcpy(&second, doubles.data()->data() + 8, 8);
  EXPECT_EQ(-2.5, second);

  // A copy shares the buffers and starts without a transfer in progress.
  CoreVectorData collecting;
  // Leaves a transfer open with 4 of 10 elements received. Nothing has been handed over, so the
  // vector's own buffers are still empty.
  Block(0, 10, 0, 4).appendTo(collecting);
  const CoreVectorData copy(collecting);
  EXPECT_EQ(collecting.data(), copy.data());
  EXPECT_EQ(collecting.extraHeader(), copy.extraHeader());
  EXPECT_TRUE(collecting.transferState().valid);
  EXPECT_FALSE(copy.transferState().valid);

  // Assignment shares the buffers and keeps the target's own transfer.
  CoreVectorData target;
  // A timestamp other than 0 makes it visible that the assignment copies the source's 0.
  target.setTimestamp(3);
  target = bytes;
  EXPECT_EQ(bytes.data(), target.data());
  EXPECT_EQ(0u, target.timestamp());
  // Replaces the value in the middle of a transfer. The 4 elements already received stay in the
  // transfer state, so block 1 at offset 4 still fits and brings the count to 8.
  collecting = bytes;
  EXPECT_TRUE(collecting.transferState().valid);
  EXPECT_FALSE(Block(1, 10, 4, 4).appendTo(collecting));
  EXPECT_EQ(8u, collecting.transferState().receivedElements);
  EXPECT_TRUE(target.assign(doubles));
  EXPECT_EQ(doubles.data(), target.data());

  // Swapping the transfer state leaves the buffers in place.
  CoreVectorData other(std::vector<double>{1.0});
  other.setTimestamp(77);
  const auto collectingBuffer = collecting.data();
  const auto otherBuffer = other.data();
  // `other` takes over the open transfer with 8 of 10 elements, and `collecting` receives the
  // timestamp 77 and type 5 (double) while keeping its own buffer.
  collecting.swapTransferState(other);
  EXPECT_EQ(collectingBuffer, collecting.data());
  EXPECT_EQ(otherBuffer, other.data());
  EXPECT_EQ(77u, collecting.timestamp());
  EXPECT_EQ(5u, collecting.elementType());
  EXPECT_FALSE(collecting.transferState().valid);
  EXPECT_TRUE(other.transferState().valid);
  // Continues where `collecting` stopped: block 2 brings element 8 and block 3 element 9. That
  // completes all 10 elements, 20 bytes, in an object that never saw blocks 0 and 1.
  EXPECT_FALSE(Block(2, 10, 8, 1).appendTo(other));
  EXPECT_TRUE(Block(3, 10, 9, 1).appendTo(other));
  EXPECT_EQ(20u, other.data()->size());
  other.resetTransferState();
  EXPECT_EQ(0u, other.transferState().receivedElements);
}

TEST(VectorData, SetComplexDataReplacesTheBuffer) {
  CoreVectorData vector(Bytes{1, 2, 3, 4});
  // Holds on to the original four bytes; they must survive the replacement in `vector`.
  const CoreVectorData sharing(vector);
  vector.setComplexData({{1.0, 2.0}, {3.0, -4.0}});
  EXPECT_EQ(8u, vector.elementType());
  // Two complex doubles of 16 bytes each; the count follows the new element type, not the uint8
  // type the vector began with.
  EXPECT_EQ(2u, vector.elementCount());
  EXPECT_EQ((Bytes{1, 2, 3, 4}), *sharing.data());
  const auto span = vector.asComplexSpan();
  ASSERT_EQ(2u, span.size());
  EXPECT_EQ(std::complex<double>(3.0, -4.0), span[1]);
}

TEST(VectorData, ElementCountsAndVersions) {
  // The results of dividing 24 bytes by the element sizes 1, 2, 4, 8, 4, 8, 1, 8 and 16 for types
  // 0 to 8. Type 8 gives 1 because 24 / 16 is rounded down, and the unknown type 9 gives 0.
  const uint64_t expected[] = {24, 12, 6, 3, 6, 3, 24, 3, 1, 0};
  for (uint32_t type = 0; type <= 9; ++type) {
    EXPECT_EQ(expected[type], CoreVectorData(type, Bytes(24)).elementCount()) << "element type " << type;
  }

  // The packed values follow from major << 5 | minor: 0 | 2 = 2, 32 | 3 = 35 and 224 | 31 = 255.
  // The last is the highest version the bit fields can express.
  for (const auto& [info, packed, text] : {std::tuple{headerInfo(0, 0, 2), 2, "0.2.0"},
                                           std::tuple{headerInfo(0, 1, 3), 35, "1.3.0"},
                                           std::tuple{headerInfo(0, 7, 31), 255, "7.31.0"}}) {
    CoreVectorData v;
    // A transfer of one element without header words completes at once, which is what carries the
    // version from the transfer state into the vector.
    Block(0, 1, 0, 1).info(info).appendTo(v);
    EXPECT_EQ(packed, v.packedExtraHeaderVersion());
    EXPECT_EQ(text, v.extraHeaderVersion().toString());
  }
}

TEST(VectorData, PayloadAsIntegers) {
  // Appends the bytes of each argument in order, as they lie in memory. The argument's type sets
  // the width, so literals need the exact type: 2.5f adds 4 bytes and 2.5 adds 8.
  auto bytesOf = [](auto... values) {
    Bytes bytes;
    (
        [&](auto value) {
          const auto* p = reinterpret_cast<const uint8_t*>(&value);
          bytes.insert(bytes.end(), p, p + sizeof(value));
        }(values),
        ...);
    return bytes;
  };
  struct Case {
    uint32_t type;
    Bytes bytes;
    std::vector<int32_t> values;
  };
  // Wide integers keep their low 32 bits, so 0x123456789 becomes 0x23456789 and 0xFFFFFFFF becomes
  // -1. The doubles 1e300 and NaN fit no 64-bit integer and give 0. Text byte 0xFF reads as -1,
  // whereas the same byte as uint8 gives 255.
  const Case cases[] = {
      {0, Bytes{0, 200, 255}, {0, 200, 255}},
      {1, bytesOf(uint16_t{65535}, uint16_t{2}), {65535, 2}},
      {2, bytesOf(uint32_t{0xFFFFFFFF}), {-1}},
      {3, bytesOf(uint64_t{0x123456789}), {0x23456789}},
      {4, bytesOf(-2.7f, 3.9f), {-2, 3}},
      {5, bytesOf(-2.7, 4294967298.5, 1e300, std::nan("")), {-2, 2, 0, 0}},
      {6, Bytes{0x41, 0xFF}, {65, -1}},
      {7, Bytes(16), {}},
      {8, Bytes(16), {}},
      {9, Bytes(16), {}},
      // Remainder bytes are ignored.
      {1, Bytes{1, 0, 7}, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.values, CoreVectorData(c.type, c.bytes).toElementVector(c.type)) << "element type " << c.type;
  }
}

// A Dorvan vector handed over from one transfer of uint8 elements: the raw
// header of the given version, then the payload.
template <class V>
V withHeader(const Bytes& header, uint32_t major, uint32_t minor, const Bytes& payload = {}) {
  V vector;
  // With uint8 elements the element count equals the byte count. The pattern bytes made by the
  // constructor are replaced just below.
  Block block(0, header.size() + payload.size(), 0, static_cast<uint32_t>(header.size() + payload.size()), 0);
  block.bytes = header;
  block.bytes.insert(block.bytes.end(), payload.begin(), payload.end());
  // The size is sent in 32-bit words, so the header length must be a multiple of 4. With 50 bytes,
  // for example, only 12 words would be announced and the last 2 bytes would land in the payload.
  block.info(headerInfo(static_cast<uint32_t>(header.size() / 4), major, minor));
  // ADD_FAILURE is used because the ASSERT macros return without a value, which a function
  // returning V does not allow.
  if (!block.appendTo(vector)) ADD_FAILURE() << "transfer not handed over";
  return vector;
}

// A 52-byte header whose numbers are chosen to differ between fields, so that reading a wrong
// offset gives a wrong value. The last 4 bytes, from offset 48, hold the two 16-bit source fields
// that version 0.1 does not read.
Bytes demodulatorHeader() {
  Bytes h(52, 0);
  // Writes as many bytes as the type of `value` has, so the explicit integer types at the calls
  // fix the field widths; 0.5 and 1e6 are doubles of 8 bytes.
  auto put = [&](size_t at, auto value) { std::memcpy(h.data() + at, &value, sizeof(value)); };
  put(0, uint64_t{123456789});
  put(8, uint32_t{7});
  // Any value but 0 and 1 would do to show that the decoder turns the byte into a plain true.
  h[12] = 3;
  h[13] = 4;
  put(16, uint32_t{16});
  put(20, uint32_t{20});
  put(24, uint32_t{24});
  put(28, uint32_t{28});
  put(32, 0.5);
  put(40, 1e6);
  put(48, uint16_t{2});
  put(50, uint16_t{5});
  return h;
}

// 64 bytes, or 16 words. The fields from offset 48 on, segments to missed triggers, lie beyond the
// 48 bytes that a version 0.1 header needs.
Bytes scopeHeader(uint32_t formatFlags, double scaling) {
  Bytes h(64, 0);
  auto put = [&](size_t at, auto value) { std::memcpy(h.data() + at, &value, sizeof(value)); };
  put(0, uint64_t{1111});
  put(8, uint32_t{4});
  put(12, formatFlags);
  put(16, scaling);
  put(24, 2e6);
  put(32, uint64_t{999});
  put(40, uint32_t{3});
  put(44, uint32_t{8});
  put(48, uint32_t{2});
  put(52, uint32_t{6});
  put(56, uint32_t{1});
  put(60, uint32_t{9});
  return h;
}

TEST(DorvanVectors, DemodulatorHeaderByVersion) {
  const auto v2 = withHeader<DorvanDemodulatorVectorData>(demodulatorHeader(), 0, 2);
  const auto& h = v2.parsedHeader();
  EXPECT_TRUE(v2.headerParsed());
  EXPECT_EQ(123456789u, h.timestamp);
  EXPECT_EQ(7u, h.timestampdiff);
  EXPECT_TRUE(h.abortconfig);
  EXPECT_EQ(4u, h.triggersource);
  EXPECT_EQ(16u, h.triggerlength);
  EXPECT_EQ(28u, h.awgtag);
  EXPECT_EQ(0.5, h.scaling);
  EXPECT_EQ(1e6, h.centerfreq);
  EXPECT_EQ(2u, h.oscillatorsource);
  EXPECT_EQ(5u, h.signalsource);

  // Version 0.1 stops before the source fields; 0.3 reads like 0.2; 0.0 reads
  // nothing but counts as parsed.
  const auto v1 = withHeader<DorvanDemodulatorVectorData>(demodulatorHeader(), 0, 1);
  // Scaling ends at byte 40 and is read in version 0.1, while the source field keeps its default
  // 0, although its bytes are present in the header.
  EXPECT_EQ(0.5, v1.parsedHeader().scaling);
  EXPECT_EQ(0u, v1.parsedHeader().signalsource);
  EXPECT_EQ(5u, withHeader<DorvanDemodulatorVectorData>(demodulatorHeader(), 0, 3).parsedHeader().signalsource);
  const auto v0 = withHeader<DorvanDemodulatorVectorData>(demodulatorHeader(), 0, 0);
  EXPECT_TRUE(v0.headerParsed());
  EXPECT_EQ(0u, v0.parsedHeader().timestamp);
  EXPECT_EQ(0.0, v0.parsedHeader().scaling);
}

TEST(DorvanVectors, ScopeAndResultLoggerHeaders) {
  const auto scope = withHeader<DorvanScopeVectorData>(scopeHeader(0x10000, 0.25), 0, 2);
  const DorvanScopeHeader& s = scope.parsedHeader();
  EXPECT_EQ(1111u, s.sampletimestamp);
  EXPECT_EQ(4u, s.dt);
  EXPECT_EQ(0x10000u, s.formatFlags);
  EXPECT_EQ(0.25, s.scaling);
  EXPECT_EQ(999u, s.triggertimestamp);
  EXPECT_EQ(8u, s.averagecount);
  EXPECT_EQ(2u, s.segments);
  EXPECT_EQ(6u, s.totalsegments);
  EXPECT_EQ(1u, s.firstsegmentindex);
  EXPECT_EQ(9u, s.missedtriggers);
  Bytes firstPart = scopeHeader(0, 0.25);
  // Cut to the 48 bytes that version 0.1 needs, so the segment fields are absent from the data
  // altogether.
  firstPart.resize(48);
  const auto scope1 = withHeader<DorvanScopeVectorData>(firstPart, 0, 1);
  EXPECT_EQ(0.25, scope1.parsedHeader().scaling);
  EXPECT_EQ(1u, scope1.parsedHeader().segments);  // default

  // No transfer has taken place, so these are the values a decoder starts from. Scaling and
  // segment count begin at 1, not 0.
  const DorvanScopeVectorData defaults;
  EXPECT_EQ(1.0, defaults.parsedHeader().scaling);
  EXPECT_EQ(1u, defaults.parsedHeader().totalsegments);
  EXPECT_FALSE(defaults.headerParsed());

  Bytes logger(32, 0);
  // All eight bytes differ, so a shifted or reordered read cannot give the same number.
  const uint64_t word0 = 0x0102030405060708;
  const double scaling = 3.5;
  std::memcpy(logger.data(), &word0, 8);
  // Sets only the lowest byte of the 32-bit field; the other three stay 0, so the field reads as 9
  // on a little-endian machine. The same holds for the 10 at offset 12.
  logger[8] = 9;
  logger[12] = 10;
  std::memcpy(logger.data() + 16, &scaling, 8);
  const auto result = withHeader<DorvanResultLoggerVectorData>(logger, 0, 4);
  EXPECT_EQ(word0, result.parsedHeader().headerWord0);
  EXPECT_EQ(9u, result.parsedHeader().headerWord1);
  EXPECT_EQ(10u, result.parsedHeader().headerWord2);
  EXPECT_EQ(3.5, result.parsedHeader().scaling);
  EXPECT_EQ(1.0, DorvanResultLoggerVectorData().parsedHeader().scaling);
}

TEST(DorvanVectors, UnknownMajorVersionIsRefused) {
  const std::string text =
      "The extra header version sent by the device (1.0.0) is not supported. Consider to upgrade the Tellis API.";
  DorvanDemodulatorVectorData vector;
  Block block(0, 52, 0, 52, 0);
  block.bytes = demodulatorHeader();
  block.info(headerInfo(13, 1, 0));
  // The exception comes out of appendBlock itself, from the header parsing that follows the
  // handover of the buffers.
  VORLIX_EXPECT_THROW_TEXT(block.appendTo(vector), QZVersionException, text);
  // The transfer is over and the vector holds the new header already.
  EXPECT_FALSE(vector.transferState().valid);
  EXPECT_EQ(52u, vector.extraHeader()->size());
  // Assigning such a vector refuses it as well; copying does not parse.
  const DorvanDemodulatorVectorData copy(vector);
  DorvanDemodulatorVectorData target;
  // The assignment parses because the source's extra header is not empty; assign goes the same way
  // and must refuse with the same text.
  VORLIX_EXPECT_THROW_TEXT(target = vector, QZVersionException, text);
  VORLIX_EXPECT_THROW_TEXT(target.assign(vector), QZVersionException, text);
  DorvanScopeVectorData scope;
  // These 4 bytes would also be too short for a scope header. That the version error is expected
  // shows that the major version is judged before the length.
  Block scopeBlock(0, 4, 0, 4, 0);
  scopeBlock.info(headerInfo(1, 2, 1));
  VORLIX_EXPECT_THROW_TEXT(
      scopeBlock.appendTo(scope), QZVersionException,
      "The extra header version sent by the device (2.1.0) is not supported. Consider to upgrade the Tellis API.");
}

TEST_F(VectorLogTest, ShortExtraHeaderIsNotRead) {
  // A version 0.2 demodulator header needs 52 bytes; this one has 48.
  Bytes header = demodulatorHeader();
  // 48 bytes are 12 words, so the two source fields at offsets 48 and 50 are missing.
  header.resize(48);
  const auto vector = withHeader<DorvanDemodulatorVectorData>(header, 0, 2);
  // A short header is no exception: the transfer still completes and the fields keep their
  // defaults. Only the log and headerParsed() tell that nothing was read.
  EXPECT_FALSE(vector.headerParsed());
  EXPECT_EQ(0u, vector.parsedHeader().timestamp);
  const auto scope = withHeader<DorvanScopeVectorData>(Bytes(8), 0, 1);
  EXPECT_FALSE(scope.headerParsed());
  EXPECT_EQ(1.0, scope.parsedHeader().scaling);
  const Strings log = log_.take();
  ASSERT_FALSE(log.empty());
  // Only the first and the last message are compared, which leaves open how many are logged in
  // between.
  EXPECT_EQ("[error] Vector extra header of 48 bytes too short for version 0.2.0 (52 bytes needed), not parsed.",
            log.front());
  EXPECT_EQ("[error] Vector extra header of 8 bytes too short for version 0.1.0 (48 bytes needed), not parsed.",
            log.back());
}

TEST(DorvanVectors, AssignmentGivesAnEqualVector) {
  const auto source = withHeader<DorvanScopeVectorData>(scopeHeader(0x10000, 0.25), 0, 2);
  DorvanScopeVectorData target;
  target = source;
  EXPECT_TRUE(target.headerParsed());
  EXPECT_EQ(0.25, target.parsedHeader().scaling);
  EXPECT_EQ(9u, target.parsedHeader().missedtriggers);
  EXPECT_EQ(source.extraHeader(), target.extraHeader());
  const DorvanScopeVectorData copy(source);
  EXPECT_EQ(9u, copy.parsedHeader().missedtriggers);
  // A default vector assigned over a parsed one restores the defaults.
  target = DorvanScopeVectorData();
  EXPECT_EQ(1.0, target.parsedHeader().scaling);
  EXPECT_FALSE(target.headerParsed());
}

// Scope vector with the given header fields and int32 payload.
DorvanScopeVectorData scopeVector(uint32_t formatFlags, double scaling, const std::vector<int32_t>& values) {
  // Each value takes 4 bytes. With 3 values the stream is 64 + 12 = 76 bytes, or 19 int32
  // elements, and the 16 header words leave just the samples as payload.
  Bytes payload(values.size() * 4);
  std::memcpy(payload.data(), values.data(), payload.size());
  DorvanScopeVectorData vector;
  Bytes stream = scopeHeader(formatFlags, scaling);
  stream.insert(stream.end(), payload.begin(), payload.end());
  // The stream as int32 elements: 16 of header and one per value.
  Block block(0, stream.size() / 4, 0, static_cast<uint32_t>(stream.size() / 4), 2);
  block.bytes = stream;
  block.info(headerInfo(16, 0, 2));
  EXPECT_TRUE(block.appendTo(vector));
  return vector;
}

TEST(DorvanVectors, ScopeDecoding) {
  // Format flag 0x10000 makes the decoder read the samples as pairs. With scaling 0.5 the second
  // pair, -6 and 8, becomes (-3, 4).
  auto complex = scopeVector(0x10000, 0.5, {2, 4, -6, 8, 10, 12});
  // Copies only the base part, sharing the undecoded buffer of 6 × 4 = 24 bytes. Decoding has to
  // put a new buffer in place for this copy to keep them.
  const CoreVectorData raw(complex);
  complex.decode();
  EXPECT_EQ(8u, complex.elementType());
  ASSERT_EQ(3u, complex.asComplexSpan().size());
  EXPECT_EQ(std::complex<double>(-3.0, 4.0), complex.asComplexSpan()[1]);
  EXPECT_EQ(24u, raw.data()->size());  // copies keep the raw samples
  EXPECT_NE(raw.data(), complex.data());

  // Seven samples make three pairs; the last one has no partner and is dropped.
  auto odd = scopeVector(0x10000, 0.5, {2, 4, -6, 8, 10, 12, 14});
  odd.decode();
  EXPECT_EQ(3u, odd.elementCount());

  // Without the flag each sample becomes one double, so all seven remain. The last starts at byte
  // 6 × 8 = 48 and is 14 × 0.5 = 7.
  auto real = scopeVector(0x0, 0.5, {2, 4, -6, 8, 10, 12, 14});
  real.decode();
  EXPECT_EQ(5u, real.elementType());
  ASSERT_EQ(7u, real.elementCount());
  double last;
  std::memcpy(&last, real.data()->data() + 48, 8);
  EXPECT_EQ(7.0, last);
}

TEST(DorvanVectors, WaveformDecoding) {
  // The scale is 1 / 131071, so the first two values become exactly 1 and -1. The third has no
  // partner and yields no complex element.
  const std::vector<int32_t> values{131071, -131071, 65536};
  DorvanWaveformVectorData vector;
  // The cast selects the base class assignment, which accepts a plain int32 vector as the source.
  // The byte range covers the three values of 4 bytes each.
  static_cast<CoreVectorData&>(vector) = CoreVectorData(2, Bytes(reinterpret_cast<const uint8_t*>(values.data()),
                                                                 reinterpret_cast<const uint8_t*>(values.data()) + 12));
  vector.decode();
  ASSERT_EQ(1u, vector.asComplexSpan().size());
  EXPECT_EQ(std::complex<double>(1.0, -1.0), vector.asComplexSpan()[0]);
  EXPECT_EQ(7.629452739355006e-06, DorvanWaveformVectorData::kScale);
}

// Offers the two queries that applyTimeBase makes and records the paths it asks for. The fixed
// answers 0.25 and 1.0 make the expected factor 1 / (0.25 × 1.0) = 4.
struct FakeSession {
  double getTimeBase(const std::string& path) {
    paths.push_back(path);
    return 0.25;
  }
  double getMaxDemodRate(const std::string&) { return 1.0; }
  Strings paths;
};

TEST(DorvanVectors, DemodulatorTimeBase) {
  auto vector = withHeader<DorvanDemodulatorVectorData>(demodulatorHeader(), 0, 2);
  FakeSession session;
  vector.applyTimeBase("/dev2/qachannels/0/readout", session);
  EXPECT_EQ(Strings{"/dev2/qachannels/0/readout"}, session.paths);
  EXPECT_EQ(28u, vector.parsedHeader().timestampdiff);  // 7 × 4 ticks
  EXPECT_TRUE(vector.timeBaseApplied());
  // Here the factor is 1 / (0.125 × 0.5) = 16. It multiplies the value already converted, 28, to
  // 448: a second call is not ignored, so callers must consult timeBaseApplied() to convert only
  // once.
  vector.applyTimeBase(0.125, 0.5);  // 16 ticks, applied again
  EXPECT_EQ(28u * 16, vector.parsedHeader().timestampdiff);
  // A rate of 0 would mean a division by zero, and is answered with an exception.
  EXPECT_THROW(vector.applyTimeBase(0.25, 0.0), QZAPIException);
}

// Dorvan scope vectors arriving in events are decoded before they are stored;
// a failed transfer is stored undecoded.
TEST(DorvanVectors, NodeStoresDecodedScopeVectors) {
  qzData<DorvanScopeVectorData> node(true);
  testing::TestEvent event(QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA, "/dev3/scopes/0/wave");
  // Serves only as a source of raw bytes: its extra header and its undecoded samples are joined
  // again below to form the stream of the event.
  const DorvanScopeVectorData source = scopeVector(0, 2.0, {1, 2, 3});
  // 16 header words and 3 samples, all sent as int32 elements.
  Block block(0, 19, 0, 19, 2);
  block.bytes = *source.extraHeader();
  block.bytes.insert(block.bytes.end(), source.data()->begin(), source.data()->end());
  block.info(headerInfo(16, 0, 2));
  event.addBytes(&block.header, kQZVectorDataHeaderBytes);
  event.addBytes(block.bytes.data(), block.bytes.size(), false);
  event.appendTo(node);
  ASSERT_EQ(1u, node.lastDataChunk().samples.size());
  const DorvanScopeVectorData& stored = node.lastDataChunk().samples[0];
  // The samples went in as type 2 (int32); type 5 (double) shows that decoding took place on the
  // way into the chunk.
  EXPECT_EQ(5u, stored.elementType());
  EXPECT_EQ(3u, stored.elementCount());
  EXPECT_EQ(9u, stored.parsedHeader().missedtriggers);
  EXPECT_FALSE(node.currentValue().headerParsed());
}

TEST(SetVectorDispatcher, TypedCopies) {
  const std::complex<double> values[] = {{1, 2}, {3, 4}, {5, 6}};
  CoreVectorData target(std::vector<double>{9.0});
  // Set so that the 0 expected below proves that the whole vector is replaced, and not just its
  // bytes and type.
  target.setTimestamp(12);
  setVectorData(target, QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, values, 3);
  EXPECT_EQ(8u, target.elementType());
  // Three elements of 16 bytes.
  EXPECT_EQ(48u, target.data()->size());
  EXPECT_EQ(values[2], target.asComplexSpan()[2]);
  EXPECT_EQ(0u, target.timestamp());

  const char text[] = "abc";
  // The count 3 leaves out the terminating zero. Text is stored as plain bytes, so the vector
  // reports type 0 (uint8) and not the text type that was passed.
  setVectorData(target, QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, text, 3);
  EXPECT_EQ(0u, target.elementType());
  EXPECT_EQ((Bytes{'a', 'b', 'c'}), *target.data());

  const uint16_t words[] = {1, 65535};
  // Uses the dispatcher directly: the template argument picks the element type that setVectorData
  // otherwise takes as a number.
  SetVectorDispatcher dispatcher{target, words, 2};
  dispatcher.apply<uint16_t>();
  EXPECT_EQ(1u, target.elementType());
  EXPECT_EQ(2u, target.elementCount());

  // A null pointer is accepted together with a count of 0. The vector becomes empty, yet still
  // takes on the requested type.
  setVectorData(target, QZ_VECTOR_ELEMENT_TYPE_FLOAT, nullptr, 0);
  EXPECT_EQ(4u, target.elementType());
  EXPECT_TRUE(target.data()->empty());
  setVectorData(target, QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, nullptr, 0);
  EXPECT_EQ(0u, target.elementType());

  // The pointer is kept to show that an unknown type is refused before the target is changed.
  const auto before = target.data();
  VORLIX_EXPECT_THROW_TEXT(setVectorData(target, 9, words, 2), QZTypeMismatchException,
                           "Unknown vector element type 9");
  EXPECT_EQ(before, target.data());
}

}  // namespace
}  // namespace vorlix
