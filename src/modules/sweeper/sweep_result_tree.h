// SweepResultTree: the results of a sweeper, one qzData<CoreSweeperWave> node per
// result path, one chunk per sweep holding at most one wave. Points are written
// into the current sweep's chunk (addPoint); a finished sweep marks its chunks
// (finishChunks) and the next sweep opens new ones (growChunks); a reader takes
// everything over (transferTo), while a sweep runs keeping a copy of the chunk
// still being filled.
//
// A chunk counts as started once addPoint gave it its header (header flag bit 3)
// and as finished when bit 0 is set.
//
// Threads: used by the module thread only (reads reach it through the module's
// read hand-over); no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodedata/core_node_tree.h"

namespace vorlix {

class ChunkNameGenerator;
class CoreSweeperWave;
class DeviceType;
class ModuleSave;
struct SweepPointInfo;
template <class T>
class qzData;

namespace detail {
class EventStatistics;
}

class SweepResultTree {
 public:
  explicit SweepResultTree(ChunkNameGenerator& chunkNames) : chunkNames_(chunkNames) {}

  // The node of the path, made when absent (timestamped, flagged as a module
  // result, with the time base and as many chunks as the first node holds, at
  // least one); a node without chunks grows by one. Null when the path holds a
  // node of another type.
  qzData<CoreSweeperWave>* sweeperNode(const std::string& path, double timeBase);
  // Writes one point of the node of the path from its statistics: starts the
  // chunk (header named by the chunk-name generator, stamped info.nexttimestamp)
  // and its wave when needed. A path that holds a node of another type gets no
  // point (a throttled warning). Throws std::out_of_range for a grid index beyond
  // the wave.
  void addPoint(const std::string& path, const detail::EventStatistics& statistics, const SweepPointInfo& info);

  // Some node holds no chunk.
  bool anyNodeEmpty() const;
  // False for an empty tree; otherwise whether the last chunk of every node is
  // started. A node without chunks throws QZAPIException "Accessing last data
  // chunk on empty data.".
  bool allChunksStarted() const;
  bool empty() const noexcept { return nodes_.empty(); }
  // When the first node holds at least n chunks, every node keeps its last n.
  void trimChunks(uint64_t n);
  // Marks the last chunk of every node that has one as finished.
  void finishChunks();
  // Every node grows by one empty chunk: the next sweep's.
  void growChunks();
  // The last timestamp of the node of the path; an absent path is ignored.
  void setNodeTimestamp(const std::string& path, uint64_t timestamp);
  // Hands every node over to `target` (emptied first); with keepCopy the tree
  // keeps a copy of the last chunk of each node.
  void transferTo(CoreNodeTree& target, bool keepCopy);
  // The module's save of the results: periodic and on read.
  void processSave(ModuleSave& save, const DeviceType& deviceType) const;
  void saveOnRead(ModuleSave& save, const DeviceType& deviceType) const;

  const CoreNodeTree& nodes() const noexcept { return nodes_; }

 private:
  CoreNodeTree nodes_;
  ChunkNameGenerator& chunkNames_;
};

namespace detail {

// count points from start to stop, each the previous plus (stop - start) / (count
// - 1). Throws QZAPIException "At least two samples must be recorded in a sweep."
// for fewer than two.
std::vector<double> makeLinearGrid(double start, double stop, uint64_t count);

}  // namespace detail
}  // namespace vorlix
