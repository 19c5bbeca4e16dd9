/*
 * Turns the statistics a producer reports for a sweep point into one point of the result tree, and
 * closes the results once the sweep is over. The producer first stores the grid index and
 * timestamp in the shared progress, then calls onStatistics, which reads both from there. Emitting
 * the grid-index signal writes no point; it only tells the slot how far the sweep has come.
 * Settings, progress and session are held by reference, so they must outlive the sink.
 */
#include "modules/sweeper/dorvan_sweeper_statistics_sink.h"

#include <limits>

#include "foundation/logger.h"
#include "modules/sweeper/event_statistics.h"
#include "modules/sweeper/sweeper_parameter_table.h"
#include "nodedata/sweep_point.h"
#include "session/client_session.h"

namespace vorlix::detail {

namespace {

// The Dorvan sweep applies neither "scan" nor "bandwidthcontrol": its waves
// carry their defaults.
uint64_t defaultScan() { return static_cast<uint64_t>(sweeperParameter("scan").defaultInt()); }
int32_t defaultBandwidthControl() { return static_cast<int32_t>(sweeperParameter("bandwidthcontrol").defaultInt()); }

}  // namespace

DorvanSweeperStatisticsSink::DorvanSweeperStatisticsSink(const DorvanSweepSettings& settings,
                                                         DorvanSweepProgress& progress, ClientSession& session,
                                                         ChunkNameGenerator& chunkNames,
                                                         std::function<void()> onComplete)
    : settings_(settings), progress_(progress), session_(session), results_(chunkNames) {
  // Connecting comes last, when the results the slot works on already exist.
  subscription_ = subscribeToNodeGridIndex(std::move(onComplete));
}

DorvanSweeperStatisticsSink::~DorvanSweeperStatisticsSink() {
  // The slot goes before the results it finishes.
  subscription_ = ScopedSubscription();
}

ScopedSubscription DorvanSweeperStatisticsSink::subscribeToNodeGridIndex(std::function<void()> onComplete) {
  // The slot captures this, so a subscription handed to a caller must not outlive the sink.
  return ScopedSubscription(progress_.gridIndex.signal.connect([this, onComplete](uint64_t index) {
    // With a grid of 3 points, indices 0 to 2 pass without effect and 3 completes the sweep. The
    // size is read at each emission, so a changed grid counts at once.
    if (index != settings_.grid.size()) return;
    // Finishing precedes the callback, so whoever it notifies finds the chunks already finished.
    results_.finishChunks();
    onComplete();
  }));
}

void DorvanSweeperStatisticsSink::onStatistics(const std::string& path, const EventStatistics& statistics) {
  const uint64_t index = progress_.gridIndex.value;
  if (index >= settings_.grid.size()) {
    VORLIX_LOG_THROTTLED(warning, 10) << "Sweep point " << index << " of " << path << " lies beyond the grid of "
                                      << settings_.grid.size() << " points; it is not written.";
    return;
  }
  // NaN marks quantities this sweep does not supply, which a zero would pass off as values.
  constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  SweepPointInfo info;
  info.timeBase = session_.getTimeBase(path);
  info.gridValue = settings_.grid[index];
  info.bandwidth = 0.0;
  info.tc = kAbsent;
  info.tcmeas = kAbsent;
  info.settling = kAbsent;
  info.settimestamp = 0;
  info.timestamp = progress_.timestamp.value;
  info.nexttimestamp = progress_.timestamp.value;
  // This is the number of grid points, not the number of samples accumulated for this point.
  info.sampleCount = settings_.grid.size();
  info.gridIndex = index;
  info.scan = defaultScan();
  info.bandwidthControl = defaultBandwidthControl();
  results_.addPoint(path, statistics, info);
}

void DorvanSweeperStatisticsSink::transferResults(CoreNodeTree& target, bool keepCopy) {
  results_.transferTo(target, keepCopy);
}

}  // namespace vorlix::detail
