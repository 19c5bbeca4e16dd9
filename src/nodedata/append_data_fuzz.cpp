// Appends arbitrary event data to the node of its value type: every record must be
// refused or read within the valid bytes. The record is reused between inputs
// with everything beyond the valid bytes poisoned, so a read past them is caught.
//
// Input: u32 value type, u32 count, u8 API level, then the event's data bytes.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "nodedata/make_node.h"
#include "nodedata/qz_event.h"
#include "nodedata/testsupport/poisoned_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  using namespace vorlix;
  if (size < 9) return 0;
  static testing::PoisonedEvent record;
  uint32_t valueType;
  uint32_t count;
  std::memcpy(&valueType, input, 4);
  std::memcpy(&count, input + 4, 4);
  const auto level = static_cast<QZAPIVersion_enum>(input[8] % 7);
  QZEvent& event = record.fill(input + 9, size - 9);
  const uint64_t dataBytes = size - 9 < kQZEventDataSize ? size - 9 : kQZEventDataSize;
  event.valueType = valueType;
  event.count = count;
  std::strcpy(event.path, "/dev1/fuzz");
  try {
    std::unique_ptr<QzNode> node = makeNode(static_cast<QZValueType_enum>(valueType), level);
    node->appendData(event, dataBytes);
    node->appendData(event, dataBytes);
  } catch (const std::exception&) {
  }
  return 0;
}
