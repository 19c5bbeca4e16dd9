// Turns node data pieces into QzNode objects: a new node for the first piece of a
// path, appended to for the later ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "nodedata/core_node_tree.h"
#include "nodedata/qz_api_version.h"
#include "session/node_data.h"

namespace vorlix {

class ClientSession;
class QzNode;

// Visiting a piece sets the maker of a node for its kind and the appender of the
// piece; used for one conversion.
class ConverterToQzNodeHelper final : public NodeDataVisitor {
 public:
  explicit ConverterToQzNodeHelper(QZAPIVersion_enum apiLevel) : apiLevel_(apiLevel) {}

  void visit(const std::vector<DorvanDemodulatorVectorData>& vectors) override;
  void visit(const std::vector<DorvanScopeVectorData>& vectors) override;
  void visit(const std::vector<DorvanResultLoggerVectorData>& vectors) override;
  void visit(const std::vector<DorvanWaveformVectorData>& vectors) override;
  void visit(const std::vector<CoreVectorData>& vectors) override;
  void visit(const QZEvent& event, uint64_t dataBytes) override;

  std::function<std::unique_ptr<QzNode>()> makeNode;
  std::function<void(QzNode&)> append;
  // Whether a node is of the kind that makeNode makes.
  std::function<bool(const QzNode&)> fits;

 private:
  template <class T>
  void visitVectors(const std::vector<T>& vectors);

  QZAPIVersion_enum apiLevel_;
};

namespace detail {

class NodeDataConverter {
 public:
  NodeDataConverter(ClientSession& session, uint32_t flags, QZAPIVersion_enum apiLevel)
      : session_(&session), flags_(flags), apiLevel_(apiLevel) {}

  // A node for the piece: equisampled by its path, one chunk, the path and its
  // time base, the poll flags, and the piece appended.
  std::unique_ptr<QzNode> makeNode(const NodeData& piece);
  // Appends the piece; the node's flags, time base and path stay.
  void appendTo(const NodeData& piece, QzNode& node);
  // Appends to the tree entry of the piece's path, or inserts a new node: also in
  // place of an entry of another kind, which holds the path's earlier values of
  // another type. The entry and whether its node was made for the piece. The
  // node carries the loss flag when the piece says values were lost before it.
  std::pair<CoreNodeTree::iterator, bool> intoTree(const NodeData& piece, CoreNodeTree& tree);

 private:
  ClientSession* session_;
  uint32_t flags_;
  QZAPIVersion_enum apiLevel_;
};

}  // namespace detail
}  // namespace vorlix
