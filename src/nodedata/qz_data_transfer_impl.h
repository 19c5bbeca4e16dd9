// Copying, moving, splitting, recycling and removing chunks of qzData<T>.
//
// transfer, transferAndClear, transferRecycle, extractAll and shiftBuffer hand
// chunk objects on through their shared pointers and never copy a sample;
// moveFirstChunkData exchanges whole sample vectors.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>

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

[[noreturn]] inline void throwNotEnoughToTransfer() {
  VORLIX_THROW(QZAPIException("Not enough chunks available to transfer."));
}

// Empties a chunk just unlinked from its node in place (its sample storage stays
// allocated, whoever else holds the chunk sees it emptied), lets it continue the
// stream of the target's last chunk and appends it to the target.
template <class T>
void appendCleared(std::shared_ptr<qzDataChunk<T>> chunk, qzData<T>& target) {
  chunk->clear();
  if (!target.chunks().empty()) inheritStreamState(target.chunks().back()->continuousTime, chunk->continuousTime);
  target.chunks().push_back(std::move(chunk));
}

// Moves up to `count` chunks from the front of `from` to the end of `to`, each
// emptied on the way; returns how many there were to move.
template <class T>
uint64_t moveCleared(qzData<T>& from, qzData<T>& to, uint64_t count) {
  uint64_t moved = 0;
  for (; moved < count && !from.chunks().empty(); ++moved) {
    auto chunk = std::move(from.chunks().front());
    from.chunks().pop_front();
    appendCleared(std::move(chunk), to);
  }
  return moved;
}

template <class T>
bool isSelected(const qzDataChunk<T>& chunk) {
  return chunk.header && (chunk.header->status & ChunkHeader::kSelected) != 0;
}

// Appends deep copies of the chunks of `from` that `wanted` accepts to `to`,
// after the count and type checks of copyTo.
template <class T, class Wanted>
void copyChunks(const qzData<T>& from, const std::shared_ptr<QzNode>& target, uint64_t count, Wanted wanted) {
  if (count != from.chunks().size()) {
    VORLIX_THROW(QZAPIException("Not enough or too many chunks available to copy."));
  }
  qzData<T>* to = sameTypeTarget<T>(target);
  to->setFlag(from.flag());
  to->setEquisampled(from.equisampled());
  // By index over the count taken before: the target may be the source itself.
  const size_t n = from.chunks().size();
  for (size_t i = 0; i < n; ++i) {
    const qzDataChunk<T>& chunk = *from.chunks()[i];
    if (wanted(chunk)) to->chunks().push_back(std::make_shared<qzDataChunk<T>>(chunk));
  }
}

}  // namespace detail

template <class T>
void qzData<T>::shiftBuffer() {
  // Recycling needs a chunk to recycle and another one that stays last. Refuse
  // before touching anything, so a node with one chunk keeps its data.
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
std::shared_ptr<qzDataChunk<T>> qzData<T>::makeSegmentNode(const Chunk& source,
                                                           std::vector<std::shared_ptr<QzNode>>& segments) const {
  auto node = std::make_shared<qzData<T>>(timestamped());
  node->setTimeBase(timeBase());
  node->currentValue_ = currentValue_;
  auto chunk = std::make_shared<Chunk>();
  chunk->continuousTime = source.continuousTime;
  node->chunks_.push_back(chunk);
  segments.push_back(std::move(node));
  return chunk;
}

template <class T>
std::shared_ptr<qzDataChunk<T>> qzData<T>::makeSegmentNodeWithSamples(
    typename std::vector<T>::const_iterator first, typename std::vector<T>::const_iterator last, const Chunk& source,
    std::vector<std::shared_ptr<QzNode>>& segments) const {
  std::shared_ptr<Chunk> chunk = makeSegmentNode(source, segments);
  try {
    // Records without indirection are copied as one block.
    chunk->samples.assign(first, last);
  } catch (...) {
    segments.pop_back();
    throw;
  }
  return chunk;
}

template <class T>
void qzData<T>::split(std::vector<std::shared_ptr<QzNode>>& results,
                      const std::vector<StreamingTransition>& transitions, const std::string& signal) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Byte arrays without timestamps cannot be cut: every interval gets a copy
    // of the whole first chunk.
    (void)signal;
    if (transitions.empty()) return;
    if (chunks_.empty()) VORLIX_THROW(QZAPIException("No chunk available to split."));
    const size_t nodes = (transitions.size() + 1) / 2;
    for (size_t i = 0; i < nodes; ++i) {
      auto node = std::make_shared<qzData<T>>(timestamped());
      node->chunks_.push_back(std::make_shared<Chunk>(*chunks_.front()));
      node->currentValue_ = currentValue_;
      results.push_back(std::move(node));
    }
  } else {
    if (chunks_.empty() || transitions.empty()) VORLIX_THROW(QZAPIException("No chunk available to split."));
    const ChunkPtr first = chunks_.front();
    const std::vector<T>& samples = first->samples;
    if (!timestamped()) {
      // Nothing to cut at: the whole chunk is one segment unless the stream
      // state was only recorded.
      if (!transitions.back().unchanged) makeSegmentNodeWithSamples(samples.begin(), samples.end(), *first, results);
      return;
    }
    auto segmentStart = samples.begin();
    auto cut = samples.begin();
    for (const StreamingTransition& transition : transitions) {
      // The cut never moves backwards: each search starts at the previous cut.
      cut = detail::findFirstNotBefore(samples, cut, transition.timestampFor(signal));
      if (!transition.streamingOn) makeSegmentNodeWithSamples(segmentStart, cut, *first, results);
      // A stop ends its segment at the cut, so the next segment starts there
      // too; a start drops the samples since the last stop.
      segmentStart = cut;
    }
    if (transitions.back().streamingOn) makeSegmentNodeWithSamples(segmentStart, samples.end(), *first, results);
  }
}

template <class T>
void qzData<T>::copyTo(std::shared_ptr<QzNode> target, uint64_t count) const {
  detail::copyChunks(*this, target, count, [](const Chunk&) { return true; });
}

template <class T>
void qzData<T>::copySelectedTo(std::shared_ptr<QzNode> target, uint64_t count) const {
  detail::copyChunks(*this, target, count, [](const Chunk& chunk) { return detail::isSelected(chunk); });
}

template <class T>
void qzData<T>::transfer(std::shared_ptr<QzNode> target, uint64_t count) {
  qzData<T>* to = detail::sameTypeTarget<T>(target);
  uint64_t moved = 0;
  for (; moved < count && !chunks_.empty(); ++moved) {
    ChunkPtr chunk = std::move(chunks_.front());
    chunks_.pop_front();
    to->chunks_.push_back(std::move(chunk));
  }
  if (to != this) to->currentValue_ = currentValue_;
  if (moved < count) detail::throwNotEnoughToTransfer();
}

template <class T>
void qzData<T>::transferRecycle(std::shared_ptr<QzNode> target, uint64_t count) {
  qzData<T>* to = detail::sameTypeTarget<T>(target);
  const uint64_t moved = detail::moveCleared(*this, *to, count);
  to->growBy(count - moved);
}

template <class T>
void qzData<T>::transferAndClear(std::shared_ptr<QzNode> target, uint64_t count) {
  qzData<T>* to = detail::sameTypeTarget<T>(target);
  const uint64_t moved = detail::moveCleared(*this, *to, count);
  if (moved < count) detail::throwNotEnoughToTransfer();
}

template <class T>
std::pair<std::unique_ptr<QzNode>, bool> qzData<T>::extractAll() {
  ChunkList detached;
  detached.swap(chunks_);
  std::unique_ptr<qzData<T>> node;
  bool complete = true;
  if constexpr (detail::kIsVector<T>) complete = currentValue_.elementCount() != 0;
  if (complete) {
    node = std::make_unique<qzData<T>>(*this);
  } else {
    // The vector under reassembly stays here, where its next blocks arrive; the
    // new node starts with an empty one.
    node = std::make_unique<qzData<T>>(timestamped());
    node->setTimeBase(timeBase());
    node->setPath(path());
    node->setFlag(flag());
    node->setEquisampled(equisampled());
    node->gapDetector_ = gapDetector_;
  }
  node->chunks_.swap(detached);
  return {std::move(node), complete};
}

template <class T>
void qzData<T>::moveFirstChunkData(std::shared_ptr<QzNode> target) {
  auto* to = dynamic_cast<qzData<T>*>(target.get());
  if (to == nullptr || to->chunks_.empty() || chunks_.empty()) return;
  const ChunkPtr first = chunks_.front();
  Chunk& last = *to->chunks_.back();

  // What the target's present header marks to be kept.
  const std::shared_ptr<ChunkHeader>& previous = last.header;
  const uint32_t keep = previous ? previous->status & (ChunkHeader::kKeepColor | ChunkHeader::kKeepName) : 0;
  const uint32_t color = previous ? previous->color : 0;
  std::string name;
  if ((keep & ChunkHeader::kKeepName) != 0) name = previous->name;

  if (&first->samples != &last.samples) first->samples.swap(last.samples);
  last.continuousTime = first->continuousTime;
  last.header = first->header;
  if (keep != 0) {
    if (!last.header) last.header = std::make_shared<ChunkHeader>();
    if ((keep & ChunkHeader::kKeepColor) != 0) last.header->color = color;
    if ((keep & ChunkHeader::kKeepName) != 0) last.header->name = std::move(name);
    last.header->status |= keep;
  }
  chunks_.pop_front();
}

template <class T>
void qzData<T>::removeEmptyChunks() {
  chunks_.erase(
      std::remove_if(chunks_.begin(), chunks_.end(), [](const ChunkPtr& chunk) { return chunk->samples.empty(); }),
      chunks_.end());
}

template <class T>
void qzData<T>::removeUnfinishedChunks() {
  if (chunks_.empty()) return;
  const auto& header = chunks_.back()->header;
  if (!header || !header->isFinished()) chunks_.pop_back();
}

template <class T>
bool qzData<T>::removeChunk(uint64_t createdtimestamp) {
  const auto found = std::find_if(chunks_.begin(), chunks_.end(), [createdtimestamp](const ChunkPtr& chunk) {
    return chunk->header && chunk->header->createdtimestamp == createdtimestamp;
  });
  if (found == chunks_.end()) return false;
  const bool newest = std::next(found) == chunks_.end();
  // Held until the list is rebuilt; released (when nobody else holds it) after.
  const ChunkPtr removed = *found;
  chunks_.erase(std::remove(chunks_.begin(), chunks_.end(), removed), chunks_.end());
  return newest;
}

}  // namespace vorlix
