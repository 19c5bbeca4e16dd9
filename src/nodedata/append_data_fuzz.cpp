// Appends arbitrary event data to the node of its value type: every record must be
// refused or read within the valid bytes.
//
// Input: u32 value type, u32 count, u8 API level, then the event's data bytes.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "nodedata/make_node.h"
#include "nodedata/qz_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  using namespace vorlix;
  if (size < 9) return 0;
  static QZEvent* event = new QZEvent();
  uint32_t valueType;
  uint32_t count;
  std::memcpy(&valueType, input, 4);
  std::memcpy(&count, input + 4, 4);
  const auto level = static_cast<QZAPIVersion_enum>(input[8] % 7);
  const size_t dataBytes = std::min(size - 9, kQZEventDataSize);
  event->valueType = valueType;
  event->count = count;
  std::strcpy(event->path, "/dev1/fuzz");
  event->value = event->data;
  std::memcpy(event->data, input + 9, dataBytes);
  try {
    std::unique_ptr<QzNode> node = makeNode(static_cast<QZValueType_enum>(valueType), level);
    node->appendData(*event, dataBytes);
    node->appendData(*event, dataBytes);
  } catch (const std::exception&) {
  }
  return 0;
}
