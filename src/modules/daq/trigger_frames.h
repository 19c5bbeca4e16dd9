// How the data acquisition loop turns pending triggers into trigger frames:
// the continuous scheduler that queues abutting frames without a trigger, the
// grid of one frame (ticks per column, delay in columns, first column), the
// per-refresh frame budget with its load factor, and the building of one frame
// (every subscribed data node resampled onto the frame's columns, with a
// spectrum job per frequency-domain signal).
//
// Threads: the module thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "modules/common/demod_info.h"
#include "modules/daq/trigger_meta_data.h"
#include "modules/framework/module_subscription.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/trigger_params.h"

namespace vorlix {

// The grid of one frame in device ticks.
struct FrameGrid {
  uint64_t ticksPerColumn = 0;  // E: duration / columns, to the nearest tick
  double delayColumns = 0.0;    // e: the delay in columns
  int64_t offset = 0;           // ticks from the trigger to column 0
};

// `exact`: grid/mode 4, where the offset is a whole number of columns.
// Needs a positive time base and at least one column.
FrameGrid frameGrid(double duration, double delay, uint64_t columns, double timeBase, bool exact);

// Frames without a trigger: one frame spacing after another from the data
// timestamp the scheduler started at.
class ContinuousScheduler {
 public:
  bool active() const noexcept { return active_; }
  uint64_t frameStart() const noexcept { return frameStart_; }
  uint64_t spacing() const noexcept { return spacing_; }
  // The next turn starts again from the data timestamp of then.
  void stop() noexcept { active_ = false; }
  // First turn: frame spacing = ticks per column × columns (in overlapped
  // spectrum mode × the columns of one refresh interval instead), starting at
  // `lastData`; a spacing of 0 (no time base yet) starts nothing. Later turns:
  // queues (frame start, 0) for every whole spacing the data has passed, first
  // dropping the oldest pending triggers beyond `keep`.
  void schedule(uint64_t lastData, std::deque<TriggerEvent>& pending, uint64_t ticksPerColumn, uint64_t columns,
                uint64_t columnsPerRefresh, bool overlappedSpectra, size_t keep);

 private:
  bool active_ = false;
  uint64_t frameStart_ = 0;
  uint64_t spacing_ = 0;
};

// How many pending continuous frames the scheduler keeps: 2 × max(buffer
// count, buffer count × refresh interval / duration), twice the frames that
// wait for their data in steady operation.
size_t continuousBacklog(uint64_t bufferCount, double bufferSize, double duration);

// Most frames one refresh processes: max(5, rows × repetitions × history
// length × load factor).
uint64_t frameBudget(uint64_t rows, uint64_t repetitions, uint64_t historyLength, double loadFactor);
// The load factor after a refresh that took `elapsedMs`: shrinks above 100 ms
// (at least 0.001), grows by 10 % below 50 ms (at most 1).
double nextLoadFactor(double loadFactor, int64_t elapsedMs);

// The frame of one trigger: every data node that has a subscription record,
// in path order, resampled onto the grid (columnTimestamps and one value
// column per index of daqNodeSignals), and a spectrum job per frequency-domain
// signal with the demodulator's order and time constant where `demodInfo`
// knows them (order 0 and NaN otherwise).
struct FrameRequest {
  TriggerEvent trigger;
  FrameGrid grid;
  uint64_t columns = 0;
  int32_t gridMode = 4;
  int32_t fftWindow = 1;
  bool preview = false;
};
using DemodInfoLookup = std::function<const DemodInfo*(const std::string& samplePath)>;
std::shared_ptr<detail::TriggerMetaData> buildTriggerFrame(
    const FrameRequest& request, const CoreNodeTree& dataNodes,
    const std::unordered_map<std::string, SubscriptionRecord>& subscriptions, const DemodInfoLookup& demodInfo);

}  // namespace vorlix
