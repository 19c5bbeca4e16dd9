// Where the value of a register is live in a working list, following the jumps:
// the register pass asks it which positions a register's value must survive
// (loops carry values from the end of a pass back to its top) and whether the
// value an entry writes is read on some path.
//
// The list is cut into blocks at labels and after jumps and ends. For one
// register, the search walks back from each entry reading it, block by block
// against the flow, until it meets an entry writing it; every block is visited
// once per register, so the cost follows the stretches over which values live,
// not the size of the list times the number of registers.
//
// Entries count as they execute: removed entries and labels neither read nor
// write; a scheduling placeholder reads the registers its node names. The
// registers each entry reads and writes are copied out of the list in one pass,
// so the walks never return to its entries. Built once for a list and used by
// the thread that built it; the list must not change while it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/schedule/label_index.h"
#include "compiler/schedule/optimizer_terms.h"
#include "foundation/large_storage.h"

namespace vorlix::compiler::optimizer {

class RegisterLiveness {
 public:
  // `nodes` and `labels`, when taken of this list, spare reading its nodes and
  // looking up its labels again.
  explicit RegisterLiveness(const AsmList& list, const NodeFieldIndex& nodes = NodeFieldIndex(),
                            const LabelIndex& labels = LabelIndex());

  // `uses` are the positions (ascending) of the entries that name `reg` in a
  // register field or node field, readers and writers among them. Lowers
  // `first` and raises `last` so that [first, last] holds every position at
  // which the register's value is live, and marks the positions whose written
  // value of `reg` is read on some path. With `stretches`, also appends the
  // stretches of positions [from, to] over which the value is live, in no
  // particular order and possibly overlapping; between them lie the holes where
  // the register holds nothing anyone reads (positions of `uses` that only write
  // are not included).
  void widen(int32_t reg, std::span<const size_t> uses, size_t& first, size_t& last,
             std::vector<std::pair<size_t, size_t>>* stretches = nullptr);

  // After widen for the register an entry writes: whether that value is read.
  bool valueRead(size_t position) const { return positions_[position].valueRead; }

 private:
  // What the walks need of one position: the registers the entry reads and
  // writes as it executes (kNoRegister where a slot is not used), its block and
  // whether the value it writes is read. One record per position, in storage of
  // its own for long lists.
  struct Position {
    std::array<int32_t, 2> reads;
    std::array<int32_t, 2> writes;
    uint32_t block;
    bool valueRead;
  };
  bool readsNow(size_t position, int32_t reg) const;
  bool writesNow(size_t position, int32_t reg) const;
  size_t blockEnd(uint32_t block) const;  // last position of the block

  std::vector<Position, LargeStorageAllocator<Position>> positions_;
  std::vector<size_t> blockStart_;         // block -> first position
  std::vector<uint32_t> predecessorStart_; // block -> range in predecessors_
  std::vector<uint32_t> predecessors_;
  std::vector<int64_t> visitedBy_;         // block -> register last walked through it
  std::vector<int64_t> previousWrite_;     // scratch, per use of one register
  std::vector<uint32_t> pending_;          // scratch, blocks to walk
};

}  // namespace vorlix::compiler::optimizer
