// Resampling a 1 MSa/s demodulator stream onto grid rows, as the recorder does
// once per trigger: nanoseconds per grid column for the ultra fast path (the
// grid's spacing is the stream's) and the general path (interpolated columns,
// and columns averaged from ten samples each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

constexpr uint64_t kTicksPerSample = 210;  // 1 MSa/s at the default time base
constexpr uint64_t kSourceSamples = 200000;
constexpr uint64_t kChunkSamples = 50000;

// 0.2 s of samples in chunks of 50 ms, as polling leaves them.
std::shared_ptr<qzData<CoreDemodSample>> makeSource() {
  auto node = std::make_shared<qzData<CoreDemodSample>>(true);
  for (uint64_t i = 0; i < kSourceSamples; ++i) {
    if (i % kChunkSamples == 0) node->growBy(1);
    CoreDemodSample s;
    s.timestamp = (i + 1) * kTicksPerSample;
    s.x = static_cast<double>(i % 1000);
    s.y = -s.x;
    s.frequency = 1e6;
    s.phase = 0.0;
    s.auxin0 = s.auxin1 = 0.5;
    node->lastDataChunk().samples.push_back(s);
  }
  auto& status = node->lastDataChunk().continuousTime;
  status.mindelta = kTicksPerSample;
  status.lastTimestamp = kSourceSamples * kTicksPerSample;
  return node;
}

// Arguments: rows, columns, path (0 ultra fast, 1 general interpolating,
// 2 general averaging ten samples per column).
void resampleGridRows(benchmark::State& state) {
  const uint64_t rows = static_cast<uint64_t>(state.range(0));
  const uint64_t cols = static_cast<uint64_t>(state.range(1));
  const int64_t path = state.range(2);
  const auto source = makeSource();
  const uint64_t delta = path == 2 ? 10 * kTicksPerSample : kTicksPerSample;
  // Start times of the rows: on sample times for the fast path, between them
  // for the general one; spread over the source and crossing its chunk borders.
  const uint64_t offset = path == 0 ? 0 : kTicksPerSample / 3;
  const uint64_t span = cols * delta;
  const uint64_t triggers = (kSourceSamples * kTicksPerSample - span) / (span / 2);

  qzData<CoreDemodSample> grid(true);
  ChunkMetaData meta;
  const GridMode mode = path == 0 ? GridMode::nearest : GridMode::linear;
  // The grid chunk is made once, by the first row; the rows after it reuse it.
  grid.makeDataChunkResampled(source.get(), meta, kTicksPerSample, delta, 0, cols, mode, GridOperation::average,
                              true, 0, rows, GridDirection::bidirectional);
  uint64_t row = 1 % rows;
  uint64_t trigger = 1;
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    const uint64_t start = kTicksPerSample + trigger * (span / 2) / kTicksPerSample * kTicksPerSample + offset;
    const auto begin = std::chrono::steady_clock::now();
    grid.makeDataChunkResampled(source.get(), meta, start, delta, start, cols, mode, GridOperation::average, false,
                                row, rows, GridDirection::bidirectional);
    elapsed += std::chrono::steady_clock::now() - begin;
    row = row + 1 == rows ? 0 : row + 1;
    trigger = trigger + 1 == triggers ? 0 : trigger + 1;
  }
  if (grid.chunkCount() != 1) state.SkipWithError("the grid was reallocated");
  const double columns = static_cast<double>(state.iterations()) * static_cast<double>(cols);
  state.counters["ns_per_column"] = static_cast<double>(elapsed.count()) / columns;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cols));
}

BENCHMARK(resampleGridRows)
    ->ArgNames({"rows", "cols", "path"})
    ->Args({100, 1000, 0})
    ->Args({1000, 1000, 0})
    ->Args({100, 1000, 1})
    ->Args({1000, 1000, 1})
    ->Args({100, 1000, 2})
    ->Args({1000, 1000, 2})
    ->MinTime(0.3);

}  // namespace
}  // namespace vorlix
