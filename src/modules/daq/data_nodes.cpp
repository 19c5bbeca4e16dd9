/*
 * Makes the chunked nodes that raw samples are appended to and keeps the time bookkeeping around
 * them. Appends move one data timestamp that the caller holds and passes in by reference; each
 * refresh then shifts the nodes and stores that timestamp in a ring. The entry left at the ring's
 * index is an older data time, against which the pending triggers are measured.
 */
#include "modules/daq/data_nodes.h"

#include <algorithm>

#include <boost/regex.hpp>

#include "foundation/number_conversions.h"
#include "foundation/path_patterns.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_data.h"

namespace vorlix {

std::shared_ptr<QzNode> makeDataNode(const std::string& path, uint32_t valueType, uint32_t apiLevel, double timeBase,
                                     uint64_t bufferCount, bool detectSampleLoss) {
  std::shared_ptr<QzNode> node =
      makeNode(static_cast<QZValueType_enum>(valueType), static_cast<QZAPIVersion_enum>(apiLevel));
  // The whole path has to match, so a longer path that merely contains such a stream keeps the
  // node's default.
  if (boost::regex_match(path, patterns::pidStreamPath()) || boost::regex_match(path, patterns::boxcarSamplePath())) {
    node->setEquisampled(true);
  }
  node->setTimeBase(timeBase);
  node->setChunkCount(bufferCount);
  node->setDetectSampleLoss(detectSampleLoss);
  return node;
}

void moveLastDataTimestamp(QzNode& node, DeviceFamily family, uint64_t& lastDataTimestamp) {
  if (!node.timestamped()) {
    node.setLastTimestamp(lastDataTimestamp);
    return;
  }
  if (family == DeviceFamily::Tamber && dynamic_cast<const qzData<CoreDemodSample>*>(&node) == nullptr &&
      dynamic_cast<const qzData<CoreImpedanceSample>*>(&node) == nullptr) {
    return;
  }
  // The low-pass node is made before its first sample: it must not move the
  // time back to 0.
  if (node.allChunksEmpty()) return;
  lastDataTimestamp = node.lastChunkTimestamp();
}

void advanceDataRing(CoreNodeTree& nodes, std::vector<uint64_t>& refreshTimestamps, size_t& index,
                     uint64_t lastDataTimestamp) {
  shiftNodeTree(nodes);
  // The nodes have already shifted by now; an empty ring only skips the bookkeeping, and with it a
  // modulo by zero.
  if (refreshTimestamps.empty()) return;
  // Wrapped before use too, since the ring may be shorter than at the last call.
  index %= refreshTimestamps.size();
  refreshTimestamps[index] = lastDataTimestamp;
  index = (index + 1) % refreshTimestamps.size();
}

std::optional<uint64_t> minimumSampleSpacing(const CoreNodeTree& nodes) {
  std::optional<uint64_t> smallest;
  for (const auto& [path, node] : nodes) {
    if (path.find("lowpass") != std::string::npos) continue;
    const uint64_t spacing = node->lastChunkMinDelta();
    smallest = smallest ? std::min(*smallest, spacing) : spacing;
  }
  return smallest;
}

size_t readyTriggers(const std::deque<TriggerEvent>& pending, int64_t delayTicks, uint64_t halfMargin,
                     uint64_t limit) {
  size_t ready = 0;
  for (const TriggerEvent& trigger : pending) {
    // Unsigned arithmetic wraps, so a negative delay subtracts: 1050 with a delay of -100 gives
    // 950. The signed difference below keeps the order right across a wrap.
    const uint64_t needed = trigger.timestamp + static_cast<uint64_t>(delayTicks) - halfMargin;
    if (timestampDelta(needed, limit) < 0) break;
    ++ready;
  }
  return ready;
}

}  // namespace vorlix
