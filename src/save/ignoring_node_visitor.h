// A node visitor whose visits do nothing: writers that store only some node data
// types derive from it and override those.
#pragma once

#include <cstdint>
#include <string>

#include "nodedata/core_node_visitor.h"

namespace vorlix {

// Gives the overloads of visit declared here an empty body, so a node whose type a derived class
// leaves alone is passed over with neither output nor an error. The argument's data type picks the
// overload at compile time, and virtual dispatch then picks the body of the derived class. A
// derived class that declares one visit hides the other overloads for calls through its own type,
// while calls through a CoreNodeVisitor reference still reach them. The visitor keeps no state
// between visits.
class IgnoringNodeVisitor : public CoreNodeVisitor {
 public:
  void visit(const qzData<DorvanDemodulatorVectorData>&) override {}
  void visit(const qzData<DorvanScopeVectorData>&) override {}
  void visit(const qzData<DorvanResultLoggerVectorData>&) override {}
  void visit(const qzData<DorvanWaveformVectorData>&) override {}
  void visit(const qzData<CoreTriggerSample>&) override {}
  void visit(const qzData<CoreCounterSample>&) override {}
  void visit(const qzData<CoreImpedanceSample>&) override {}
  void visit(const qzData<CoreVectorData>&) override {}
  void visit(const qzData<CoreAsyncReply>&) override {}
  void visit(const qzData<CoreAdvisorWave>&) override {}
  void visit(const qzData<CoreSpectrumWave>&) override {}
  void visit(const qzData<CoreSweeperWave>&) override {}
  void visit(const qzData<CoreTreeChange>&) override {}
  void visit(const qzData<CoreScopeWave>&) override {}
  void visit(const qzData<CorePwaWave>&) override {}
  void visit(const qzData<CoreComplex>&) override {}
  void visit(const qzData<CoreDouble>&) override {}
  void visit(const qzData<CoreDioSample>&) override {}
  void visit(const qzData<CoreAuxInSample>&) override {}
  void visit(const qzData<CoreDemodSample>&) override {}
  void visit(const qzData<uint64_t>&) override {}
  void visit(const qzData<CoreInteger>&) override {}
  void visit(const qzData<std::string>&) override {}
  void visit(const qzData<CoreString>&) override {}
  void visit(const QzNodeNone&) override {}
};

}  // namespace vorlix
