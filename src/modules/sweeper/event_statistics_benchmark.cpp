// Sweep statistics. Accumulating: BasicEventStatistics<CoreDemodSample>::process
// over events of 4096 demodulator samples, in samples per second, beside a plain
// loop that adds the same samples to a SampleStatistics<CoreDemodSample>, as a
// ratio of times (above 1: process is slower); the cold figure is the first
// event against the mean. Writing: the time of one SweepResultTree::addPoint into
// a wave of 1000 points, beside writing the same point straight into the wave
// (CoreSweeperWave::writePoint), as a ratio; cold is the point that makes the
// node, its chunk header and its wave.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "foundation/chunk_name_generator.h"
#include "modules/sweeper/event_statistics.h"
#include "modules/sweeper/sweep_result_tree.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/qz_event.h"
#include "nodedata/sweep_point.h"

namespace vorlix::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kEventSamples = 4096;
constexpr uint64_t kPoints = 1000;

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fillEvent(QZEvent& event) {
  event.valueType = QZ_VALUE_TYPE_DEMOD_SAMPLE;
  event.count = kEventSamples;
  event.value = event.data;
  for (uint32_t i = 0; i < kEventSamples; ++i) {
    CoreDemodSample s;
    s.timestamp = 1 + i;
    s.x = std::cos(0.01 * i);
    s.y = std::sin(0.01 * i);
    s.frequency = 1e3;
    s.phase = 0.0;
    s.auxin0 = 0.0;
    s.auxin1 = 0.0;
    std::memcpy(event.data + i * sizeof s, &s, sizeof s);
  }
}

void BM_DemodStatisticsProcess(benchmark::State& state) {
  auto event = std::make_unique<QZEvent>();
  fillEvent(*event);
  BasicEventStatistics<CoreDemodSample> statistics(true, 0, 0, state.range(0) != 0);
  SampleStatistics<CoreDemodSample> plain(state.range(0) != 0);
  double processSeconds = 0, plainSeconds = 0, cold = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    statistics.reset();
    statistics.setNextIndex(0);
    const double p = seconds([&] { benchmark::DoNotOptimize(statistics.process(*event, 0, UINT64_MAX)); });
    if (runs == 0) cold = p;
    processSeconds += p;
    plain = SampleStatistics<CoreDemodSample>(state.range(0) != 0);
    plainSeconds += seconds([&] {
      for (uint32_t i = 0; i < kEventSamples; ++i) {
        CoreDemodSample s;
        std::memcpy(&s, event->data + i * sizeof s, sizeof s);
        if (s.timestamp > 0) plain.add(s);
      }
      benchmark::DoNotOptimize(plain.x.count());
    });
    ++runs;
  }
  state.counters["process_samples_per_s"] = runs * double{kEventSamples} / processSeconds;
  state.counters["plain_samples_per_s"] = runs * double{kEventSamples} / plainSeconds;
  state.counters["process_over_plain"] = processSeconds / plainSeconds;
  state.counters["cold_first_over_mean"] = cold / (processSeconds / runs);
}
BENCHMARK(BM_DemodStatisticsProcess)->Arg(0)->Arg(1)->ArgName("unwrap");

void BM_AddPoint(benchmark::State& state) {
  auto event = std::make_unique<QZEvent>();
  fillEvent(*event);
  BasicEventStatistics<CoreDemodSample> statistics(true);
  statistics.process(*event, 0, UINT64_MAX);
  SweepPointInfo info;
  info.timeBase = 1 / 210e6;
  info.sampleCount = kPoints;
  info.bandwidthControl = 2;
  CoreSweeperWave direct(statistics.statistics(), kPoints, 0, 0, 2);

  ChunkNameGenerator names;
  auto tree = std::make_unique<SweepResultTree>(names);
  double addSeconds = 0, directSeconds = 0, cold = 0;
  int64_t runs = 0;
  uint64_t index = 0;
  for (auto _ : state) {
    info.gridIndex = index;
    info.gridValue = static_cast<double>(index);
    info.nexttimestamp = 1000 + index;
    const double a = seconds([&] { tree->addPoint("/dev1/demods/0/sample", statistics, info); });
    if (runs == 0) cold = a;
    addSeconds += a;
    directSeconds += seconds([&] { direct.writePoint(info.timestamp, info.gridValue, statistics.statistics(), info, index); });
    ++runs;
    if (++index == kPoints) {
      index = 0;
      tree->growChunks();
      tree->trimChunks(1);
    }
  }
  state.counters["add_point_us"] = 1e6 * addSeconds / runs;
  state.counters["write_point_us"] = 1e6 * directSeconds / runs;
  state.counters["add_over_write"] = addSeconds / directSeconds;
  state.counters["cold_first_over_mean"] = cold / (addSeconds / runs);
}
BENCHMARK(BM_AddPoint);

}  // namespace
}  // namespace vorlix::detail

