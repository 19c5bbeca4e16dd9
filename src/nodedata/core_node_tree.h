// CoreNodeTree: node data by path, the result of a poll or of a module read and
// the input of every saver. All nodes of a tree hold the same number of chunks,
// one per recorded segment; the functions below keep them in step.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "nodedata/qz_node.h"

namespace vorlix {

// Keys are the paths as inserted, in plain byte-wise order.
class CoreNodeTree : public std::map<std::string, std::shared_ptr<QzNode>> {
 public:
  using std::map<std::string, std::shared_ptr<QzNode>>::map;
};

// Every target node gains the source's chunk count of chunks: copies of the
// source node's chunks under the same path, empty continuing chunks otherwise.
void copyNodeTree(const CoreNodeTree& source, CoreNodeTree& target);
// Moves the first n chunks of every source node to the end of the target node of
// the same path; target nodes the source lacks grow by n, or are removed when
// they hold no chunk.
void transferNodeTree(CoreNodeTree& source, CoreNodeTree& target, uint64_t n);
// The same with the chunks emptied on the way (their sample storage kept for
// reuse, QzNode::transferAndClear); target nodes after the last source path stay
// as they are.
void recycleNodeTree(CoreNodeTree& source, CoreNodeTree& target, uint64_t n);
// One new chunk that continues its stream on every node.
void growNodeTree(CoreNodeTree& tree);
// Recycles the oldest chunk of every node as its newest.
void shiftNodeTree(CoreNodeTree& tree);
// Chunk count of the first node; 0 for an empty tree.
uint64_t nodeTreeChunkCount(const CoreNodeTree& tree);

}  // namespace vorlix
