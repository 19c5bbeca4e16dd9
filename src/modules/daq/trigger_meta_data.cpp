/*
 * Creates the per-node records of a trigger frame and stores their spectrum jobs; a frame makes a
 * node's record on the first request for its path, and later requests share that same object.
 */
#include "modules/daq/trigger_meta_data.h"

#include <limits>

namespace vorlix::detail {

NodeTrigMetaData::NodeTrigMetaData(uint64_t signalCount, uint64_t columnCount)
    : columnTimestamps(columnCount, 0),
      valueColumns(signalCount, std::vector<double>(columnCount, std::numeric_limits<double>::quiet_NaN())) {}

void NodeTrigMetaData::addFft(const std::string& name, double timeBase, uint64_t ticksPerColumn,
                              uint64_t sourceIndex, uint64_t imagIndex, int32_t kind, int32_t window,
                              double timeConstant, int64_t filterOrder, double frequency) {
  // Several signals of a node can ask for the same selection name, and one transform then serves
  // them all; the first caller's parameters stay.
  if (ffts.contains(name)) return;
  FftMetaData job;
  job.timeBase = timeBase;
  job.ticksPerColumn = ticksPerColumn;
  job.sourceIndex = sourceIndex;
  job.imagIndex = imagIndex;
  job.kind = kind;
  job.window = window;
  job.timeConstant = timeConstant;
  job.filterOrder = filterOrder;
  job.frequency = frequency;
  ffts.emplace(name, std::move(job));
}

TriggerMetaData::TriggerMetaData(TriggerEntry trigger, uint64_t ticksPerColumn, double delayColumns)
    : trigger_(trigger), ticksPerColumn_(ticksPerColumn), delayColumns_(delayColumns) {}

std::shared_ptr<NodeTrigMetaData> TriggerMetaData::nodeMetaData(const std::string& path, uint64_t signalCount,
                                                                uint64_t columnCount) {
  // The subscript inserts a null pointer for a new path, which is how a first request is told from
  // a repeated one.
  auto& slot = nodes_[path];
  if (!slot) slot = std::make_shared<NodeTrigMetaData>(signalCount, columnCount);
  return slot;
}

}  // namespace vorlix::detail
