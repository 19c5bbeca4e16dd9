/*
 * Decodes a received value frame into an event record: type, count and path come first, then the
 * value's bytes. fillEvent reads that head and gives the rest to setEventData, which copies plain
 * values as they are and passes vector types to setEventVectorData. There the wire block is
 * rewritten as a record header followed by the block's data. The returned length tells how much of
 * the event's data area was written; bytes beyond it keep whatever an earlier event left there.
 */
#include "connection/binmsg/api_deserializer.h"

#include <algorithm>
#include <cstring>

#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/escape_text.h"
#include "connection/binmsg/message_type.h"
#include "connection/binmsg/state_engine.h"
#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/number_conversions.h"
#include "foundation/result_code.h"
#include "foundation/vector_element_type.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"

namespace vorlix {

namespace {

constexpr uint16_t kVectorBlockHeaderBytes = 32;
// Room for a block's bytes behind the record header, and for a terminated text.
constexpr uint64_t kMaxVectorDataBytes = 4194000;
constexpr uint64_t kMaxAsciizElements = 4193999;

// Copies bytewise, because the record is a plain byte array in which a typed pointer could break
// alignment and aliasing rules.
template <class T>
void storeValue(uint8_t* at, T value) noexcept {
  std::memcpy(at, &value, sizeof(T));
}

}  // namespace

// The value pointer refers to the record's own data area, so a bytewise copy of the event would
// still point into the old record.
uint64_t setEventData(const uint8_t* cursor, const uint8_t* end, QZEvent& event) {
  event.value = event.data;
  if (isVectorValueType(event.valueType)) return setEventVectorData(cursor, end, event);
  // A plain value without data is accepted as zero bytes, whereas the vector path above treats a
  // null cursor as corruption.
  if (cursor == nullptr || end == nullptr) return 0;
  if (cursor > end) reportCorruptedData();
  const auto size = static_cast<size_t>(end - cursor);
  if (size > kQZEventDataSize) {
    VORLIX_LOG(error) << "Node data larger than max event size";
    VORLIX_THROW(ApiLengthException());
  }
  std::memcpy(event.data, cursor, size);
  return size;
}

uint64_t setEventVectorData(const uint8_t* cursor, const uint8_t* end, QZEvent& event) {
  event.value = event.data;
  // The smallest block is ten bytes: an eight-byte timestamp and a two-byte block length.
  if (cursor == nullptr || end < cursor || end - cursor < 10) reportCorruptedData();
  uint8_t* record = event.data;
  // Clears the header so that fields not stored below read as zero, also in the early return for a
  // failed transfer.
  std::memset(record, 0, kQZVectorDataHeaderBytes);
  const uint64_t timestamp = readU64(cursor, end);
  const uint16_t blockLength = readU16(cursor, end);
  storeValue<uint64_t>(record, timestamp);

  if (blockLength == 0 || blockLength == 4) {
    record[36] = 2;  // transfer failed
    if (blockLength == 4) {
      // The status block must hold its full four bytes, although just the first two are read.
      if (end - cursor < 4) reportCorruptedData();
      const uint16_t status = readU16(cursor, end);
      VORLIX_LOG(error) << "Error on vector read: " << errorCodeToText(replyStatusToResultCode(status));
    } else {
      VORLIX_LOG(error) << "Found a vector transfer error by payload length 0, which will trigger a flag 0x02.";
    }
    return kQZVectorDataHeaderBytes;
  }

  if (blockLength < kVectorBlockHeaderBytes) reportCorruptedData();
  uint32_t header[8];
  for (uint32_t& word : header) word = readU32(cursor, end);
  const uint32_t blockCount = header[0];
  const uint32_t blockIndex = header[1];
  const uint32_t elementType = header[2];
  const uint64_t totalBytes = header[3];
  const uint32_t errorFlag = header[4];
  // The offset arrives in 32-bit words: 8 words are 32 bytes, which is element 4 of a vector of
  // doubles.
  const uint64_t offsetBytes = uint64_t{header[5]} * 4;
  const uint32_t extraHeaderWord = header[7];
  const uint64_t dataBytes = blockLength - kVectorBlockHeaderBytes;
  if (static_cast<uint64_t>(end - cursor) < dataBytes) reportCorruptedData();
  if (dataBytes > kMaxVectorDataBytes) {
    VORLIX_LOG(error) << "Vector frame larger than max event size";
    VORLIX_THROW(ApiLengthException());
  }
  std::memcpy(record + kQZVectorDataHeaderBytes, cursor, dataBytes);
  const uint32_t elementSize = elementTypeSize(elementType);
  if (elementSize == 0) VORLIX_THROW(ApiLengthException());

  // Data running past the announced total is not counted. With a total of 80 bytes, an offset of
  // 64 and 32 bytes of data, 16 bytes remain, or two doubles; an offset at or past the total gives
  // 0.
  const uint64_t blockBytes =
      offsetBytes + dataBytes > totalBytes ? (offsetBytes < totalBytes ? totalBytes - offsetBytes : 0) : dataBytes;
  const auto blockElements = static_cast<uint32_t>(blockBytes / elementSize);
  storeValue<uint32_t>(record + 12, blockIndex);
  storeValue<uint64_t>(record + 16, totalBytes / elementSize);
  storeValue<uint64_t>(record + 24, offsetBytes / elementSize);
  storeValue<uint32_t>(record + 32, blockElements);
  // Bit 0 marks the last block, bit 1 a failed transfer; block index 2 of 3 with an error gives 3.
  record[36] = static_cast<uint8_t>((blockIndex + 1 == blockCount ? 1 : 0) | (errorFlag != 0 ? 2 : 0));
  record[37] = static_cast<uint8_t>(elementType);
  storeValue<uint32_t>(record + 40, extraHeaderWord);
  uint64_t written = kQZVectorDataHeaderBytes + dataBytes;

  if (elementType == QZ_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    const char* text = reinterpret_cast<const char*>(record + kQZVectorDataHeaderBytes);
    const size_t length = strnlen(text, blockElements);
    if (length != blockElements) {
      VORLIX_LOG(warning) << "Vector frame of type ASCIIZ contains null-characters ("
                          << escapeControlCharacters(detail::eventPath(event)) << "). The number of vector elements ("
                          << blockElements << ") does not match the string length (" << length << ").";
    }
    if (blockElements > kMaxAsciizElements) VORLIX_THROW(ApiLengthException());
    // The terminator may lie one byte behind the copied data, so the returned length grows with
    // it: "abc" reports the header plus 4 bytes.
    record[kQZVectorDataHeaderBytes + blockElements] = 0;
    written = std::max<uint64_t>(written, kQZVectorDataHeaderBytes + blockElements + 1);
  }
  return written;
}

namespace ApiDeserializer {

uint64_t fillEvent(const SessionRawSequence& frame, QZEvent& event) {
  if (frame.type != toWire(MessageType::Value)) {
    VORLIX_THROW(QZException("The message sequence contents do not represent a node value."));
  }
  const uint8_t* cursor = frame.data;
  const uint8_t* end = frame.data + frame.size;
  event.valueType = readU16(cursor, end);
  event.count = readU32(cursor, end);
  const uint16_t pathLength = readU16(cursor, end);
  // One byte of the path array is kept for the terminator written below.
  if (pathLength >= kQZEventPathSize) {
    VORLIX_THROW(QZException("The node path contained in the message sequence is too large."));
  }
  if (static_cast<size_t>(end - cursor) < pathLength) reportCorruptedData();
  std::memcpy(event.path, cursor, pathLength);
  event.path[pathLength] = '\0';
  cursor += pathLength;
  return setEventData(cursor, end, event);
}

}  // namespace ApiDeserializer

}  // namespace vorlix
