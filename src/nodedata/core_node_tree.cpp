#include "nodedata/core_node_tree.h"

#include <iterator>

namespace vorlix {

uint64_t nodeTreeChunkCount(const CoreNodeTree& tree) {
  return tree.empty() ? 0 : tree.begin()->second->chunkCount();
}

void copyNodeTree(const CoreNodeTree& source, CoreNodeTree& target) {
  if (source.empty()) return;
  const uint64_t n = nodeTreeChunkCount(source);
  auto to = target.begin();
  for (const auto& [path, node] : source) {
    for (; to != target.end() && to->first < path; ++to) to->second->growBy(n);
    if (to == target.end() || to->first != path) to = target.emplace_hint(to, path, node->cloneEmpty());
    node->copyTo(to->second, n);
    ++to;
  }
  for (; to != target.end(); ++to) to->second->growBy(n);
}

namespace {

// A target entry without source counterpart: removed when it holds no chunk,
// else grown by n. Returns the position after it.
CoreNodeTree::iterator passUnmatched(CoreNodeTree& target, CoreNodeTree::iterator entry, uint64_t n) {
  if (entry->second->empty()) return target.erase(entry);
  entry->second->growBy(n);
  return std::next(entry);
}

// Walks source and target in path order: unmatched target nodes before each
// source path are passed (grown or removed), the target node of each source path
// is made when missing and receives the source's chunks through `move`.
template <class Move>
void moveIntoNodeTree(CoreNodeTree& source, CoreNodeTree& target, uint64_t n, bool passTrailing, Move move) {
  if (source.empty()) return;
  auto to = target.begin();
  for (const auto& [path, node] : source) {
    while (to != target.end() && to->first < path) to = passUnmatched(target, to, n);
    if (to == target.end() || to->first != path) to = target.emplace_hint(to, path, node->cloneEmpty());
    move(*node, to->second);
    ++to;
  }
  if (!passTrailing) return;
  while (to != target.end()) to = passUnmatched(target, to, n);
}

}  // namespace

void transferNodeTree(CoreNodeTree& source, CoreNodeTree& target, uint64_t n) {
  moveIntoNodeTree(source, target, n, true,
                   [n](QzNode& from, const std::shared_ptr<QzNode>& to) { from.transfer(to, n); });
}

void recycleNodeTree(CoreNodeTree& source, CoreNodeTree& target, uint64_t n) {
  moveIntoNodeTree(source, target, n, false,
                   [n](QzNode& from, const std::shared_ptr<QzNode>& to) { from.transferAndClear(to, n); });
}

void growNodeTree(CoreNodeTree& tree) {
  for (auto& entry : tree) entry.second->growBy(1);
}

void shiftNodeTree(CoreNodeTree& tree) {
  for (auto& entry : tree) entry.second->shiftBuffer();
}

}  // namespace vorlix
