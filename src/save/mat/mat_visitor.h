// MATVisitor: the MAT element of one node. A module's result node (node flag set)
// becomes a 1 x n cell of its chunks' structures, oldest first; any other node
// the structure of its last chunk; a node without chunks, QzNodeNone and the
// Dorvan vector nodes (which have no MAT form) the empty placeholder.
//
// A visitor serves one node on the thread that saves; it takes no lock.
// Exceptions of the chunk conversions pass through.
#pragma once

#include <memory>

#include "nodedata/core_node_visitor.h"

namespace vorlix {

class MATBase;

// The element of a node of sample type T.
template <class T>
std::shared_ptr<MATBase> nodeToMat(const qzData<T>& node);

class MATVisitor final : public CoreNodeVisitor {
 public:
  // Set by the visit; the element of the visited node, never empty after a visit.
  std::shared_ptr<MATBase> result;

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
};

}  // namespace vorlix
