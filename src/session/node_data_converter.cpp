/*
 * Turns pieces into nodes in two steps: visiting a piece fills the helper's three callables
 * (maker, type check, appender), and the converter then calls the ones it needs. intoTree decides
 * between appending to the entry of a path and making a new node, which makeNode sets up from the
 * session and the poll flags. The callables refer to the piece's data without copying it, so they
 * must run while the piece, and the event behind it, is still valid.
 */
#include "session/node_data_converter.h"

#include "foundation/qz_exception.h"
#include "nodedata/checked_append.h"
#include "nodedata/continuous_time.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/path_helpers.h"

namespace vorlix {

template <class T>
void ConverterToQzNodeHelper::visitVectors(const std::vector<T>& vectors) {
  makeNode = [] { return std::make_unique<qzData<T>>(true); };
  fits = [](const QzNode& node) { return dynamic_cast<const qzData<T>*>(&node) != nullptr; };
  append = [&vectors](QzNode& node) {
    auto* typed = dynamic_cast<qzData<T>*>(&node);
    // intoTree asks fits first and so does not get here; appendTo does not ask, and raises this
    // for a node of another type.
    if (typed == nullptr) {
      VORLIX_THROW(QZAPIException("Vector data of '" + node.path() + "' cannot be appended to a node of another type."));
    }
    auto& chunk = typed->lastDataChunk();
    // An empty piece leaves timestamp, samples and current value as they were; back() must not be
    // called on an empty vector.
    if (vectors.empty()) return;
    // Vectors stamped 10, 20 and 30 leave 30 as the chunk's last timestamp, add three samples and
    // make the third the current value.
    chunk.continuousTime.lastTimestamp = vectors.back().timestamp();
    for (const T& vector : vectors) chunk.samples.push_back(vector);
    typed->currentValue() = vectors.back();
  };
}

void ConverterToQzNodeHelper::visit(const std::vector<DorvanDemodulatorVectorData>& vectors) { visitVectors(vectors); }
void ConverterToQzNodeHelper::visit(const std::vector<DorvanScopeVectorData>& vectors) { visitVectors(vectors); }
void ConverterToQzNodeHelper::visit(const std::vector<DorvanResultLoggerVectorData>& vectors) {
  visitVectors(vectors);
}
void ConverterToQzNodeHelper::visit(const std::vector<DorvanWaveformVectorData>& vectors) { visitVectors(vectors); }
void ConverterToQzNodeHelper::visit(const std::vector<CoreVectorData>& vectors) { visitVectors(vectors); }

void ConverterToQzNodeHelper::visit(const QZEvent& event, uint64_t dataBytes) {
  // The qualified name is needed: plain makeNode would name the member being assigned here. The
  // level is captured by value, the event by reference.
  makeNode = [&event, level = apiLevel_] { return vorlix::makeNode(event, level); };
  fits = [&event, level = apiLevel_](const QzNode& node) { return holdsValueType(node, event.valueType, level); };
  // A value that cannot be stored in the node is dropped and counted as lost.
  append = [&event, dataBytes, level = apiLevel_](QzNode& node) { appendOrDrop(node, event, dataBytes, level); };
}

namespace detail {

std::unique_ptr<QzNode> NodeDataConverter::makeNode(const NodeData& piece) {
  ConverterToQzNodeHelper helper(apiLevel_);
  piece.accept(helper);
  std::unique_ptr<QzNode> node = helper.makeNode();
  if (isEquisampledPath(piece.path())) node->setEquisampled(true);
  // The appender of vector pieces writes into the last chunk, so a chunk has to exist before
  // append is called.
  node->setChunkCount(1);
  node->setPath(piece.path());
  node->setTimeBase(session_->getTimeBase(piece.path()));
  node->setFillGaps((flags_ & kPollFlagFill) != 0);
  node->setDetectSampleLoss((flags_ & kPollFlagDetect) != 0);
  node->setThrowOnSampleLoss((flags_ & kPollFlagThrow) != 0);
  // Comes last, so the values meet a node that already has its path, time base and flags.
  helper.append(*node);
  return node;
}

void NodeDataConverter::appendTo(const NodeData& piece, QzNode& node) {
  ConverterToQzNodeHelper helper(apiLevel_);
  piece.accept(helper);
  helper.append(node);
}

std::pair<CoreNodeTree::iterator, bool> NodeDataConverter::intoTree(const NodeData& piece, CoreNodeTree& tree) {
  // The flag starts as false, for an entry that is appended to; emplace sets it to true for a new
  // one.
  std::pair<CoreNodeTree::iterator, bool> result{tree.find(piece.path()), false};
  if (result.first == tree.end()) {
    result = tree.emplace(piece.path(), std::shared_ptr<QzNode>(makeNode(piece)));
  } else {
    ConverterToQzNodeHelper helper(apiLevel_);
    piece.accept(helper);
    if (helper.fits(*result.first->second)) {
      helper.append(*result.first->second);
    } else {
      // Only the pointer in the entry is exchanged, so the iterator stays valid and whoever shares
      // the old node keeps it unchanged.
      result.first->second = makeNode(piece);
      result.second = true;
    }
  }
  // Done after the branches, so that new, replaced and appended nodes are all marked.
  if (piece.lossBefore()) markSampleLoss(*result.first->second);
  return result;
}

}  // namespace detail
}  // namespace vorlix
