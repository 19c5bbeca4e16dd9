// DataResampler fills one row of one data node of the data acquisition module:
// for every grid column one timestamp and one value per selected signal, taken
// from the node's chunks. Samples that lie exactly on the grid are copied
// (on-grid copy); otherwise each column is filled by nearest-neighbour or linear
// interpolation, or by averaging when the samples are much denser than the
// columns. Columns in gaps of the data stay empty (timestamp 0, NaN values).
//
// Use: construct for one row and node, pass to the node's accept, drop.
// Threads: the module thread only; takes no lock. A signal index the sample
// type does not know throws the QZAPIException of selectSignal.
#pragma once

#include <cstdint>
#include <vector>

#include "nodedata/core_node_visitor.h"

namespace vorlix::detail {

class NodeTrigMetaData;

// The "grid/mode" values the resampler distinguishes.
inline constexpr int32_t kGridModeNearest = 1;
inline constexpr int32_t kGridModeLinear = 2;
inline constexpr int32_t kGridModeExact = 4;

class DataResampler final : public CoreNodeVisitor {
 public:
  // row: the record to fill, created with one entry per column and per signal.
  // signals: the signal indices of the node, in the order of row.valueColumns.
  // gridStart / columnSpacing / columns: the grid in device ticks. A spacing of
  // 0 leaves the row as created.
  // frequency: receives the oscillator frequency of demodulator and impedance
  // nodes (may be null).
  DataResampler(NodeTrigMetaData& row, const std::vector<uint64_t>& signals, uint64_t gridStart,
                uint64_t columnSpacing, uint64_t columns, int32_t gridMode, double* frequency, bool preview);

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
  template <class T>
  void resample(const qzData<T>& node);
  template <class T>
  void copyOnGrid(const qzData<T>& node);
  template <class T>
  void interpolate(const qzData<T>& node);
  template <class T>
  void reportFrequency(const qzData<T>& node);

  NodeTrigMetaData& row_;
  const std::vector<uint64_t>& signals_;
  uint64_t gridStart_;
  uint64_t columnSpacing_;
  uint64_t columns_;
  int32_t gridMode_;
  double* frequency_;
  bool preview_;
};

}  // namespace vorlix::detail
