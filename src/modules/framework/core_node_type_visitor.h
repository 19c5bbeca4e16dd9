// The value type (QZValueType_enum) of a node, as the C face reports it for the
// nodes of a module's results: the timestamped form where a node data type has
// one and the node is timestamped.
#pragma once

#include "nodedata/core_node_visitor.h"
#include "nodedata/qz_event.h"

namespace vorlix {

class QzNode;

class CoreNodeTypeVisitor : public CoreNodeVisitor {
 public:
  QZValueType_enum valueType = QZ_VALUE_TYPE_NONE;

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

// The value type of a node (0 for the Dorvan vector types and for no data).
QZValueType_enum nodeValueType(const QzNode& node);

}  // namespace vorlix
