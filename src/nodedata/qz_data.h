// qzData<T>: the node data of one sample type T, a list of shared chunks with the
// node's current value and gap-detection state.
//
// The member definitions are compiled once per sample type into the library
// (explicit instantiation); including this header instantiates nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodedata/core_advisor_wave.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_samples.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/dorvan_vector_data.h"
#include "nodedata/gap_detector.h"
#include "nodedata/qz_data_chunk.h"
#include "nodedata/qz_node.h"

namespace vorlix {

template <class T>
class qzData : public QzNode {
 public:
  using value_type = T;
  using Chunk = qzDataChunk<T>;
  using ChunkPtr = std::shared_ptr<Chunk>;
  using ChunkList = std::deque<ChunkPtr>;

  // A node without chunks.
  explicit qzData(bool timestamped);
  // A node holding one chunk, a copy of `chunk`.
  qzData(bool timestamped, const Chunk& chunk);
  // A node holding one default chunk whose samples are `value`.
  qzData(bool timestamped, const T& value);
  // Shares every chunk object with `other`.
  qzData(const qzData& other);
  qzData& operator=(const qzData&) = delete;
  ~qzData() override;

  const T& currentValue() const noexcept { return currentValue_; }
  T& currentValue() noexcept { return currentValue_; }
  const ChunkList& chunks() const noexcept { return chunks_; }
  ChunkList& chunks() noexcept { return chunks_; }
  const GapDetector& gapDetector() const noexcept { return gapDetector_; }
  GapDetector& gapDetector() noexcept { return gapDetector_; }

  // The chunk being filled; throwLastDataChunkNotFound when there is none.
  Chunk& lastDataChunk();
  const Chunk& lastDataChunk() const;

  // Appending of the equisampled sample types (gap detection, fill, sample loss)
  // and the plain timestamped append; called by appendData after its path checks.
  void appendDataEquisampled(const QZEvent& event, uint64_t dataBytes);
  void appendTimestamped(const QZEvent& event, uint64_t dataBytes);

  // Splitting: appends to `segments` a new node of this node's sample type,
  // timestamped flag, time base and current value holding one new chunk with the
  // status block of `source` and a default header, and returns that chunk; the
  // second form fills it with copies of the samples [first, last) of `source`.
  std::shared_ptr<Chunk> makeSegmentNode(const Chunk& source, std::vector<std::shared_ptr<QzNode>>& segments) const;
  std::shared_ptr<Chunk> makeSegmentNodeWithSamples(typename std::vector<T>::const_iterator first,
                                                    typename std::vector<T>::const_iterator last,
                                                    const Chunk& source,
                                                    std::vector<std::shared_ptr<QzNode>>& segments) const;

  void accept(CoreNodeVisitor& visitor) const override;
  std::shared_ptr<QzNode> cloneEmpty() const override;
  std::shared_ptr<QzNode> cloneLastChunk() const override;
  std::shared_ptr<QzNode> cloneChunksCreatedAfter(uint64_t timestamp) const override;
  bool empty() const override;
  bool allChunksEmpty() const override;
  void appendData(const QZEvent& event, uint64_t dataBytes) override;
  double lastValue() const override;
  uint64_t chunkCount() const override;
  void setChunkCount(uint64_t n) override;
  void growBy(uint64_t n) override;
  bool alignToTimestamp(uint64_t& timestamp) override;
  void setThrowOnSampleLoss(bool on) override;
  void setDetectSampleLoss(bool on) override;
  void setFillGaps(bool on) override;
  uint64_t lastChunkMinDelta() const override;
  std::shared_ptr<ChunkHeader> getChunkHeader(uint64_t index) const override;
  std::shared_ptr<ChunkHeader> getLastChunkHeader() const override;
  void setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) override;
  void setLastContinuousTime(const ContinuousTime& continuousTime) override;
  void shiftBuffer() override;
  void clearLastBuffer() override;
  void split(std::vector<std::shared_ptr<QzNode>>& results, const std::vector<StreamingTransition>& transitions,
             const std::string& signal) override;
  void copyTo(std::shared_ptr<QzNode> target, uint64_t count) const override;
  void copySelectedTo(std::shared_ptr<QzNode> target, uint64_t count) const override;
  void transfer(std::shared_ptr<QzNode> target, uint64_t count) override;
  void transferRecycle(std::shared_ptr<QzNode> target, uint64_t count) override;
  void transferAndClear(std::shared_ptr<QzNode> target, uint64_t count) override;
  std::pair<std::unique_ptr<QzNode>, bool> extractAll() override;
  void moveFirstChunkData(std::shared_ptr<QzNode> target) override;
  void removeEmptyChunks() override;
  void removeUnfinishedChunks() override;
  bool removeChunk(uint64_t createdtimestamp) override;
  bool makeDataChunk(const QzNode* source, uint64_t start, uint64_t end, uint64_t trigger,
                     bool withNeighbours) override;
  bool makeDataChunkResampled(const QzNode* source, ChunkMetaData& meta, uint64_t start, uint64_t delta,
                              uint64_t triggerTimestamp, uint64_t cols, GridMode mode, GridOperation operation,
                              bool newChunk, uint64_t row, uint64_t rows, GridDirection direction) override;
  bool appendToDataChunk(const QzNode* source, uint64_t start, uint64_t end, uint64_t trigger,
                         bool withNeighbours) override;
  void setLastTimestamp(uint64_t timestamp) override;
  void setLastChunkTimestamp(uint64_t timestamp) override;
  uint64_t lastChunkTimestamp() const override;

 private:
  // Appends a new default chunk carrying the stream state `state`.
  Chunk& addChunk(const ContinuousTime& state);

  T currentValue_{};
  ChunkList chunks_;
  GapDetector gapDetector_;
};

// The 23 node data classes.
#define VORLIX_FOR_EACH_SAMPLE_TYPE(X) \
  X(CoreAdvisorWave)                   \
  X(CoreAuxInSample)                   \
  X(std::string)                       \
  X(CoreInteger)                       \
  X(CoreDouble)                        \
  X(CoreComplex)                       \
  X(CoreString)                        \
  X(CoreCounterSample)                 \
  X(CoreDemodSample)                   \
  X(CoreTreeChange)                    \
  X(CoreAsyncReply)                    \
  X(CoreDioSample)                     \
  X(CoreImpedanceSample)               \
  X(CorePwaWave)                       \
  X(CoreScopeWave)                     \
  X(CoreVectorData)                    \
  X(DorvanWaveformVectorData)          \
  X(DorvanResultLoggerVectorData)      \
  X(DorvanScopeVectorData)             \
  X(DorvanDemodulatorVectorData)       \
  X(CoreSpectrumWave)                  \
  X(CoreSweeperWave)                   \
  X(CoreTriggerSample)

#define VORLIX_DECLARE_EXTERN_QZDATA(T) extern template class qzData<T>;
VORLIX_FOR_EACH_SAMPLE_TYPE(VORLIX_DECLARE_EXTERN_QZDATA)
#undef VORLIX_DECLARE_EXTERN_QZDATA

}  // namespace vorlix
