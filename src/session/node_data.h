// Small pieces of node data made from one received event: a reassembled vector
// (of one of the five vector kinds) or the raw event itself, with a visitor over
// the kinds. The client commands turn them into node data of a tree.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nodedata/core_vector_data.h"
#include "nodedata/dorvan_vector_data.h"

namespace vorlix {

struct QZEvent;

class NodeDataVisitor {
 public:
  virtual ~NodeDataVisitor();
  // Each operation does nothing unless overridden.
  virtual void visit(const std::vector<DorvanDemodulatorVectorData>& vectors);
  virtual void visit(const std::vector<DorvanScopeVectorData>& vectors);
  virtual void visit(const std::vector<DorvanResultLoggerVectorData>& vectors);
  virtual void visit(const std::vector<DorvanWaveformVectorData>& vectors);
  virtual void visit(const std::vector<CoreVectorData>& vectors);
  // A raw event and the number of valid bytes of its data area.
  virtual void visit(const QZEvent& event, uint64_t dataBytes);
};

class NodeData {
 public:
  explicit NodeData(std::string path) : path_(std::move(path)) {}
  virtual ~NodeData();
  NodeData(const NodeData&) = delete;
  NodeData& operator=(const NodeData&) = delete;

  // The node path in lower case.
  const std::string& path() const noexcept { return path_; }
  virtual void accept(NodeDataVisitor& visitor) const = 0;
  // Values of the path were lost before this piece (dropped, or the earlier ones
  // of another type): the node that takes it carries the loss flag.
  bool lossBefore() const noexcept { return lossBefore_; }
  void setLossBefore() noexcept { lossBefore_ = true; }

 private:
  std::string path_;
  bool lossBefore_ = false;
};

namespace detail {

template <class T>
class NodeDataHolder final : public NodeData {
 public:
  NodeDataHolder(std::string path, std::vector<T> values) : NodeData(std::move(path)), values_(std::move(values)) {}
  void accept(NodeDataVisitor& visitor) const override { visitor.visit(values_); }
  const std::vector<T>& values() const noexcept { return values_; }

 private:
  std::vector<T> values_;
};

// Refers to the event it was made from, which stays valid only until the next
// poll into the same record.
class QzEventHolder final : public NodeData {
 public:
  QzEventHolder(std::string path, const QZEvent& event, uint64_t dataBytes)
      : NodeData(std::move(path)), event_(&event), dataBytes_(dataBytes) {}
  void accept(NodeDataVisitor& visitor) const override { visitor.visit(*event_, dataBytes_); }
  const QZEvent& event() const noexcept { return *event_; }
  uint64_t dataBytes() const noexcept { return dataBytes_; }

 private:
  const QZEvent* event_;
  uint64_t dataBytes_;
};

}  // namespace detail
}  // namespace vorlix
