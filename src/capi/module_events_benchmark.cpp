// Records per second when a chunk of module results becomes a QZModuleEvent
// block that the caller passes back each time, beside the baseline measured in
// the same iteration: a plain copy of the chunk's bytes into a buffer of the
// block's size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "capi/module_events.h"
#include "nodedata/qz_data.h"
#include "session/pointer_repository.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
std::shared_ptr<vorlix::qzData<T>> chunkOf(bool timestamped, uint64_t n) {
  vorlix::qzDataChunk<T> chunk;
  chunk.samples.resize(n);
  for (uint64_t i = 0; i < n; ++i) chunk.samples[i].timestamp = i;
  return std::make_shared<vorlix::qzData<T>>(timestamped, chunk);
}

// Converts the node's chunk and copies its bytes plainly, each `rounds` times.
template <class T>
void measure(benchmark::State& state, bool timestamped) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const auto node = chunkOf<T>(timestamped, n);
  vorlix::PointerRepository repository;
  QZModuleEvent* event = nullptr;
  vorlix::CoreNodeToQZModuleEventVisitor visitor("/dev1234/demods/0/sample", 0, &event, repository);
  node->accept(visitor);
  const auto& samples = node->chunks().front()->samples;
  std::vector<uint8_t> plain(vorlix::CoreNodeToQZModuleEventVisitor::kRecordsOffset + samples.size() * sizeof(T));

  double converted = 0;
  double copied = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    node->accept(visitor);
    const auto middle = Clock::now();
    std::memcpy(plain.data() + vorlix::CoreNodeToQZModuleEventVisitor::kRecordsOffset, samples.data(),
                samples.size() * sizeof(T));
    const auto end = Clock::now();
    benchmark::DoNotOptimize(event->value);
    benchmark::DoNotOptimize(plain.data());
    converted += std::chrono::duration<double>(middle - start).count();
    copied += std::chrono::duration<double>(end - middle).count();
    records += n;
  }
  state.counters["records_per_s"] = records / converted;
  state.counters["baseline_records_per_s"] = records / copied;
  state.counters["share_of_baseline"] = copied / converted;
  repository.deallocate(event);
}

// Demodulator samples keep their layout and are copied whole.
void BM_ModuleEventDemodSamples(benchmark::State& state) { measure<vorlix::CoreDemodSample>(state, true); }
// Plain doubles lose their timestamps record by record.
void BM_ModuleEventDoubles(benchmark::State& state) { measure<vorlix::CoreDouble>(state, false); }

BENCHMARK(BM_ModuleEventDemodSamples)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ModuleEventDoubles)->Arg(1000)->Arg(100000);

}  // namespace
