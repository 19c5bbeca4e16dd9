/*
 * Builds the result of a multi-node read either flat, converting each node straight into an entry,
 * or nested, first placing the nodes in a mattree by path and then walking that tree. The walk is
 * mutually recursive: fieldsToPython calls mattreeToPython for each field, which returns to
 * fieldsToPython for a branch and ends at nodeToPython for a leaf with data.
 */
#include "python/result_shapes.h"

#include <utility>

#include "nodedata/qz_node.h"
#include "python/python_code.h"
#include "python/python_visitor.h"

namespace vorlix {

namespace py = pybind11;

namespace {

bool holdsData(const auto& value) { return value && !value->empty(); }

// The dictionary of a tree's fields; the tree's own data, if any, under the
// reserved key first.
template <class T>
py::dict fieldsToPython(const mattree<T>& tree, bool debug) {
  tree.children();  // refuses a tree that was addressed but never filled
  py::dict d;
  if (holdsData(tree.value())) d[kNestedNodeValueKey] = nodeToPython(*tree.value(), debug);
  for (const auto& [name, elements] : tree.fields()) d[py::str(name)] = mattreeToPython(*elements.front(), debug);
  return d;
}

}  // namespace

template <class T>
py::object mattreeToPython(const mattree<T>& tree, bool debug) {
  if (!tree.children().empty()) return fieldsToPython(tree, debug);
  if (!holdsData(tree.value())) return py::dict();
  return nodeToPython(*tree.value(), debug);
}

template py::object mattreeToPython(const mattree<std::shared_ptr<QzNode>>& tree, bool debug);
template py::object mattreeToPython(const mattree<std::unique_ptr<QzNode>>& tree, bool debug);

py::dict nodeTreeToPython(const CoreNodeTree& tree, bool flat, bool debug) {
  if (!flat) {
    mattree<std::shared_ptr<QzNode>> root;
    for (const auto& [path, node] : tree) root.branch(pathToBranch(path, false, false)).set_value(node);
    return fieldsToPython(root, debug);
  }
  py::dict d;
  // A null node still gets its key, with an empty list; nested, it ends as an empty dict, or adds
  // no "#value" entry when its path continues.
  for (const auto& [path, node] : tree) d[py::str(path)] = node ? nodeToPython(*node, debug) : py::list();
  return d;
}

py::object getResultToPython(std::vector<std::unique_ptr<QzNode>> nodes, bool flat, bool debug) {
  if (!flat) {
    mattree<std::unique_ptr<QzNode>> root;
    for (std::unique_ptr<QzNode>& node : nodes) {
      if (!node) continue;
      // The branch is worked out before the move below, after which this pointer no longer reaches
      // the node's path.
      const MatTreeBranch branch = pathToBranch(node->path(), false, false);
      root.branch(branch).set_value(std::move(node));
    }
    return fieldsToPython(root, debug);
  }
  py::list items;
  for (const std::unique_ptr<QzNode>& node : nodes) {
    if (!node) continue;
    items.append(py::make_tuple(py::str(node->path()), nodeToPython(*node, debug)));
  }
  return callPython(importPython("collections").attr("OrderedDict"), items);
}

}  // namespace vorlix
