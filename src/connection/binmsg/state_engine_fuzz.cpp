// libFuzzer entry point: the read state engine over arbitrary byte streams cut into
// arbitrary read buffers. The first two bytes of the input (u16) choose the chunk
// size less one: from single bytes to 64 KiB, so that frames both span many
// buffers and lie whole in one.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "connection/binmsg/state_engine.h"
#include "foundation/qz_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = (data[0] | size_t{data[1]} << 8) + 1;
  vorlix::session_protocol::StateEngine engine(0x8000, 1u << 24);
  vorlix::ReceiveDeque deque;
  // Buffer ids stay below the engine's spare-buffer ids, as the transport's do: a
  // buffer is used again once its frames are consumed and it is given back.
  constexpr size_t kBufferIds = 0x8000;
  std::vector<vorlix::ReadBufferBase> buffers(std::min((size - 2) / chunk + 1, kBufferIds));
  size_t at = 2;
  try {
    for (size_t i = 0; at < size; i = (i + 1) % kBufferIds) {
      const size_t n = size - at < chunk ? size - at : chunk;
      auto& buffer = buffers[i];
      buffer.bytes = decltype(buffer.bytes)(data + at, data + at + n);  // exactly its bytes
      buffer.received = n;
      engine.process(buffer, deque, static_cast<uint16_t>(i));
      at += n;
      // Touch every block so that a frame pointing outside its buffer shows.
      for (auto& frame : deque) {
        volatile uint8_t sum = 0;
        for (uint32_t k = 0; k < frame.size; ++k) sum = static_cast<uint8_t>(sum + frame.data[k]);
        frame.markConsumed();
      }
      engine.releaseConsumed(deque, [](uint16_t) { return true; });
    }
  } catch (const vorlix::QZException&) {
  }
  return 0;
}
