// Appending polled demodulator events: samples per second, and heap allocations
// counted while appending (they must not grow with the number of samples).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "nodedata/qz_data.h"
#include "nodedata/testsupport/test_event.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vorlix {
namespace {

constexpr uint32_t kSamplesPerEvent = 10000;
constexpr uint64_t kSpacing = 100;
// Events appended to one chunk before it is cleared for reuse; the chunk's
// storage then stays allocated, as in a session that polls into a reused chunk.
constexpr int kEventsPerChunk = 10;

// Argument: 0 plain append, 1 sample-loss detection, 2 detection and gap filling.
void appendDemodulatorEvents(benchmark::State& state) {
  const int64_t mode = state.range(0);
  testing::TestEvent event(QZ_VALUE_TYPE_DEMOD_SAMPLE, "/dev1/demods/0/sample");
  CoreDemodSample sample;
  sample.x = 1.0;
  sample.y = 2.0;
  for (uint32_t i = 0; i < kSamplesPerEvent; ++i) {
    sample.timestamp = i * kSpacing;
    event.add(sample);
  }
  auto* records = reinterpret_cast<CoreDemodSample*>(event.event().data);

  qzData<CoreDemodSample> node(true);
  node.setChunkCount(1);
  node.setDetectSampleLoss(mode >= 1);
  node.setFillGaps(mode >= 2);

  auto nextEvent = [&] {
    for (uint32_t i = 0; i < kSamplesPerEvent; ++i) records[i].timestamp += kSamplesPerEvent * kSpacing;
  };
  // Warm up: grow the chunk to its working size once.
  for (int i = 0; i < kEventsPerChunk; ++i) {
    nextEvent();
    event.appendTo(node);
  }
  node.clearLastBuffer();

  uint64_t counted = 0;
  int eventsInChunk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++eventsInChunk > kEventsPerChunk) {
      node.clearLastBuffer();
      eventsInChunk = 1;
    }
    nextEvent();
    const uint64_t before = allocations.load(std::memory_order_relaxed);
    state.ResumeTiming();

    event.appendTo(node);

    counted += allocations.load(std::memory_order_relaxed) - before;
  }
  if (node.lastDataChunk().continuousTime.dataloss) state.SkipWithError("unexpected sample loss");
  const double events = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kSamplesPerEvent);
  state.counters["allocs_per_event"] = static_cast<double>(counted) / events;
  state.counters["allocs_per_sample"] = static_cast<double>(counted) / (events * kSamplesPerEvent);
}

BENCHMARK(appendDemodulatorEvents)->ArgName("loss_detection")->Arg(0)->Arg(1)->Arg(2)->MinTime(0.5);

}  // namespace
}  // namespace vorlix
