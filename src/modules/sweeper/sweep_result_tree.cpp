/*
 * Collects sweep points into a map from path to result node, where new data goes to the last chunk
 * of each node. addPoint creates the node, chunk header and wave when they are not there yet, then
 * writes the point at its grid index. finishChunks flags the last chunks as finished and
 * growChunks appends the next ones. transferTo hands the whole map to the caller and can keep a
 * clone of each last chunk to continue from. A separate helper at the end computes linear grids.
 */
#include "modules/sweeper/sweep_result_tree.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "foundation/chunk_name_generator.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "modules/framework/module_save.h"
#include "modules/sweeper/event_statistics.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"

namespace vorlix {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Bits of the wave header flags.
constexpr uint8_t kUnwrapFlag = 1;
// The two flags occupy different bits and can be combined: with both set the header carries 3.
constexpr uint8_t kSincFlag = 2;
// The bandwidth mode whose chunks report no single bandwidth.
constexpr int32_t kAutomaticBandwidth = 2;
// The sample format whose phase column is "phasez".
constexpr uint8_t kImpedanceFormat = 2;

}  // namespace

// Finds or creates the node and makes sure it has at least one chunk, since addPoint uses the last
// chunk right away. Returns null when the path already holds data of another type, so callers must
// check.
qzData<CoreSweeperWave>* SweepResultTree::sweeperNode(const std::string& path, double timeBase) {
  auto found = nodes_.find(path);
  if (found == nodes_.end()) {
    // A path that first appears late gets as many chunks as the first node in the map, so their
    // chunks line up: if that node has 3, the new one starts with 3.
    const uint64_t chunks = nodes_.empty() ? 1 : std::max<uint64_t>(1, nodes_.begin()->second->chunkCount());
    auto node = std::make_shared<qzData<CoreSweeperWave>>(true);
    node->setChunkCount(chunks);
    node->setFlag(true);
    node->setTimeBase(timeBase);
    found = nodes_.emplace(path, std::move(node)).first;
  } else if (found->second->chunkCount() == 0) {
    found->second->growBy(1);
  }
  return dynamic_cast<qzData<CoreSweeperWave>*>(found->second.get());
}

void SweepResultTree::addPoint(const std::string& path, const detail::EventStatistics& statistics,
                               const SweepPointInfo& info) {
  qzData<CoreSweeperWave>* node = sweeperNode(path, info.timeBase);
  if (node == nullptr) {
    VORLIX_LOG_THROTTLED(warning, 10) << "The sweep result " << path
                                      << " holds data of another type; its point is skipped.";
    return;
  }
  auto& chunk = node->lastDataChunk();
  // Only the first point of a chunk finds a header that does not export yet; it is replaced by one
  // with a generated name. Later points keep that header and just move its changed timestamp
  // forward.
  if (!chunk.header->exportsHeader()) {
    chunk.header = std::make_shared<ChunkHeader>(info.nexttimestamp, chunkNames_.next(info.nexttimestamp));
    chunk.header->bandwidth = kNaN;
  }
  if (!chunk.samples.empty()) chunk.samples.back().setTimestamp(info.nexttimestamp);
  chunk.header->changedtimestamp = info.nexttimestamp;
  chunk.continuousTime.lastTimestamp = info.nexttimestamp;
  // A chunk gets one wave here, built with the flags, scan and bandwidth mode of its first point;
  // the points that follow are written into the same wave.
  if (chunk.samples.empty()) {
    const uint8_t flags = (info.sincFilter ? kSincFlag : 0) | (info.phaseUnwrap ? kUnwrapFlag : 0);
    chunk.samples.emplace_back(statistics.statistics(), info.sampleCount, flags, static_cast<uint8_t>(info.scan),
                               static_cast<uint8_t>(info.bandwidthControl));
  }
  // Set again with every point, so outside automatic control the header ends up with the bandwidth
  // of the point written last.
  chunk.header->bandwidth = info.bandwidthControl == kAutomaticBandwidth ? kNaN : info.bandwidth;
  CoreSweeperWave& wave = chunk.samples.back();
  wave.writePoint(info.timestamp, info.gridValue, statistics.statistics(), info, info.gridIndex);
  // Must follow writePoint, as the new phase value has to be in the wave before it is unwrapped.
  if (info.hasPhase && info.phaseUnwrap) {
    wave.unwrapSignal(wave.header().sampleformat == kImpedanceFormat ? "phasez" : "phase");
  }
}

bool SweepResultTree::anyNodeEmpty() const {
  for (const auto& [path, node] : nodes_) {
    if (node->chunkCount() == 0) return true;
  }
  return false;
}

// An empty tree counts as not started. A node without chunks throws, unless a node before it in
// the map already gave false; anyNodeEmpty can rule that case out beforehand.
bool SweepResultTree::allChunksStarted() const {
  if (nodes_.empty()) return false;
  for (const auto& [path, node] : nodes_) {
    if (node->chunkCount() == 0) VORLIX_THROW(QZAPIException("Accessing last data chunk on empty data."));
    if (!node->getLastChunkHeader()->exportsHeader()) return false;
  }
  return true;
}

// The first node's chunk count decides for the whole tree: with fewer than n chunks there, nothing
// changes; otherwise every node is set to n.
void SweepResultTree::trimChunks(uint64_t n) {
  if (nodes_.empty() || nodes_.begin()->second->chunkCount() < n) return;
  for (auto& [path, node] : nodes_) node->setChunkCount(n);
}

void SweepResultTree::finishChunks() {
  for (auto& [path, node] : nodes_) {
    if (node->chunkCount() != 0) node->getLastChunkHeader()->setFlag(ChunkHeader::kFinished, true);
  }
}

void SweepResultTree::growChunks() {
  for (auto& [path, node] : nodes_) node->growBy(1);
}

// Unlike sweeperNode this never creates anything: an unknown path or a node without chunks is
// ignored.
void SweepResultTree::setNodeTimestamp(const std::string& path, uint64_t timestamp) {
  const auto found = nodes_.find(path);
  if (found == nodes_.end() || found->second->chunkCount() == 0) return;
  found->second->setLastTimestamp(timestamp);
}

void SweepResultTree::transferTo(CoreNodeTree& target, bool keepCopy) {
  if (&target != &nodes_) {
    target.clear();
    // Swapping moves the nodes over without copying their data; target was cleared first, so its
    // former entries are dropped and not taken in here.
    std::swap(target, nodes_);
  }
  nodes_.clear();
  if (!keepCopy) return;
  for (const auto& [path, node] : target) nodes_.emplace(path, node->cloneLastChunk());
}

void SweepResultTree::processSave(ModuleSave& save, const DeviceType& deviceType) const {
  save.process(nodes_, deviceType);
}

void SweepResultTree::saveOnRead(ModuleSave& save, const DeviceType& deviceType) const {
  save.saveOnRead(nodes_, deviceType);
}

namespace detail {

// Spreads count points over count - 1 equal steps, so 0 to 1 with 5 points gives 0, 0.25, 0.5,
// 0.75, 1. The check on count also keeps the divisor from being 0, and a stop below start simply
// makes the step negative.
std::vector<double> makeLinearGrid(double start, double stop, uint64_t count) {
  if (count < 2) VORLIX_THROW(QZAPIException("At least two samples must be recorded in a sweep."));
  const double step = (stop - start) / static_cast<double>(count - 1);
  std::vector<double> grid;
  grid.reserve(count);
  double value = start;
  for (uint64_t i = 0; i < count; ++i) {
    grid.push_back(value);
    value += step;
  }
  return grid;
}

}  // namespace detail
}  // namespace vorlix
