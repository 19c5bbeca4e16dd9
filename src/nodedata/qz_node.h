// QzNode: the polymorphic base of all node data, and QzNodeNone, the node that
// stands for "no data".
//
// The order of the virtual operations is fixed; every node class overrides them
// in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nodedata/chunk_header.h"
#include "nodedata/continuous_time.h"
#include "nodedata/grid_settings.h"
#include "nodedata/streaming_transition.h"

namespace vorlix {

struct QZEvent;
class CoreNodeVisitor;

// Seconds per timestamp tick of a new node.
inline constexpr double kDefaultTimeBase = 1.0 / 210e6;

class QzNode {
 public:
  explicit QzNode(bool timestamped);
  virtual ~QzNode();

  double timeBase() const noexcept { return timeBase_; }
  void setTimeBase(double timeBase) noexcept { timeBase_ = timeBase; }
  // The node path, always lower case; empty until the first append.
  const std::string& path() const noexcept { return path_; }
  void setPath(std::string_view path);
  // Consumers deliver every chunk of the node when set, only the last one otherwise.
  bool flag() const noexcept { return flag_; }
  void setFlag(bool flag) noexcept { flag_ = flag; }
  bool equisampled() const noexcept { return equisampled_; }
  void setEquisampled(bool equisampled) noexcept { equisampled_ = equisampled; }
  bool timestamped() const noexcept { return timestamped_; }

  // Refuses data of a path other than the node's (compared without regard to
  // case); a node without path accepts any.
  void checkAppendOrigin(std::string_view incoming) const;

  virtual void accept(CoreNodeVisitor& visitor) const = 0;
  virtual std::shared_ptr<QzNode> cloneEmpty() const = 0;
  virtual std::shared_ptr<QzNode> cloneLastChunk() const = 0;
  virtual std::shared_ptr<QzNode> cloneChunksCreatedAfter(uint64_t timestamp) const = 0;
  virtual bool empty() const;
  virtual bool allChunksEmpty() const;
  virtual void push_back(uint64_t value);
  virtual void push_back(int64_t value);
  virtual void push_back(double value);
  virtual void push_back(uint8_t value);
  // Appends a received event; `dataBytes` is the number of valid bytes in the
  // event's data area, against which every read is checked.
  virtual void appendData(const QZEvent& event, uint64_t dataBytes);
  virtual double lastValue() const;
  virtual uint64_t chunkCount() const = 0;
  virtual void setChunkCount(uint64_t n);
  virtual void growBy(uint64_t n) = 0;
  virtual bool alignToTimestamp(uint64_t& timestamp);
  virtual void setThrowOnSampleLoss(bool on);
  virtual void setDetectSampleLoss(bool on);
  virtual void setFillGaps(bool on);
  virtual uint64_t lastChunkMinDelta() const = 0;
  virtual std::shared_ptr<ChunkHeader> getChunkHeader(uint64_t index) const = 0;
  virtual std::shared_ptr<ChunkHeader> getLastChunkHeader() const = 0;
  virtual void setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) = 0;
  virtual void setLastContinuousTime(const ContinuousTime& continuousTime) = 0;
  virtual void shiftBuffer() = 0;
  virtual void clearLastBuffer() = 0;
  virtual void split(std::vector<std::shared_ptr<QzNode>>& results,
                     const std::vector<StreamingTransition>& transitions, const std::string& signal) = 0;
  virtual void copyTo(std::shared_ptr<QzNode> target, uint64_t count) const = 0;
  virtual void copySelectedTo(std::shared_ptr<QzNode> target, uint64_t count) const = 0;
  virtual void transfer(std::shared_ptr<QzNode> target, uint64_t count) = 0;
  virtual void transferRecycle(std::shared_ptr<QzNode> target, uint64_t count) = 0;
  virtual void transferAndClear(std::shared_ptr<QzNode> target, uint64_t count) = 0;
  // A new node of the same class that takes over all chunks; the flag is false
  // only for a vector node whose current value holds no element.
  virtual std::pair<std::unique_ptr<QzNode>, bool> extractAll() = 0;
  virtual void moveFirstChunkData(std::shared_ptr<QzNode> target) = 0;
  virtual void removeEmptyChunks() = 0;
  virtual void removeUnfinishedChunks() = 0;
  virtual bool removeChunk(uint64_t createdtimestamp) = 0;
  virtual bool makeDataChunk(const QzNode* source, uint64_t start, uint64_t end, uint64_t trigger,
                             bool withNeighbours) = 0;
  virtual bool makeDataChunkResampled(const QzNode* source, ChunkMetaData& meta, uint64_t start, uint64_t delta,
                                      uint64_t triggerTimestamp, uint64_t cols, GridMode mode,
                                      GridOperation operation, bool newChunk, uint64_t row, uint64_t rows,
                                      GridDirection direction) = 0;
  virtual bool appendToDataChunk(const QzNode* source, uint64_t start, uint64_t end, uint64_t trigger,
                                 bool withNeighbours) = 0;
  virtual void setLastTimestamp(uint64_t timestamp) = 0;
  virtual void setLastChunkTimestamp(uint64_t timestamp) = 0;
  virtual uint64_t lastChunkTimestamp() const = 0;

 protected:
  QzNode(const QzNode&) = default;
  QzNode& operator=(const QzNode&) = default;

 private:
  double timeBase_ = kDefaultTimeBase;
  std::string path_;
  bool flag_ = false;
  bool equisampled_ = false;
  bool timestamped_;
};

class QzNodeNone final : public QzNode {
 public:
  explicit QzNodeNone(bool timestamped = false) : QzNode(timestamped) {}
  QzNodeNone(const QzNodeNone&) = default;

  void accept(CoreNodeVisitor& visitor) const override;
  std::shared_ptr<QzNode> cloneEmpty() const override;
  std::shared_ptr<QzNode> cloneLastChunk() const override;
  std::shared_ptr<QzNode> cloneChunksCreatedAfter(uint64_t timestamp) const override;
  bool empty() const override { return true; }
  bool allChunksEmpty() const override { return true; }
  double lastValue() const override;
  uint64_t chunkCount() const override { return 0; }
  void setChunkCount(uint64_t) override {}
  void growBy(uint64_t n) override;
  bool alignToTimestamp(uint64_t&) override { return true; }
  void setThrowOnSampleLoss(bool) override {}
  void setDetectSampleLoss(bool) override {}
  void setFillGaps(bool) override {}
  uint64_t lastChunkMinDelta() const override { return 0; }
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
  void setLastTimestamp(uint64_t) override {}
  void setLastChunkTimestamp(uint64_t) override {}
  uint64_t lastChunkTimestamp() const override { return 0; }
};

// QZAPIException "Accessing last data chunk on empty data.".
[[noreturn]] void throwLastDataChunkNotFound();
// QZAPIException "Illegal signal index " + index + ".".
[[noreturn]] void throwExceptionIllegalIndex(uint64_t index);

}  // namespace vorlix
