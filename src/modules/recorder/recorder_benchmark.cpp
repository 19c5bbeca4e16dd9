// The recorder's work at the end of a buffer period: cutting one frame of
// 0.01 s around each of 1, 10 or 100 triggers out of the buffered demodulator
// node (two periods of 1 s at 16.4 kSa/s), each with its chunk header, then
// recycling the node's oldest chunk. The baseline is a plain copy of the same
// samples into preallocated storage. Reported: the period time and its ratio to
// the baseline (above 1: slower), warm (mean) and cold (first period).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/chunk_name_generator.h"
#include "nodedata/chunk_header.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kSpacing = 12800;
constexpr uint64_t kPeriodSamples = 16406;  // 1 s
constexpr uint64_t kFrameTicks = 2'100'000;  // 0.01 s

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<qzData<CoreDemodSample>> bufferedNode() {
  auto node = std::make_shared<qzData<CoreDemodSample>>(true);
  node->setChunkCount(2);
  uint64_t t = 1'000'000;
  for (auto& chunk : node->chunks()) {
    for (uint64_t i = 0; i < kPeriodSamples; ++i, t += kSpacing) {
      CoreDemodSample s{};
      s.timestamp = t;
      s.x = static_cast<double>(i);
      chunk->samples.push_back(s);
    }
  }
  return node;
}

void BM_RecorderPeriod(benchmark::State& state) {
  const auto triggers = static_cast<uint64_t>(state.range(0));
  double periodSeconds = 0, copySeconds = 0, cold = 0;
  int64_t periods = 0;
  ChunkNameGenerator names;
  std::vector<CoreDemodSample> copy(triggers * (kFrameTicks / kSpacing + 2));
  for (auto _ : state) {
    state.PauseTiming();
    CoreNodeTree data{{"/dev1/demods/0/sample", bufferedNode()}};
    auto result = std::static_pointer_cast<QzNode>(data.begin()->second->cloneEmpty());
    const auto& source = static_cast<const qzData<CoreDemodSample>&>(*data.begin()->second);
    // Triggers spread over the older period.
    const uint64_t first = source.chunks()[0]->samples.front().timestamp;
    const uint64_t step = kPeriodSamples * kSpacing / (triggers + 1);
    state.ResumeTiming();
    const double period = seconds([&] {
      for (uint64_t k = 1; k <= triggers; ++k) {
        const uint64_t start = first + k * step;
        result->makeDataChunk(data.begin()->second.get(), start, start + kFrameTicks, start + 210000, true);
        auto header = std::make_shared<ChunkHeader>(start, names.next(start));
        header->setFlag(ChunkHeader::kFinished, true);
        result->setLastChunkHeader(header);
      }
      shiftNodeTree(data);
    });
    const double plain = seconds([&] {
      size_t at = 0;
      for (uint64_t k = 1; k <= triggers; ++k) {
        const size_t from = static_cast<size_t>(k * step / kSpacing);
        const size_t n = kFrameTicks / kSpacing + 2;
        std::memcpy(copy.data() + at, source.chunks()[0]->samples.data() + from, n * sizeof(CoreDemodSample));
        at += n;
      }
      benchmark::DoNotOptimize(copy.data());
    });
    if (periods == 0) cold = period / plain;
    periodSeconds += period;
    copySeconds += plain;
    ++periods;
  }
  state.counters["period_us"] = 1e6 * periodSeconds / static_cast<double>(periods);
  state.counters["plain_copy_us"] = 1e6 * copySeconds / static_cast<double>(periods);
  state.counters["period_over_plain_copy"] = periodSeconds / copySeconds;
  state.counters["cold_period_over_plain_copy"] = cold;
}

BENCHMARK(BM_RecorderPeriod)->ArgName("triggers")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace vorlix
