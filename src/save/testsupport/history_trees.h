// Result trees in the shapes the history-keeping modules hand to their savers:
// flagged nodes with one chunk per history entry, each chunk with a header of
// its own (created at its own timestamp, named as the modules name entries)
// and the samples the module keeps in it:
// - data acquisition: CoreDouble grids of rows × columns values per signal;
// - recorder: the demodulator samples of one trigger per entry;
// - scope: one float record per entry;
// - sweeper: one demodulator sweep per entry (its double and integer columns);
// - zoom FFT: one spectrum per entry;
// - quantum analyzer: one result vector per entry.
// Values are made up but deterministic, so a tree saved twice gives the same
// file contents. The save benchmarks and the content tests of the HDF5 writer
// use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodedata/core_node_tree.h"

namespace vorlix::testing {

// One tree shape: its name (for tables of cases), the module tag the module
// saves it with, and its maker.
struct HistoryShape {
  std::string name;
  std::string moduleTag;
  CoreNodeTree (*make)(uint64_t history, uint64_t size);
  // The history length and the per-entry size (values per grid row, samples,
  // points, bins) users save most.
  uint64_t history;
  uint64_t size;
};

// Data acquisition of endless grids of one row: `signals` signals of one
// demodulator sample, each a node of `history` chunks of `columns` values.
CoreNodeTree daqTree(uint64_t history, uint64_t columns, uint64_t rows = 1, uint64_t signals = 1);
CoreNodeTree recorderTree(uint64_t history, uint64_t samples);
CoreNodeTree scopeTree(uint64_t history, uint64_t samples);
CoreNodeTree sweeperTree(uint64_t history, uint64_t points);
CoreNodeTree zoomFftTree(uint64_t history, uint64_t bins);
CoreNodeTree quantumAnalyzerTree(uint64_t history, uint64_t length);

// Every shape, each at the history length and size of its kind's common use:
// data acquisition (grids of one row of 64 columns, and of 16 rows), recorder,
// scope, sweeper, zoom FFT and quantum analyzer, 1000 entries each.
const std::vector<HistoryShape>& historyShapes();

}  // namespace vorlix::testing
