// Scope reassembly: samples per second decoded from packets of 12-, 16- and 24-bit
// frames held in a receive queue, straight into an event as poll delivers them.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "connection/binmsg/scope_frame_assembler.h"
#include "foundation/time_tracker.h"
#include "nodedata/qz_event.h"
#include "simserver/scope_stream.h"

namespace {

using namespace vorlix;

// Each iteration times building the queue and the assembler as well as the decoding. The 64
// frames, 16 to a packet, make four packets, which are fed in order until processFrame reports a
// filled event.
void BM_ScopeDecode(benchmark::State& state) {
  simserver::ScopeStreamOptions options;
  options.encoding = static_cast<uint16_t>(state.range(0));
  // These 24576 bytes divide evenly by 2 and by 3, so no encoding ends a frame in a partial
  // sample: 16384 samples at 12 bits, 12288 at 16 and 8192 at 24.
  options.dwordsPerFrame = 3 * 2048;  // 24 KiB of samples per frame
  options.framesPerPacket = 16;
  options.totalFrames = 64;
  const uint64_t samplesPerShot = simserver::scopeStreamSamplesPerFrame(options) * options.totalFrames;
  const auto packets = simserver::buildScopeShot("/dev1/scopes/0/wave", options, 1, 1ull << 40);
  auto event = std::make_unique<QZEvent>();
  auto tracker = TimeTracker::make();
  uint64_t samples = 0;
  for (auto _ : state) {
    ReceiveDeque deque;
    uint64_t sequence = 0;
    for (const auto& payload : packets) {
      SessionRawSequence frame;
      frame.type = 15;
      frame.size = static_cast<uint32_t>(payload.size());
      // The entry only points at the payload bytes, so `packets` has to outlive every queue built
      // from it.
      frame.data = payload.data();
      frame.sequence = sequence++;
      deque.push_back(frame);
    }
    ScopeFrameAssembler assembler(deque, tracker, "/dev1/scopes/0/wave", QZ_API_LEVEL_6);
    ReceiveDequeCursor cursor;
    cursor.update(deque);
    uint64_t bytes = 0;
    bool delivered = false;
    while (cursor.hasMore(deque) && !delivered) {
      delivered = assembler.processFrame(cursor.next(deque), cursor, *event, bytes);
    }
    if (!delivered) state.SkipWithError("shot not delivered");
    benchmark::DoNotOptimize(event->data[400]);
    // Counts the full shot for each iteration, so the rate holds only while a single event takes
    // the whole shot.
    samples += samplesPerShot;
  }
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 1 ? "12-bit" : state.range(0) == 2 ? "16-bit" : "24-bit");
}
BENCHMARK(BM_ScopeDecode)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
