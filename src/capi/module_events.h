// The conversion of one chunk of a module result into a QZModuleEvent block for
// a C caller: the block's head (size, path, value type, count, chunk header) and
// the chunk's samples as fixed C records. Blocks come from the module's
// PointerRepository, are reused while they are large enough, and grow by
// powers of two from 1024 bytes.
//
// Runs on the caller's thread; the caller serialises the calls that reach one
// module's repository.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "nodedata/core_node_visitor.h"
#include "vorlix.h"

namespace vorlix {

class ApiSession;
class PointerRepository;
class QzNode;
struct ChunkHeader;

template <class T>
class qzDataChunk;

// Fills the caller's event slot from one chunk of a node: a visitor over the
// node data types.
class CoreNodeToQZModuleEventVisitor final : public CoreNodeVisitor {
 public:
  // Where the records start in a block, and the smallest block.
  static constexpr uint64_t kRecordsOffset = 472;
  static constexpr uint64_t kMinimumBlockSize = 1024;

  // The slot holds NULL (a new block is made) or a block the repository gave
  // out (reused or replaced). The visitor keeps the slot and the repository by
  // reference.
  CoreNodeToQZModuleEventVisitor(const std::string& path, uint64_t chunkIndex, QZModuleEvent** slot,
                                 PointerRepository& repository);

  // The Dorvan vector types and CoreVectorData leave the slot as it is.
  void visit(const qzData<DorvanDemodulatorVectorData>& node) override;
  void visit(const qzData<DorvanScopeVectorData>& node) override;
  void visit(const qzData<DorvanResultLoggerVectorData>& node) override;
  void visit(const qzData<DorvanWaveformVectorData>& node) override;
  void visit(const qzData<CoreTriggerSample>& node) override;
  void visit(const qzData<CoreCounterSample>& node) override;
  void visit(const qzData<CoreImpedanceSample>& node) override;
  void visit(const qzData<CoreVectorData>& node) override;
  void visit(const qzData<CoreAsyncReply>& node) override;
  void visit(const qzData<CoreAdvisorWave>& node) override;
  void visit(const qzData<CoreSpectrumWave>& node) override;
  void visit(const qzData<CoreSweeperWave>& node) override;
  void visit(const qzData<CoreTreeChange>& node) override;
  void visit(const qzData<CoreScopeWave>& node) override;
  void visit(const qzData<CorePwaWave>& node) override;
  void visit(const qzData<CoreComplex>& node) override;
  void visit(const qzData<CoreDouble>& node) override;
  void visit(const qzData<CoreDioSample>& node) override;
  void visit(const qzData<CoreAuxInSample>& node) override;
  void visit(const qzData<CoreDemodSample>& node) override;
  // No data: an event of value type 0 with a zero chunk header.
  void visit(const qzData<uint64_t>& node) override;
  void visit(const qzData<CoreInteger>& node) override;
  void visit(const qzData<std::string>& node) override;
  void visit(const qzData<CoreString>& node) override;
  void visit(const QzNodeNone& node) override;

  // Makes the slot's block one that holds `payload` bytes of records (a block
  // of 1024 bytes times a power of two), writes its head with valueType and
  // count 0 and copies the chunk header (zero without one). Returns the block.
  // Throws std::bad_alloc for a slot block the repository did not give out and
  // when no block can be had; the slot is then NULL if the old block was
  // already released.
  QZModuleEvent* updateEventSize(uint64_t payload, const std::shared_ptr<ChunkHeader>& header);

 private:
  // The chunk of the index; ApiCommandException for a node without chunks and
  // for an index at or beyond its chunk count.
  template <class T>
  const qzDataChunk<T>& selectChunk(const qzData<T>& node) const;
  // The one sample of a wave or text chunk; ApiCommandException otherwise.
  template <class T>
  const T& singleSample(const qzDataChunk<T>& chunk) const;
  // The block for one record per sample of the chunk, value type and count
  // set; returns where the records go and the chunk.
  template <class Record, class T>
  std::pair<Record*, const qzDataChunk<T>*> startRecords(const qzData<T>& node, uint32_t valueType);
  // One record per sample, made by convert(sample, record).
  template <class Record, class T, class Convert>
  void fillRecords(const qzData<T>& node, uint32_t valueType, Convert convert);
  // Samples whose C record has the sample's own layout, copied as they are.
  template <class Record, class T>
  void copyRecords(const qzData<T>& node, uint32_t valueType);
  // The block for one wave or text: sized for the payload, value type set,
  // count 1; returns where its record goes.
  template <class Record, class Wave>
  Record* startSingle(const qzDataChunk<Wave>& chunk, uint64_t payload, uint32_t valueType);
  template <class T>
  void fillText(const qzData<T>& node);
  void emptyEvent();

  const std::string path_;
  const uint64_t chunkIndex_;
  QZModuleEvent** const slot_;
  PointerRepository& repository_;
};

namespace capi {

// qzAPIModGetChunk: converts chunk `chunkIndex` of the module's current node
// into the block of the slot. Throws what the module lookup and the conversion
// throw.
void modGetChunk(ApiSession& session, uint64_t handle, uint64_t chunkIndex, QZModuleEvent** slot);
// qzAPIModEventDeallocate: returns a block to the module's repository; QZException
// "Attempt to free untracked memory." for anything else, NULL included.
void modEventDeallocate(ApiSession& session, uint64_t handle, QZModuleEvent* event);

}  // namespace capi
}  // namespace vorlix
