// Copying, moving, splitting, recycling and removing chunks of qzData<T>.
#pragma once

#include <string>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"

namespace vorlix {

namespace detail {

template <class T>
qzData<T>* sameTypeTarget(const std::shared_ptr<QzNode>& target) {
  auto* typed = dynamic_cast<qzData<T>*>(target.get());
  if (typed == nullptr) VORLIX_THROW(QZAPIException("Nodes of different types cannot be transferred."));
  return typed;
}

[[noreturn]] inline void throwNotAvailable(const char* operation) {
  VORLIX_THROW(QZAPIException(std::string(operation) + " is not available."));
}

}  // namespace detail

template <class T>
void qzData<T>::shiftBuffer() {
  // A node with fewer than two chunks has no chunk to recycle: refuse it before
  // anything changes.
  if (chunks_.size() < 2) throwLastDataChunkNotFound();
  ChunkPtr recycled = std::move(chunks_.front());
  chunks_.pop_front();
  recycled->clear();
  const Chunk& last = *chunks_.back();
  recycled->shrinkBuffer(last.samples.size());
  inheritStreamState(last.continuousTime, recycled->continuousTime);
  chunks_.push_back(std::move(recycled));
}

template <class T>
void qzData<T>::split(std::vector<std::shared_ptr<QzNode>>& results,
                      const std::vector<StreamingTransition>& transitions, const std::string& signal) {
  (void)signal;
  if constexpr (std::is_same_v<T, std::string>) {
    // Byte arrays without timestamps cannot be cut: every interval gets a copy
    // of the whole first chunk.
    if (transitions.empty()) return;
    if (chunks_.empty()) VORLIX_THROW(QZAPIException("No chunk available to split."));
    const size_t nodes = (transitions.size() + 1) / 2;
    for (size_t i = 0; i < nodes; ++i) {
      auto node = std::make_shared<qzData<T>>(timestamped());
      node->chunks_.push_back(std::make_shared<Chunk>(*chunks_.front()));
      results.push_back(node);
      node->currentValue_ = currentValue_;
    }
  } else {
    (void)results, (void)transitions;
    detail::throwNotAvailable("split");
  }
}

template <class T>
void qzData<T>::copyTo(std::shared_ptr<QzNode> target, uint64_t count) const {
  if (count != chunks_.size()) VORLIX_THROW(QZAPIException("Not enough or too many chunks available to copy."));
  qzData<T>* to = detail::sameTypeTarget<T>(target);
  to->setFlag(flag());
  to->setEquisampled(equisampled());
  for (const ChunkPtr& chunk : chunks_) to->chunks_.push_back(std::make_shared<Chunk>(*chunk));
}

template <class T>
void qzData<T>::copySelectedTo(std::shared_ptr<QzNode> target, uint64_t count) const {
  (void)target, (void)count;
  detail::throwNotAvailable("copySelectedTo");
}

template <class T>
void qzData<T>::transfer(std::shared_ptr<QzNode> target, uint64_t count) {
  qzData<T>* to = detail::sameTypeTarget<T>(target);
  uint64_t moved = 0;
  while (moved < count && !chunks_.empty()) {
    to->chunks_.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
    ++moved;
  }
  to->currentValue_ = currentValue_;
  if (moved < count) VORLIX_THROW(QZAPIException("Not enough chunks available to transfer."));
}

template <class T>
void qzData<T>::transferRecycle(std::shared_ptr<QzNode> target, uint64_t count) {
  (void)target, (void)count;
  detail::throwNotAvailable("transferRecycle");
}

template <class T>
void qzData<T>::transferAndClear(std::shared_ptr<QzNode> target, uint64_t count) {
  (void)target, (void)count;
  detail::throwNotAvailable("transferAndClear");
}

template <class T>
std::pair<std::unique_ptr<QzNode>, bool> qzData<T>::extractAll() {
  detail::throwNotAvailable("extractAll");
}

template <class T>
void qzData<T>::moveFirstChunkData(std::shared_ptr<QzNode> target) {
  (void)target;
  detail::throwNotAvailable("moveFirstChunkData");
}

template <class T>
void qzData<T>::removeEmptyChunks() {
  detail::throwNotAvailable("removeEmptyChunks");
}

template <class T>
void qzData<T>::removeUnfinishedChunks() {
  detail::throwNotAvailable("removeUnfinishedChunks");
}

template <class T>
bool qzData<T>::removeChunk(uint64_t createdtimestamp) {
  (void)createdtimestamp;
  detail::throwNotAvailable("removeChunk");
}

}  // namespace vorlix
