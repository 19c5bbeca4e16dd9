/*
 * Implements the fallback behaviour of the base node, its path rules, and the null node. setPath
 * stores a path in lower case, and checkAppendOrigin later compares the origin of incoming data
 * with it and throws on a mismatch. In the base class, appending a value or an event throws, while
 * the chunk settings are accepted and ignored. The null node answers queries as a node without
 * chunks would, and refuses with one shared text the operations that would move, cut or build
 * chunk data.
 */
#include "nodedata/qz_node.h"

#include <cctype>
#include <limits>

#include "foundation/qz_exception.h"
#include "nodedata/core_node_visitor.h"

namespace vorlix {
namespace {

// Being noreturn, it lets functions with a bool result, such as removeChunk, end in this call
// without a return statement.
[[noreturn]] void throwNoChunks() { VORLIX_THROW(QZException("qzNodeNone does not contain data chunks.")); }

}  // namespace

QzNode::QzNode(bool timestamped) : timestamped_(timestamped) {}

QzNode::~QzNode() = default;

void QzNode::setPath(std::string_view path) {
  path_.assign(path);
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values other than EOF, and a plain char can be negative.
  for (char& c : path_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void QzNode::checkAppendOrigin(std::string_view incoming) const {
  if (path_.empty()) return;
  // Equal length is tested before the characters, so the loop never reads past the end of path_,
  // and "/a/b" is refused for "/a" although both begin alike.
  if (incoming.size() == path_.size()) {
    bool same = true;
    for (size_t i = 0; i < incoming.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(incoming[i])) ==
             std::toupper(static_cast<unsigned char>(path_[i]));
    }
    if (same) return;
  }
  // path_ is not empty here, so an empty origin has failed the length test above and gets a text
  // of its own.
  if (incoming.empty()) {
    VORLIX_THROW(QZException("Attempting to append data to node '" + path_ + "' from unspecified origin."));
  }
  VORLIX_THROW(QZException("Attempting to append data from node `" + std::string(incoming) + "' to node '" + path_ +
                           "'."));
}

bool QzNode::empty() const { return true; }
bool QzNode::allChunksEmpty() const { return true; }
void QzNode::push_back(uint64_t) { VORLIX_THROW(QZException("Illegal mixing of types.")); }
void QzNode::push_back(int64_t) { VORLIX_THROW(QZException("Illegal mixing of types.")); }
void QzNode::push_back(double) { VORLIX_THROW(QZException("Illegal mixing of types.")); }
void QzNode::push_back(uint8_t) { VORLIX_THROW(QZException("Illegal mixing of types.")); }
void QzNode::appendData(const QZEvent&, uint64_t) { VORLIX_THROW(QZException("Cannot assign data to QzNode.")); }
double QzNode::lastValue() const { return std::numeric_limits<double>::quiet_NaN(); }
void QzNode::setChunkCount(uint64_t) {}
bool QzNode::alignToTimestamp(uint64_t&) { return true; }
void QzNode::setThrowOnSampleLoss(bool) {}
void QzNode::setDetectSampleLoss(bool) {}
void QzNode::setFillGaps(bool) {}

void QzNodeNone::accept(CoreNodeVisitor& visitor) const { visitor.visit(*this); }

// The path is left out, so the clone takes data from any origin until setPath is called on it.
std::shared_ptr<QzNode> QzNodeNone::cloneEmpty() const {
  auto clone = std::make_shared<QzNodeNone>(timestamped());
  clone->setTimeBase(timeBase());
  clone->setFlag(flag());
  clone->setEquisampled(equisampled());
  return clone;
}

std::shared_ptr<QzNode> QzNodeNone::cloneLastChunk() const { return cloneEmpty(); }

// The answer is a null pointer, not an empty node, so a caller must check it before use.
std::shared_ptr<QzNode> QzNodeNone::cloneChunksCreatedAfter(uint64_t) const { return nullptr; }

double QzNodeNone::lastValue() const { return std::numeric_limits<double>::quiet_NaN(); }

void QzNodeNone::growBy(uint64_t) { VORLIX_THROW(QZException("qzNodeNone cannot grow.")); }

// Builds a fresh header on each call and does not check the index; changes made through the
// pointer do not reach the node.
std::shared_ptr<ChunkHeader> QzNodeNone::getChunkHeader(uint64_t) const { return std::make_shared<ChunkHeader>(); }

std::shared_ptr<ChunkHeader> QzNodeNone::getLastChunkHeader() const { return std::make_shared<ChunkHeader>(); }

void QzNodeNone::setLastChunkHeader(const std::shared_ptr<ChunkHeader>&) { throwNoChunks(); }
void QzNodeNone::setLastContinuousTime(const ContinuousTime&) { throwNoChunks(); }
void QzNodeNone::shiftBuffer() { throwNoChunks(); }
void QzNodeNone::clearLastBuffer() { throwNoChunks(); }
void QzNodeNone::split(std::vector<std::shared_ptr<QzNode>>&, const std::vector<StreamingTransition>&,
                       const std::string&) {
  throwNoChunks();
}
void QzNodeNone::copyTo(std::shared_ptr<QzNode>, uint64_t) const { throwNoChunks(); }
void QzNodeNone::copySelectedTo(std::shared_ptr<QzNode>, uint64_t) const { throwNoChunks(); }
void QzNodeNone::transfer(std::shared_ptr<QzNode>, uint64_t) { throwNoChunks(); }
void QzNodeNone::transferRecycle(std::shared_ptr<QzNode>, uint64_t) { throwNoChunks(); }
void QzNodeNone::transferAndClear(std::shared_ptr<QzNode>, uint64_t) { throwNoChunks(); }

// Copies the whole node, path included, unlike cloneEmpty; this node keeps its own fields.
std::pair<std::unique_ptr<QzNode>, bool> QzNodeNone::extractAll() {
  return {std::make_unique<QzNodeNone>(*this), true};
}

void QzNodeNone::moveFirstChunkData(std::shared_ptr<QzNode>) { throwNoChunks(); }
void QzNodeNone::removeEmptyChunks() { throwNoChunks(); }
void QzNodeNone::removeUnfinishedChunks() { throwNoChunks(); }
bool QzNodeNone::removeChunk(uint64_t) { throwNoChunks(); }
bool QzNodeNone::makeDataChunk(const QzNode*, uint64_t, uint64_t, uint64_t, bool) { throwNoChunks(); }
bool QzNodeNone::makeDataChunkResampled(const QzNode*, ChunkMetaData&, uint64_t, uint64_t, uint64_t, uint64_t,
                                        GridMode, GridOperation, bool, uint64_t, uint64_t, GridDirection) {
  throwNoChunks();
}
bool QzNodeNone::appendToDataChunk(const QzNode*, uint64_t, uint64_t, uint64_t, bool) { throwNoChunks(); }

void throwLastDataChunkNotFound() { VORLIX_THROW(QZAPIException("Accessing last data chunk on empty data.")); }

void throwExceptionIllegalIndex(uint64_t index) {
  VORLIX_THROW(QZAPIException("Illegal signal index " + std::to_string(index) + "."));
}

}  // namespace vorlix
