// libFuzzer entry point: the read state engine over arbitrary byte streams cut into
// arbitrary read buffers. The first byte of the input chooses the chunk size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "connection/binmsg/state_engine.h"
#include "foundation/qz_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  vorlix::session_protocol::StateEngine engine(0x8000, 1u << 24);
  vorlix::ReceiveDeque deque;
  std::vector<vorlix::ReadBufferBase> buffers((size - 1) / chunk + 1);
  size_t at = 1;
  try {
    for (size_t i = 0; at < size; ++i) {
      const size_t n = size - at < chunk ? size - at : chunk;
      auto& buffer = buffers[i];
      buffer.bytes.assign(data + at, data + at + n);
      buffer.received = n;
      engine.process(buffer, deque, static_cast<uint16_t>(i));
      at += n;
      // Touch every block so that a frame pointing outside its buffer shows.
      for (auto& frame : deque) {
        volatile uint8_t sum = 0;
        for (uint32_t k = 0; k < frame.size; ++k) sum = static_cast<uint8_t>(sum + frame.data[k]);
        frame.markConsumed();
      }
      vorlix::releaseConsumedBuffers(deque, [&engine](uint16_t id) {
        if (id >= 0x8000) engine.releaseTemporary(id);
      });
    }
  } catch (const vorlix::QZException&) {
  }
  return 0;
}
