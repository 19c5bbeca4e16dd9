// libFuzzer entry point: scope packets of arbitrary content through the scope
// reassembly as poll drives it, and every delivered shot on into node data. The
// input is a run of records, each a u24 length followed by that many bytes of a
// value-frame block; the first byte picks the API level. Each block lies in a
// buffer of exactly its bytes, and the reused event record is poisoned beyond the
// bytes a delivery reports, so that a read beyond what arrived is caught.
//
// A shot is padded with zeros up to the length its header requests (up to 2^32
// samples per channel), so a few bytes can make a long run of full deliveries:
// the run stops once kMaxDeliveredBytes were delivered.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "connection/binmsg/scope_frame_assembler.h"
#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_event.h"
#include "nodedata/testsupport/poisoned_event.h"

namespace {

using namespace vorlix;

constexpr uint64_t kMaxDeliveredBytes = uint64_t{8} << 20;

// Records beyond this size are mostly the zeros of padding; copying them into
// node data makes an input a hundred times slower and shows nothing new.
constexpr uint64_t kMaxAppendedBytes = uint64_t{1} << 20;

// Appends a delivered shot to the node of the path, made by the first one.
void appendShot(std::unique_ptr<QzNode>& node, testing::PoisonedEvent& record, uint64_t bytes,
                QZAPIVersion_enum level, uint64_t& delivered) {
  if (bytes > kQZEventDataSize) __builtin_trap();
  delivered += bytes;
  const QZEvent& event = record.close(bytes);
  if (bytes > kMaxAppendedBytes) return;
  try {
    if (!node) node = makeNode(event, level);
    node->appendData(event, bytes);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::PoisonedEvent record;
  if (size < 1) return 0;
  static const QZAPIVersion_enum levels[] = {QZ_API_LEVEL_1, QZ_API_LEVEL_4, QZ_API_LEVEL_6};
  const QZAPIVersion_enum level = levels[data[0] % 3];
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t at = 1; at + 3 <= size;) {
    const size_t length = data[at] | size_t{data[at + 1]} << 8 | size_t{data[at + 2]} << 16;
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    blocks.emplace_back(data + at, data + at + n);
    at += n;
  }
  ReceiveDeque deque;
  uint64_t sequence = 0;
  for (const auto& block : blocks) {
    SessionRawSequence frame;
    frame.type = 15;
    frame.size = static_cast<uint32_t>(block.size());
    frame.data = block.empty() ? nullptr : block.data();
    frame.sequence = sequence++;
    deque.push_back(frame);
  }
  auto tracker = TimeTracker::make([] { return int64_t{0}; });
  ScopeFrameAssembler assembler(deque, tracker, "/dev1/scopes/0/wave", level, 0);
  std::unique_ptr<QzNode> node;
  ReceiveDequeCursor cursor;
  uint64_t delivered = 0;
  try {
    // Every frame is looked at, and looked at again when the assembler steps back;
    // a round that neither consumes nor delivers anything ends the run.
    for (int round = 0; round < 64 && delivered < kMaxDeliveredBytes; ++round) {
      cursor.update(deque);
      bool progress = false;
      while (cursor.hasMore(deque)) {
        SessionRawSequence& frame = cursor.next(deque);
        if (!frame.isAvailable() || frame.isConsumed()) continue;
        if (frame.size < 2 || frame.data[0] != 35 || frame.data[1] != 0) {
          frame.markConsumed();
          continue;
        }
        uint64_t bytes = 0;
        const size_t before = cursor.index();
        if (assembler.processFrame(frame, cursor, record.open(), bytes)) {
          appendShot(node, record, bytes, level, delivered);
          progress = true;
          break;
        }
        record.close(0);
        if (frame.isConsumed() || cursor.index() == before) progress = true;
      }
      uint64_t bytes = 0;
      if (assembler.checkContinuation(record.open(), bytes)) {
        appendShot(node, record, bytes, level, delivered);
      } else {
        record.close(0);
      }
      if (!progress) break;
    }
  } catch (const QZException&) {
    record.close(0);
  }
  return 0;
}
