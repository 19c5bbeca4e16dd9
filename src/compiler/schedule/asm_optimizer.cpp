#include "compiler/schedule/asm_optimizer.h"

#include <array>
#include <boost/unordered/unordered_flat_set.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/schedule/optimizer_terms.h"
#include "foundation/large_storage.h"

namespace vorlix::compiler {

using namespace optimizer;

namespace {

constexpr int64_t kNoJump = -1;

enum Pass : uint64_t {
  jumpsToNextLabel = 0x1,
  labels = 0x2,
  unreachable = 0x4,
  constantPairs = 0x8,
  registers = 0x10,
};

}  // namespace

AsmOptimizer::AsmOptimizer(const DeviceConstants* constants, uint64_t flags) : constants_(constants), flags_(flags) {}

bool AsmOptimizer::cancelRequested() const {
  const std::shared_ptr<CancelCallback> callback = cancel.lock();
  return callback && callback->cancel();
}

AsmList AsmOptimizer::optimizeAsmListPre(AsmList input) {
  list = std::move(input);
  if (flags_ & unreachable) {
    removeUnreachable();
  }
  return std::exchange(list, AsmList());
}

AsmList AsmOptimizer::optimizeAsmList(AsmList input) {
  list = std::move(input);
  // The indexes the passes take of the list go with them, whichever way they end.
  struct Forget {
    AsmOptimizer& optimizer;
    ~Forget() {
      optimizer.nodeFields_ = NodeFieldIndex();
      optimizer.labels_ = LabelIndex();
    }
  } forget{*this};
  if (flags_ & jumpsToNextLabel) {
    removeJumpsToNextLabel();
  }
  if (flags_ & labels) {
    mergeLabels();
  }
  if (flags_ & constantPairs) {
    foldConstantPairs();
  }
  if (flags_ & registers) {
    allocateWithRetry();
  }
  reportMessages();
  return std::exchange(list, AsmList());
}

// After an unconditional jump nothing runs until a label that an earlier jump
// targets; a label reached only by a jump further down (a loop head below dead
// code) does not end the stretch.
void AsmOptimizer::removeUnreachable() {
  // Views of the jumps' labels: this pass changes no label and moves no entry.
  boost::unordered_flat_set<LabelName, LabelNameHash> targetsSoFar;
  bool unreachableStretch = false;
  for (AsmEntry& entry : list) {
    if (!unreachableStretch) {
      if (isJump(entry)) {
        targetsSoFar.insert(LabelName(entry.instr.label));
      }
      unreachableStretch = isUnconditionalJump(entry);
      continue;
    }
    if (entry.instr.command == kCommandLabel) {
      unreachableStretch = !targetsSoFar.contains(LabelName(entry.instr.label));
      continue;
    }
    remove(entry);
    if (entry.node) {
      removeNode(entry.node);
    }
  }
}

// A jump whose target follows it with nothing but removed entries and other
// labels in between does nothing. Each search stops at the next entry that is
// neither, so the searches never overlap.
void AsmOptimizer::removeJumpsToNextLabel() {
  for (size_t i = 0; i < list.size(); ++i) {
    AsmEntry& jump = list[i];
    if (!isJump(jump) || jump.fixed) {
      continue;
    }
    for (size_t j = i + 1; j < list.size(); ++j) {
      const AsmEntry& next = list[j];
      if (next.instr.command == kCommandNone) {
        continue;
      }
      if (next.instr.command != kCommandLabel) {
        break;
      }
      if (next.instr.label == jump.instr.label) {
        remove(jump);
        break;
      }
    }
  }
}

// Labels no jump targets go; a label directly followed by more labels takes
// over their jumps. The labels' names are numbered once, and the jumps to each
// number are chained through their positions, so that taking over the jumps of
// another label is one splice of two chains. The numbers of the jumps taken over
// follow their new names, so the register pass goes on with the same index.
void AsmOptimizer::mergeLabels() {
  struct Chain {
    int64_t first = kNoJump;
    int64_t last = kNoJump;
    bool targeted = false;  // some jump targeted the name at the start
    bool gone = false;      // taken over by another label
  };
  labels_ = LabelIndex(list);
  std::vector<Chain> chains(labels_.names());
  std::vector<int64_t> nextJump(list.size(), kNoJump);
  const auto append = [&](Chain& chain, int64_t first, int64_t last) {
    if (chain.last == kNoJump) {
      chain.first = first;
    } else {
      nextJump[static_cast<size_t>(chain.last)] = first;
    }
    chain.last = last;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    if (isJump(list[i]) && labels_.at(i) != LabelIndex::kNoLabel) {
      Chain& chain = chains[labels_.at(i)];
      chain.targeted = true;
      append(chain, static_cast<int64_t>(i), static_cast<int64_t>(i));
    }
  }
  // One pass: whether a label is targeted is known from the jumps alone, and a
  // label no jump targets ends a run of labels, as it goes when it is reached.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].instr.command != kCommandLabel) {
      continue;
    }
    const uint32_t number = labels_.at(i);
    if (!chains[number].targeted) {
      remove(list[i]);
      list[i].instr.label.clear();
      continue;
    }
    const std::string& name = list[i].instr.label;
    for (size_t j = i + 1; j < list.size() && list[j].instr.command == kCommandLabel; ++j) {
      AsmEntry& merged = list[j];
      const uint32_t from = labels_.at(j);
      if (!chains[from].targeted) {
        break;
      }
      if (!chains[from].gone && from != number) {
        const Chain moved = std::exchange(chains[from], Chain{kNoJump, kNoJump, true, true});
        chains[number].gone = false;
        for (int64_t p = moved.first; p != kNoJump; p = nextJump[static_cast<size_t>(p)]) {
          list[static_cast<size_t>(p)].instr.label = name;
          labels_.rename(static_cast<size_t>(p), number);
        }
        if (moved.first != kNoJump) {
          append(chains[number], moved.first, moved.last);
        }
      }
      remove(merged);
      merged.instr.label.clear();
    }
  }
}

// addi r, R0, 0 directly followed by addiu r, r, h: the addiu alone, from R0.
void AsmOptimizer::foldConstantPairs() {
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    AsmEntry& first = list[i];
    AsmEntry& second = list[i + 1];
    if (first.fixed || first.instr.command != opcode::addi || first.instr.srcReg != 0 ||
        first.instr.immediates != std::vector<int32_t>{0}) {
      continue;
    }
    if (second.instr.command == opcode::addiu && second.instr.srcReg == first.instr.dstReg &&
        second.instr.dstReg == first.instr.dstReg) {
      remove(first);
      second.instr.srcReg = 0;
    }
  }
}

// The allocation changes nothing but register fields, of the entries and of
// their placeholders' nodes, so those are what a retry restores. The first two
// runs see each register as one span; when both fail, a third run gives the
// holes in each register's life to others, so that only more values live at
// once than there are registers end the compilation. Lists that fit the spans
// keep the registers they have always had.
void AsmOptimizer::allocateWithRetry() {
  // The nodes are read once for the steps below, and the labels numbered once
  // unless the label pass has numbered them.
  nodeFields_ = NodeFieldIndex(list);
  if (!labels_.covers(list)) {
    labels_ = LabelIndex(list);
  }
  const uint64_t bound = analyzeRegisters();
  // As long as the list: huge-page storage like it.
  std::vector<std::array<int32_t, 5>, LargeStorageAllocator<std::array<int32_t, 5>>> registersBefore;
  const auto keep = [this, &registersBefore] {
    registersBefore.clear();
    registersBefore.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const Assembler& instr = list[i].instr;
      const std::array<int32_t*, 2> nodeFields = nodeFields_.fields(list, i);
      registersBefore.push_back({instr.srcReg, instr.dstReg, instr.lhsReg, nodeFields[0] ? *nodeFields[0] : 0,
                                 nodeFields[1] ? *nodeFields[1] : 0});
    }
  };
  const auto restore = [this, &registersBefore] {
    for (size_t i = 0; i < list.size(); ++i) {
      list[i].instr.srcReg = registersBefore[i][0];
      list[i].instr.dstReg = registersBefore[i][1];
      list[i].instr.lhsReg = registersBefore[i][2];
      const std::array<int32_t*, 2> nodeFields = nodeFields_.fields(list, i);
      for (size_t k = 0; k < nodeFields.size(); ++k) {
        if (nodeFields[k] != nullptr) {
          *nodeFields[k] = registersBefore[i][3 + k];
        }
      }
    }
  };
  keep();
  try {
    allocateRegisters(bound);
    return;
  } catch (const OptimizeException&) {
    restore();
  }
  splitConstants();
  // Entries were inserted.
  nodeFields_ = NodeFieldIndex(list);
  labels_ = LabelIndex(list);
  const uint64_t split = highestRegister();
  keep();
  try {
    allocateRegisters(split);
  } catch (const OptimizeException&) {
    restore();
    allocateRegisters(split, RangeModel::liveStretches);
  }
}

void AsmOptimizer::reportMessages() {
  for (AsmEntry& entry : list) {
    if (entry.instr.command != kCommandMessage) {
      continue;
    }
    const std::string& text = entry.instr.label;
    if (!text.empty() && text.front() == 'e' && onError) {
      onError(text.substr(1), entry.line);
    } else if (!text.empty() && text.front() == 'i' && onInfo) {
      onInfo(text.substr(1), entry.line);
    }
    remove(entry);
  }
}

}  // namespace vorlix::compiler
