// A node tree that holds one node of every node data type the writers store,
// filled with the values whose text or encoding is easy to get wrong: NaN of
// both signs, infinities, denormals, negative zero, values that round up to the
// next power of ten at 6 or 14 digits, timestamps near 2^64, texts holding
// separators, quotes and line breaks. One demodulator node carries the header
// flag and three chunks (the middle one empty) with full chunk headers; a
// double node has only an empty chunk and a current value. The golden-file
// tests save it and compare every byte with what the writers wrote before.
#pragma once

#include <vector>

#include "nodedata/core_node_tree.h"

namespace vorlix::testing {

// The doubles the tree cycles through, in order.
const std::vector<double>& awkwardDoubles();

CoreNodeTree everyTypeTree();

}  // namespace vorlix::testing
