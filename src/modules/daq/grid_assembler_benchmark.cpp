// One refresh of the data acquisition loop: 10 frames (50 frames/s at the
// default refresh interval of 0.2 s) of 8 demodulator nodes × 16384 columns,
// each frame built from on-grid data (resampled), handed over as a finished
// frame and written into the result grids (r of every node, averaged). The
// baseline writes the same cells with a plain loop. Reported: the refresh in ms,
// the ratio to the baseline (above 1: slower), warm (mean) and cold (first
// refresh), and the frames the per-refresh budget dropped, with the load factor
// following the measured refresh time as the loop does (history length 100000,
// the default, and 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/chunk_name_generator.h"
#include "modules/daq/grid_assembler.h"
#include "modules/daq/signal_selection.h"
#include "modules/daq/trigger_frames.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kNodes = 8;
constexpr uint64_t kColumns = 16384;
constexpr uint64_t kFramesPerRefresh = 10;
// The samples lie this far apart too and the first frame starts on the first of them, so every
// grid column starts exactly on a sample.
constexpr uint64_t kTicksPerColumn = 256;
constexpr uint64_t kStart = 1'000'000;
constexpr double kTimeBase = 1.0 / 210e6;

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds a single chunk of evenly spaced samples from kStart on. `count` must be at least 1,
// because the end of the data is read from the last sample.
std::shared_ptr<qzData<CoreDemodSample>> demodNode(uint64_t count) {
  auto node = std::make_shared<qzData<CoreDemodSample>>(true);
  node->setTimeBase(kTimeBase);
  node->growBy(1);
  auto& chunk = node->lastDataChunk();
  chunk.continuousTime.mindelta = kTicksPerColumn;
  for (uint64_t i = 0; i < count; ++i) {
    CoreDemodSample s{};
    s.timestamp = kStart + i * kTicksPerColumn;
    s.x = static_cast<double>(i % 97);
    s.y = 1.0;
    chunk.samples.push_back(s);
  }
  chunk.continuousTime.lastTimestamp = chunk.samples.back().timestamp;
  return node;
}

void BM_Refresh(benchmark::State& state) {
  // Goes into the frame budget alone; the assembler keeps the default history length in its own
  // settings.
  const uint64_t historyLength = static_cast<uint64_t>(state.range(0));
  CoreNodeTree nodes;
  std::unordered_map<std::string, SubscriptionRecord> subscriptions;
  // One frame more than the ten triggered, 11 × 16384 = 180224 samples, so the last frame does not
  // end at the edge of the data.
  const auto data = demodNode(kColumns * (kFramesPerRefresh + 1));
  for (uint64_t n = 0; n < kNodes; ++n) {
    const std::string path = "/dev1/demods/" + std::to_string(n) + "/sample";
    // The eight paths share one data node, so the work per path is real but the source samples in
    // memory are the same.
    nodes[path] = data;
    SubscriptionRecord& record = subscriptions[path];
    // The selection has to be set before the first frame, since assembly throws for a signal
    // without it.
    record.addSignal("r.avg", false).second.detail = parseSignal(path, "r.avg");
    record.refresh();
  }
  auto queues = std::make_shared<detail::MetaDataQueues>();
  CoreNodeTree results;
  std::map<std::string, GridAccumulator> accumulators;
  uint64_t currentRow = 0;
  bool completion = true;
  std::atomic<uint64_t> triggersInGrid{0}, completedGrids{0}, dataTimestamp{0};
  std::atomic<double> rowFraction{0.0};
  // The state holds references to the locals above, which therefore have to outlive the assembler.
  GridAssembler assembler(queues, GridAssemblyState{results, accumulators, currentRow, completion, triggersInGrid,
                                                    rowFraction, completedGrids, dataTimestamp});
  assembler.settings().columns = kColumns;
  // With a count of 1 the first finished grid would complete the acquisition and leave the other
  // frames queued; endless lets one call take them all.
  assembler.settings().endless = true;
  assembler.settings().delay = 0.0;
  ChunkNameGenerator names;
  GridAssemblyInput input{kTimeBase, kStart, &names, &subscriptions};
  std::vector<CoreDouble> plainCells(kNodes * kColumns);
  const auto& samples = data->chunks().front()->samples;

  double refreshSeconds = 0, plainSeconds = 0, cold = 0, loadFactor = 1.0;
  uint64_t dropped = 0;
  int64_t refreshes = 0;
  for (auto _ : state) {
    std::deque<TriggerEvent> pending;
    // Frames follow each other without gap or overlap: frame f starts f × 16384 × 256 = f ×
    // 4194304 ticks after kStart.
    for (uint64_t f = 0; f < kFramesPerRefresh; ++f) pending.push_back({kStart + f * kColumns * kTicksPerColumn, 0});
    const double refresh = seconds([&] {
      const uint64_t budget = frameBudget(1, 1, historyLength, loadFactor);
      if (pending.size() > budget) {
        dropped += pending.size() - budget;
        // The oldest triggers go first. With a budget of 4, the first 6 of the 10 are erased and
        // the newest 4 are built.
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(budget));
      }
      for (const TriggerEvent& trigger : pending) {
        FrameRequest request;
        request.trigger = trigger;
        request.grid.ticksPerColumn = kTicksPerColumn;
        request.columns = kColumns;
        queues->pushProcessing(buildTriggerFrame(request, nodes, subscriptions, nullptr), budget);
        // Plays the worker's part on the same thread: the frame just queued is taken out and
        // handed on as done, with no transform to compute.
        queues->pushDone(queues->popProcessing());
      }
      assembler.assembleGrids(input);
    });
    // Whole milliseconds, rounded down, set the load factor for the next refresh, so the budget
    // follows the measured time.
    loadFactor = nextLoadFactor(loadFactor, static_cast<int64_t>(refresh * 1000));
    // The baseline writes all ten frames even when the budget let fewer through, so the ratio has
    // to be read together with the dropped frames.
    const double plain = seconds([&] {
      for (uint64_t f = 0; f < kFramesPerRefresh; ++f) {
        for (uint64_t n = 0; n < kNodes; ++n) {
          CoreDouble* row = plainCells.data() + n * kColumns;
          const CoreDemodSample* source = samples.data() + f * kColumns;
          for (uint64_t c = 0; c < kColumns; ++c) row[c] = CoreDouble{source[c].timestamp, source[c].x};
        }
        // Each frame overwrites the same cells; without this the compiler could drop the writes of
        // earlier frames.
        benchmark::DoNotOptimize(plainCells.data());
      }
    });
    if (refreshes == 0) cold = refresh / plain;
    refreshSeconds += refresh;
    plainSeconds += plain;
    ++refreshes;
    state.PauseTiming();
    // Empties the results outside the timed part, so grids do not pile up over the iterations; the
    // nodes themselves stay.
    for (auto& [path, node] : results) node->setChunkCount(0);
    state.ResumeTiming();
  }
  state.counters["refresh_ms"] = refreshSeconds * 1e3 / static_cast<double>(refreshes);
  state.counters["plain_ms"] = plainSeconds * 1e3 / static_cast<double>(refreshes);
  // A ratio of the summed times, so longer refreshes weigh more than in a mean of single ratios.
  state.counters["refresh_over_plain"] = refreshSeconds / plainSeconds;
  state.counters["cold_refresh_over_plain"] = cold;
  state.counters["budget_dropped_frames"] = static_cast<double>(dropped);
  state.counters["frames_offered"] = static_cast<double>(refreshes * static_cast<int64_t>(kFramesPerRefresh));
}

// The iteration count is fixed, so both history lengths are offered 20 × 10 = 200 frames.
BENCHMARK(BM_Refresh)->ArgName("historylength")->Arg(100000)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace vorlix
