// The data acquisition module's raw data nodes: one node per subscribed device
// node (and the trigger low-pass pseudo node), each a ring of `buffercount`
// chunks holding one refresh interval per chunk, and the last data timestamp
// (the newest sample timestamp seen) that the nodes move. Alongside the nodes
// the module keeps the ring of data timestamps of the last `buffercount` - 1
// refreshes, whose current entry tells which triggers have all their data.
//
// Threads: the module thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/trigger_params.h"

namespace vorlix {

// A new data node of `path` for `valueType` (PID streams and boxcar samples
// equisampled) with `bufferCount` chunks. Throws for a value type makeNode
// does not know.
std::shared_ptr<QzNode> makeDataNode(const std::string& path, uint32_t valueType, uint32_t apiLevel, double timeBase,
                                     uint64_t bufferCount, bool detectSampleLoss);

// After an append: a node with timestamps moves the last data timestamp to its
// newest sample (on Tamber devices only demodulator and impedance samples do;
// a node without samples knows no time); a node without timestamps is stamped
// with the last data timestamp.
void moveLastDataTimestamp(QzNode& node, DeviceFamily family, uint64_t& lastDataTimestamp);

// At a refresh: every node's ring moves on by one chunk, and the last data
// timestamp goes into the ring of refresh timestamps at `index`, which moves on.
void advanceDataRing(CoreNodeTree& nodes, std::vector<uint64_t>& refreshTimestamps, size_t& index,
                     uint64_t lastDataTimestamp);

// The smallest known sample spacing over the nodes other than low-pass nodes:
// none without such nodes, 0 when one of them does not know its own.
std::optional<uint64_t> minimumSampleSpacing(const CoreNodeTree& nodes);

// How many of the oldest pending triggers have all their data: a trigger is
// ready while its timestamp plus `delayTicks` minus `halfMargin` is not after
// `limit`; counting stops at the first one that is not.
size_t readyTriggers(const std::deque<TriggerEvent>& pending, int64_t delayTicks, uint64_t halfMargin,
                     uint64_t limit);

}  // namespace vorlix
