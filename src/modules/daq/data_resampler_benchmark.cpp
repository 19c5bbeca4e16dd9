// One row of 4096 columns resampled from a demodulator node, in each of the
// resampler's ways: on-grid copy, nearest, linear, and averaging of samples ten
// times denser than the columns. The baseline copies the same number of samples
// field by field into preallocated columns. Reported: ns per column and the ratio
// to the baseline (above 1: slower), warm (mean) and cold (first row).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "modules/daq/data_resampler.h"
#include "modules/daq/trigger_meta_data.h"
#include "nodedata/qz_data.h"

namespace vorlix::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kColumns = 4096;
constexpr uint64_t kStart = 1'000'000;

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<qzData<CoreDemodSample>> nodeWithSpacing(uint64_t spacing, uint64_t count) {
  auto node = std::make_shared<qzData<CoreDemodSample>>(true);
  node->growBy(1);
  auto& chunk = node->lastDataChunk();
  chunk.continuousTime.mindelta = spacing;
  for (uint64_t i = 0; i < count; ++i) {
    CoreDemodSample s{};
    s.timestamp = kStart + i * spacing;
    s.x = static_cast<double>(i);
    s.y = -static_cast<double>(i);
    chunk.samples.push_back(s);
  }
  return node;
}

// range(0): 0 on-grid, 1 nearest, 2 linear, 3 tenfold-oversampled averaging.
void BM_ResampleRow(benchmark::State& state) {
  const int way = static_cast<int>(state.range(0));
  const uint64_t columnSpacing = 100;
  const uint64_t sampleSpacing = way == 3 ? 10 : (way == 0 ? 100 : 70);
  const auto node = nodeWithSpacing(sampleSpacing, (kColumns + 2) * columnSpacing / sampleSpacing);
  const int32_t mode = way == 1 ? kGridModeNearest : (way == 2 ? kGridModeLinear : kGridModeExact);
  const std::vector<uint64_t> signals{0, 1};
  const auto& samples = node->chunks().front()->samples;
  double resampleSeconds = 0, copySeconds = 0, cold = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    NodeTrigMetaData row(signals.size(), kColumns);
    NodeTrigMetaData plainRow(signals.size(), kColumns);
    const double resample = seconds([&] {
      DataResampler resampler(row, signals, kStart + columnSpacing, columnSpacing, kColumns, mode, nullptr, false);
      node->accept(resampler);
    });
    const double plain = seconds([&] {
      for (uint64_t c = 0; c < kColumns; ++c) {
        plainRow.columnTimestamps[c] = samples[c].timestamp;
        plainRow.valueColumns[0][c] = samples[c].x;
        plainRow.valueColumns[1][c] = samples[c].y;
      }
      benchmark::DoNotOptimize(plainRow.valueColumns.data());
    });
    benchmark::DoNotOptimize(row.pointCount());
    if (rows == 0) cold = resample / plain;
    resampleSeconds += resample;
    copySeconds += plain;
    ++rows;
  }
  const double perColumn = 1e9 / static_cast<double>(rows * static_cast<int64_t>(kColumns));
  state.counters["resample_ns_per_column"] = resampleSeconds * perColumn;
  state.counters["plain_copy_ns_per_column"] = copySeconds * perColumn;
  state.counters["resample_over_plain_copy"] = resampleSeconds / copySeconds;
  state.counters["cold_resample_over_plain_copy"] = cold;
}

BENCHMARK(BM_ResampleRow)->ArgName("way")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
}  // namespace vorlix::detail
