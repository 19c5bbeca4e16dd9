// HDF5CoreNodeVisitor: the node visitor of an HDF5 save. One visitor serves one
// node in one pass of the save:
// - collecting: records the node's chunk identifiers (the createdtimestamp of
//   every chunk for a node with the node flag, the single identifier 0 for any
//   other node) and touches no file;
// - writing: writes the node's chunk of the pass into the chunk group "/" +
//   group number (at least three digits, 000 unless the creator numbers its
//   groups) + node path: its sample columns, its "chunkheader" (flagged nodes),
//   the "sweeperheader" of a sweeper wave, the group attributes "nodetype" and
//   "timebase" (six node types) and the missing root attributes; a chunk without
//   samples stores the node's current value instead, in one-element columns.
//   A flagged node writes the chunk whose identifier stands at the pass's
//   position of the save's sorted identifiers; a node without the flag writes
//   its chunk at the pass number, and nothing in a pass beyond its last chunk.
// The four Dorvan vector types and QzNodeNone are not saved.
//
// Runs on the saving thread; failures of the HDF5 layer pass unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/core_node_visitor.h"

namespace vorlix {

class HDF5FileCreator;
template <class T>
class qzDataChunk;

class HDF5CoreNodeVisitor final : public CoreNodeVisitor {
 public:
  // Node path to one number per chunk of the node, in chunk-list order.
  using ChunkLists = std::map<std::string, std::vector<uint64_t>>;

  // A visitor in writing mode for pass 0; `creator` may be empty when the
  // visitor only collects.
  HDF5CoreNodeVisitor(std::string nodePath, std::shared_ptr<HDF5FileCreator> creator);

  // Collecting mode; the identifiers recorded.
  void setCollect(bool collect) noexcept { collect_ = collect; }
  const ChunkLists& chunkIdentifiers() const noexcept { return chunkIdentifiers_; }
  // Writing mode: the position of each chunk of every node in the save's sorted
  // identifiers (borrowed for the visit), the pass and its chunk group number.
  void setPass(const ChunkLists& chunkPositions, uint64_t pass, uint64_t chunkGroupNumber) noexcept {
    chunkPositions_ = &chunkPositions;
    pass_ = pass;
    chunkGroupNumber_ = chunkGroupNumber;
  }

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
  void visit(const qzData<uint64_t>& node) override;
  void visit(const qzData<CoreInteger>& node) override;
  void visit(const qzData<std::string>& node) override;
  void visit(const qzData<CoreString>& node) override;
  void visit(const QzNodeNone& node) override;

 private:
  // The node writer of every saved type; `nodeType` is the "nodetype" word,
  // empty for the types that get no group attributes.
  template <class T>
  void writeNode(const qzData<T>& node, const char* nodeType);
  // The nine category columns of a chunk with samples.
  template <class T>
  void writeChunkColumns(const qzDataChunk<T>& chunk, const std::string& groupPath, uint64_t rowCount);
  // The columns of category V of the node's current value, for a chunk without
  // samples; nothing when the group holds the category's first column already.
  template <class T, class V>
  void writeValueColumns(const qzData<T>& node, const std::string& groupPath);

  std::string nodePath_;
  std::shared_ptr<HDF5FileCreator> creator_;
  bool collect_ = false;
  ChunkLists chunkIdentifiers_;
  const ChunkLists* chunkPositions_ = nullptr;
  uint64_t pass_ = 0;
  uint64_t chunkGroupNumber_ = 0;
};

}  // namespace vorlix
