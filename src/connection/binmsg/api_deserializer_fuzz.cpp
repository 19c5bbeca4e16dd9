// Fuzzes the decoders of received binary-protocol frames: a value frame into an
// event record (plain values and vector blocks) and on into node data, as poll and
// the high-level get do, and the readers of error, acknowledgement and count
// blocks. Each block lies in a buffer of exactly its bytes, and the reused event
// record is poisoned beyond the bytes the decoder reports, so that a read beyond
// what arrived is caught.
//
// Input: one selector byte (bit 0: a value frame or an error frame; bits 1-3: the
// API level), then the frame's block.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "connection/binmsg/binmsg_lazy_node_event.h"
#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/message_type.h"
#include "connection/binmsg/session_raw_sequence.h"
#include "foundation/qz_exception.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_event.h"
#include "nodedata/testsupport/poisoned_event.h"

namespace {

using namespace vorlix;

void decodeValue(const SessionRawSequence& frame, QZAPIVersion_enum level, testing::PoisonedEvent& record) {
  uint64_t bytes = 0;
  try {
    bytes = BinmsgLazyNodeEvent(frame).populate(record.open());
  } catch (const QZException&) {
    record.close(0);
    return;
  }
  if (bytes > kQZEventDataSize) __builtin_trap();
  const QZEvent& event = record.close(bytes);
  try {
    std::unique_ptr<QzNode> node = makeNode(event, level);
    node->appendData(event, bytes);
  } catch (const std::exception&) {
  }
}

void readReplyBlocks(const SessionRawSequence& frame) {
  try {
    const auto [code, text] = readErrorPayload(frame);
    if (text && text->size() > frame.size) __builtin_trap();
  } catch (const QZException&) {
  }
  try {
    reportCommandError(frame);
  } catch (const QZException&) {
  }
  try {
    handleCommandStatus(frame, "/dev1/fuzz");
  } catch (const QZException&) {
  }
  try {
    const uint8_t* cursor = frame.data;
    const uint8_t* end = frame.data + frame.size;
    while (true) readString(cursor, end);
  } catch (const QZException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static testing::PoisonedEvent record;
  static const QZAPIVersion_enum kLevels[] = {QZ_API_LEVEL_1, QZ_API_LEVEL_4, QZ_API_LEVEL_5, QZ_API_LEVEL_6};
  if (size < 1 || size - 1 > kQZEventDataSize + 1024) return 0;
  const uint8_t selector = input[0];
  const std::vector<uint8_t> block(input + 1, input + size);
  SessionRawSequence frame;
  frame.type = toWire((selector & 1) == 0 ? MessageType::Value : MessageType::Error);
  frame.size = static_cast<uint32_t>(block.size());
  frame.data = block.empty() ? nullptr : block.data();
  if (frame.type == toWire(MessageType::Value)) decodeValue(frame, kLevels[(selector >> 1) % 4], record);
  readReplyBlocks(frame);
  return 0;
}
