/*
 * Turns acquisition settings and stored node data into trigger frames. A continuous scheduler
 * fills the queue of pending triggers, frameGrid converts seconds into device ticks, and
 * buildTriggerFrame takes one trigger with its grid, has a resampler visit each subscribed node
 * and then adds the spectrum jobs. Only the scheduler keeps state between calls; budget, backlog
 * and load factor are plain calculations on their arguments.
 */
#include "modules/daq/trigger_frames.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/regex.hpp>

#include "foundation/number_conversions.h"
#include "foundation/path_patterns.h"
#include "modules/daq/data_resampler.h"
#include "modules/daq/grid_assembler.h"
#include "modules/daq/signal_selection.h"

namespace vorlix {
FrameGrid frameGrid(double duration, double delay, uint64_t columns, double timeBase, bool exact) {
  FrameGrid grid;
  const double cols = static_cast<double>(columns);
  // Adding 0.5 before the truncation rounds to the nearest tick, so 2.99 ticks per column become
  // 3. A negative result is clamped to 0 before the unsigned cast.
  grid.ticksPerColumn = static_cast<uint64_t>(std::max<int64_t>(truncateToInt64(duration / (cols * timeBase) + 0.5), 0));
  grid.delayColumns = duration > 0.0 ? delay / duration * cols : 0.0;
  const double ticks = static_cast<double>(grid.ticksPerColumn);
  // With 3 ticks per column and a delay of -2.5 columns, the exact branch rounds away from zero to
  // -3 columns and gives -9 ticks; the other truncates -7.5 to -7.
  grid.offset = exact ? static_cast<int64_t>(grid.ticksPerColumn) * std::llround(grid.delayColumns)
                      : truncateToInt64(ticks * grid.delayColumns);
  return grid;
}

void ContinuousScheduler::schedule(uint64_t lastData, std::deque<TriggerEvent>& pending, uint64_t ticksPerColumn,
                                   uint64_t columns, uint64_t columnsPerRefresh, bool overlappedSpectra,
                                   size_t keep) {
  if (!active_) {
    const uint64_t step = overlappedSpectra ? std::max<uint64_t>(columnsPerRefresh, 1) : columns;
    // The spacing stays fixed until stop(), so later turns ignore changed column arguments. It
    // must be positive, or the loop below would not end.
    spacing_ = ticksPerColumn * step;
    frameStart_ = lastData;
    active_ = spacing_ > 0;
    return;
  }
  // The comparison is strict: from 1000 with a spacing of 1536, data at 5608 queues 2536 and 4072
  // but not yet 5608. Trimming comes before the push, so up to keep + 1 triggers can remain.
  while (frameStart_ + spacing_ < lastData) {
    while (pending.size() > keep) pending.pop_front();
    frameStart_ += spacing_;
    pending.push_back(TriggerEvent{frameStart_, 0});
  }
}

size_t continuousBacklog(uint64_t bufferCount, double bufferSize, double duration) {
  // Frames wait until the ring's oldest refresh has passed them: in steady
  // operation about the frames of `bufferCount` refresh intervals are pending
  // when a refresh comes. Twice that leaves room for a late refresh.
  const double buffered = duration > 0.0 ? static_cast<double>(bufferCount) * bufferSize / duration : 0.0;
  return 2 * static_cast<size_t>(std::max<int64_t>(static_cast<int64_t>(bufferCount), truncateToInt64(buffered)));
}

uint64_t frameBudget(uint64_t rows, uint64_t repetitions, uint64_t historyLength, double loadFactor) {
  // Zero rows or repetitions count as one, so an unset grid does not erase the history length from
  // the product.
  const double frames = static_cast<double>(std::max<uint64_t>(rows, 1)) *
                        static_cast<double>(std::max<uint64_t>(repetitions, 1)) *
                        static_cast<double>(historyLength) * loadFactor;
  return static_cast<uint64_t>(std::max<int64_t>(5, truncateToInt64(frames)));
}

double nextLoadFactor(double loadFactor, int64_t elapsedMs) {
  // Scaling by 50 / elapsed aims the next refresh at 50 ms: 200 ms at factor 1 gives 0.25. From 50
  // to 100 ms the factor rests.
  if (elapsedMs > 100) return std::max(0.001, 50.0 / static_cast<double>(elapsedMs) * loadFactor);
  if (elapsedMs < 50) return std::min(1.0, loadFactor * 1.1);
  return loadFactor;
}

std::shared_ptr<detail::TriggerMetaData> buildTriggerFrame(
    const FrameRequest& request, const CoreNodeTree& dataNodes,
    const std::unordered_map<std::string, SubscriptionRecord>& subscriptions, const DemodInfoLookup& demodInfo) {
  const uint64_t ticks = request.grid.ticksPerColumn;
  auto frame = std::make_shared<detail::TriggerMetaData>(
      detail::TriggerEntry{request.trigger.timestamp, request.trigger.word}, ticks, request.grid.delayColumns);
  // A negative offset wraps in the cast and the unsigned sum wraps back: trigger 500 with offset
  // -20 starts at 480.
  const uint64_t gridStart = request.trigger.timestamp + static_cast<uint64_t>(request.grid.offset);
  for (const auto& [path, node] : dataNodes) {
    const auto record = subscriptions.find(path);
    if (record == subscriptions.end()) continue;
    const DaqNodeSignals signals = daqNodeSignals(record->second);
    auto row = frame->nodeMetaData(path, signals.indices.size(), request.columns);
    double frequency = 0.0;
    detail::DataResampler resampler(*row, signals.indices, gridStart, ticks, request.columns, request.gridMode,
                                    &frequency, request.preview);
    // The visit writes frequency through the pointer given above, so it has to run before the
    // addFft calls that read it.
    node->accept(resampler);

    const DemodInfo* demod = nullptr;
    bool demodLooked = false;
    for (const auto& [name, entry] : record->second.signals) {
      if (entry.state == 0) continue;
      const DataAcquisitionModuleSigInfo& selection = DataAcquisitionModuleSigInfo::get(entry.detail);
      if (!selection.fft) continue;
      // The path match and the lookup run at most once per node, and not at all for a node without
      // an active spectrum signal.
      if (!demodLooked) {
        demodLooked = true;
        if (demodInfo && boost::regex_match(path, patterns::demodSamplePath())) demod = demodInfo(path);
      }
      const int64_t order = demod ? demod->order : 0;
      const double timeConstant = demod ? demod->timeConstant : std::numeric_limits<double>::quiet_NaN();
      const uint64_t source = daqValuePosition(signals.indices, selection.fieldIndex);
      const uint64_t imag =
          selection.kind == DataAcquisitionModuleSigInfo::kComplexPair ? daqValuePosition(signals.indices, selection.secondIndex) : 0;
      row->addFft(selection.name, node->timeBase(), ticks, source, imag, selection.kind, request.fftWindow,
                  timeConstant, order, frequency);
    }
  }
  return frame;
}

}  // namespace vorlix
