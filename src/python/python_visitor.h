// PythonVisitor: turns one node of node data into one Python object. A node
// whose all-chunks flag is set gives the list of all its chunks converted; any
// other node the conversion of its last chunk alone; a node without chunks (and
// QzNodeNone) an empty list.
//
// Runs on a Python thread holding the interpreter lock; the node is only read
// and must not change meanwhile. Failures of the chunk conversions pass through.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "nodedata/core_node_visitor.h"

namespace vorlix {

class QzNode;

class PythonVisitor final : public CoreNodeVisitor {
 public:
  // Converts the node at once; `debug` adds the raw extra header to vector values.
  PythonVisitor(const QzNode& node, bool debug);

  // The converted node.
  pybind11::object result;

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
  bool debug_;
};

// The node converted by a PythonVisitor.
pybind11::object nodeToPython(const QzNode& node, bool debug);

}  // namespace vorlix
