// libFuzzer entry point: scope packets of arbitrary content through the scope
// reassembly as poll drives it. The input is a run of records, each a u16 length
// followed by that many bytes of a value-frame block; the first byte picks the API
// level.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "connection/binmsg/scope_frame_assembler.h"
#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "nodedata/qz_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix;
  static auto event = std::make_unique<QZEvent>();
  if (size < 1) return 0;
  static const QZAPIVersion_enum levels[] = {QZ_API_LEVEL_1, QZ_API_LEVEL_4, QZ_API_LEVEL_6};
  const QZAPIVersion_enum level = levels[data[0] % 3];
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t at = 1; at + 2 <= size;) {
    const size_t length = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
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
  ReceiveDequeCursor cursor;
  try {
    // Every frame is looked at, and looked at again when the assembler steps back;
    // a round that neither consumes nor delivers anything ends the run.
    for (int round = 0; round < 64; ++round) {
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
        if (assembler.processFrame(frame, cursor, *event, bytes)) {
          if (bytes > kQZEventDataSize) __builtin_trap();
          progress = true;
          break;
        }
        if (frame.isConsumed() || cursor.index() == before) progress = true;
      }
      uint64_t bytes = 0;
      if (assembler.checkContinuation(*event, bytes) && bytes > kQZEventDataSize) __builtin_trap();
      if (!progress) break;
    }
  } catch (const QZException&) {
  }
  return 0;
}
