#include "connection/binmsg/api_deserializer.h"

#include <cstring>

#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/message_type.h"
#include "connection/binmsg/state_engine.h"
#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "nodedata/qz_event.h"

namespace vorlix {

namespace {

bool isVectorType(uint32_t valueType) {
  return valueType == QZ_VALUE_TYPE_VECTOR_DATA || (valueType >= 69 && valueType <= 72);
}

}  // namespace

uint64_t setEventData(const uint8_t* cursor, const uint8_t* end, QZEvent& event) {
  event.value = event.data;
  if (isVectorType(event.valueType)) return setEventVectorData(cursor, end, event);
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

uint64_t setEventVectorData(const uint8_t*, const uint8_t*, QZEvent&) {
  VORLIX_THROW(QZException("Vector values cannot be decoded by this connection yet."));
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
