// The one Python object that a read of several nodes returns, keyed by node path:
// flat (one entry per node under its full path) or nested (one dictionary per
// path level, keys in natural order: dev2 before dev10).
//
// Nested form: when one path is a prefix of another (/a/b and /a/b/c), the
// dictionary of b holds the levels below it and, under the key "#value", the
// data of /a/b itself ('#' never occurs in a node path).
//
// Runs on a Python thread holding the interpreter lock. Failures of the node
// conversions and of the tree (QZException) pass through; nothing partial is
// returned.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "nodedata/core_node_tree.h"
#include "nodedata/mat_tree.h"

namespace vorlix {

class QzNode;

// Key of the data of a node whose path continues in longer paths.
inline constexpr const char* kNestedNodeValueKey = "#value";

// A dict: flat, keyed by the tree's paths in the tree's order; or nested.
pybind11::dict nodeTreeToPython(const CoreNodeTree& tree, bool flat, bool debug);

// Nodes in the order a read delivered them, each keyed by its own path: flat, an
// OrderedDict in that order (a repeated path keeps its first position and the
// later node's data); or the nested dict. Takes the nodes over.
pybind11::object getResultToPython(std::vector<std::unique_ptr<QzNode>> nodes, bool flat, bool debug);

// The dictionary of a tree built from node paths without numeric indices: a
// leaf gives its node's conversion (an empty dict for a leaf without data), a
// branch the dict of its fields (element 0 of each).
template <class T>
pybind11::object mattreeToPython(const mattree<T>& tree, bool debug);

extern template pybind11::object mattreeToPython(const mattree<std::shared_ptr<QzNode>>& tree, bool debug);
extern template pybind11::object mattreeToPython(const mattree<std::unique_ptr<QzNode>>& tree, bool debug);

}  // namespace vorlix
