// CSVNodeVisitor: writes one node into its CSVFile: the column line of a fresh
// data file, the lines of every sample, wave or vector, the node's current value
// for empty chunks of the value types, chunk-header rows and the node's
// structure.xml entry. The Dorvan vector types and the empty node are not
// written. Used by CSVSaver on its thread.
#pragma once

#include <memory>
#include <string>

#include "save/ignoring_node_visitor.h"

namespace vorlix {

class CSVFile;
class QzNode;

class CSVNodeVisitor final : public IgnoringNodeVisitor {
 public:
  using IgnoringNodeVisitor::visit;

  CSVNodeVisitor(std::string directory, std::shared_ptr<CSVFile> file);

  // Writes the node, then closes its files (also when the writing fails).
  void write(const QzNode& node);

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

 private:
  template <class T>
  void writeNode(const qzData<T>& node);

  std::string directory_;
  std::shared_ptr<CSVFile> file_;
};

}  // namespace vorlix
