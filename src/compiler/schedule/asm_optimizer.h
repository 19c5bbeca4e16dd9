// Rewrites the working asm list of one compilation: optimizeAsmListPre before
// the waveform scheduling (unreachable entries), optimizeAsmList after it
// (jumps to the next label, unused and adjacent labels, constant pairs, register
// allocation onto the device's registers, then the messages that the built-ins
// left in the list). Each pass runs when its bit of the flags is set:
//   0x1  drop jumps to the label that follows them
//   0x2  remove labels no jump refers to, merge runs of adjacent labels
//   0x4  remove unreachable entries after an unconditional jump (pre-pass)
//   0x8  fold a zero load and its upper-half add; with 0x10 also remove unread
//        first writes and fold register moves
//   0x10 register allocation, with one retry after splitting long-lived
//        constants
// Passes never erase entries: a removed entry keeps its place with command -1
// (only the constant splitting inserts entries), so positions stay stable.
//
// One per compilation, used by its thread only. The register pass and the
// constant splitting draw asm ids and register numbers from the thread's
// counters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "compiler/asm/asm_entry.h"
#include "compiler/schedule/label_index.h"
#include "compiler/schedule/optimizer_terms.h"

namespace vorlix::compiler {

class CancelCallback;
struct DeviceConstants;

class AsmOptimizer {
 public:
  using Report = std::function<void(const std::string& text, int line)>;

  // `constants` (not owned) must outlive the optimiser; its register count
  // bounds the allocation.
  AsmOptimizer(const DeviceConstants* constants, uint64_t flags);

  // Takes the list into `list`, runs pass 0x4 and hands `list` back, leaving
  // it empty. A caller that keeps no list of its own moves it in, so a long
  // program is never held twice.
  AsmList optimizeAsmListPre(AsmList input);
  // Takes the list into `list`, runs passes 0x1, 0x2, 0x8 and 0x10 in this
  // order, then reports and removes the message entries, and hands `list` back,
  // leaving it empty. Throws OptimizeException (message 168) when the registers
  // do not fit even after splitting constants, with each register occupying
  // only where its value is live; `list` then keeps the entries as the failed
  // allocation left them, message entries included.
  AsmList optimizeAsmList(AsmList input);

  // The register pass's steps, on `list`.
  // The highest register number in the live entries (0 when none); with bit
  // 0x8 also removes first writes never read afterwards and lets a first write
  // that is only copied elsewhere write the copy's register directly. Stops
  // early, and makes the next allocation do nothing, when `cancel` asks to.
  uint64_t analyzeRegisters();
  // How the allocation sees the positions a register occupies: one span from
  // its first to its last use, widened over the loops and labels its value
  // lives across; or only the stretches over which its value is live, the holes
  // in between left to other registers.
  enum class RangeModel { span, liveStretches };
  // Maps the registers up to `bound` onto 1 to the register count - 1 by
  // merging registers whose uses do not overlap. Throws OptimizeException
  // (message 168, with the source line of the first use of the register that
  // found no place) and leaves the renaming done so far. Stops where it is when
  // `cancel` asks to.
  void allocateRegisters(uint64_t bound, RangeModel model = RangeModel::span);
  // Moves the definitions of constants that are read far from them next to
  // their readers, into fresh registers, so that they stop occupying a register
  // in between.
  void splitConstants();

  AsmList list;    // the list the passes work on
  Report onError;  // records an error at the line (the current line when negative)
  Report onInfo;   // records an info likewise
  std::weak_ptr<CancelCallback> cancel;

 private:
  bool cancelRequested() const;
  void removeUnreachable();
  void removeJumpsToNextLabel();
  void mergeLabels();
  void foldConstantPairs();
  void allocateWithRetry();
  void reportMessages();
  uint64_t highestRegister() const;

  const DeviceConstants* constants_;
  uint64_t flags_;
  bool analysisCancelled_ = false;
  // Which entries of `list` have nodes with register fields and which labels
  // its entries name, taken while the register pass runs; empty otherwise, when
  // the steps read the nodes and look up the labels themselves.
  optimizer::NodeFieldIndex nodeFields_;
  optimizer::LabelIndex labels_;
};

}  // namespace vorlix::compiler
