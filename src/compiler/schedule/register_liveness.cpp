/*
 * Cuts an assembler list into basic blocks and answers, one register at a time, how far the
 * register's values live. The constructor copies the registers of the entries into positions_ and
 * links the blocks backwards through predecessorStart_ and predecessors_. widen first settles the
 * reads whose value is written earlier in the same block, then follows the others back over the
 * predecessors until a write stops them. Its scratch vectors and block marks belong to the object,
 * so calls must follow one another.
 */
#include "compiler/schedule/register_liveness.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "compiler/schedule/optimizer_terms.h"

namespace vorlix::compiler::optimizer {
namespace {

constexpr int32_t kNoRegister = std::numeric_limits<int32_t>::min();
constexpr uint32_t kNoBlock = std::numeric_limits<uint32_t>::max();

}  // namespace

bool RegisterLiveness::readsNow(size_t position, int32_t reg) const {
  const Position& at = positions_[position];
  return at.reads[0] == reg || at.reads[1] == reg;
}

bool RegisterLiveness::writesNow(size_t position, int32_t reg) const {
  const Position& at = positions_[position];
  return at.writes[0] == reg || at.writes[1] == reg;
}

RegisterLiveness::RegisterLiveness(const AsmList& list, const NodeFieldIndex& nodes, const LabelIndex& labels)
    : positions_(list.size()) {
  std::optional<LabelIndex> own;
  const LabelIndex& numbers = labels.orTakenOf(list, own);
  // One pass over the list: the registers of each entry, the blocks and the
  // block of each label. Fresh memory costs more than a second look at the
  // list, so the jumps ending the blocks are read again below rather than
  // copied out here.
  std::vector<uint32_t> labelBlock(numbers.names(), kNoBlock);  // the first label of each name
  // Starts true so that the first entry opens block 0 even without a label; the block number
  // below, size minus one, relies on that.
  bool blockEnded = true;
  for (size_t p = 0; p < list.size(); ++p) {
    const AsmEntry& entry = list[p];
    const Assembler& instr = entry.instr;
    if (instr.command == kCommandLabel || blockEnded) {
      blockStart_.push_back(p);
    }
    const auto block = static_cast<uint32_t>(blockStart_.size() - 1);
    Position& access = positions_[p];
    access.reads = {kNoRegister, kNoRegister};
    access.writes = {kNoRegister, kNoRegister};
    access.block = block;
    access.valueRead = false;
    const bool live = isLive(entry);
    if (live) {
      // The register fields by the opcode's usage, as reads and writes say.
      const int usage = opcodeRegisterUsage(instr.command);
      if ((usage & 1) != 0) {
        access.reads[0] = instr.srcReg;
      }
      // Usage 7 both reads and writes lhsReg: it reads srcReg and lhsReg and writes dstReg and
      // lhsReg, while usage 3 reads srcReg and writes dstReg.
      if (usage == 1 || usage == 7) {
        access.reads[1] = instr.lhsReg;
      }
      if ((usage & 2) != 0) {
        access.writes[0] = instr.dstReg;
      }
      if (usage == 7) {
        access.writes[1] = instr.lhsReg;
      }
    } else {
      size_t slot = 0;
      nodes.forEachRead(list, p, [&](int32_t reg) { access.reads[slot++] = reg; });
    }
    blockEnded = live && (isJump(entry) || instr.command == kCommandEnd);
    if (instr.command == kCommandLabel && labelBlock[numbers.at(p)] == kNoBlock) {
      labelBlock[numbers.at(p)] = block;
    }
  }
  const size_t blocks = blockStart_.size();

  // The block a block's last entry jumps to, if any, and whether the block
  // falls through to the next.
  const auto exit = [&](uint32_t b, uint32_t& target) {
    const size_t end = blockEnd(b);
    const AsmEntry& last = list[end];
    target = kNoBlock;
    if (isLive(last) && isJump(last)) {
      // brnz and brgz on R0, which reads zero, never jump.
      const bool neverJumps = last.instr.srcReg == 0 &&
                              (last.instr.command == opcode::brnz || last.instr.command == opcode::brgz);
      if (!neverJumps) {
        if (numbers.at(end) != LabelIndex::kNoLabel) {
          target = labelBlock[numbers.at(end)];
        }
      }
      return !isUnconditionalJump(last) && b + 1 < blocks;
    }
    return !(isLive(last) && last.instr.command == kCommandEnd) && b + 1 < blocks;
  };
  // The predecessors in one array, counted first.
  predecessorStart_.assign(blocks + 1, 0);
  // Predecessors are counted one slot past the block they enter, so that the running sum turns
  // counts into starts. If block 0 falls into block 1, which jumps to itself or falls into block
  // 2, the counts 0 0 2 1 become 0 0 2 3: block 1 owns slots 0 and 1, block 2 owns slot 2.
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t target = kNoBlock;
    if (exit(b, target)) {
      ++predecessorStart_[b + 2];
    }
    if (target != kNoBlock) {
      ++predecessorStart_[target + 1];
    }
  }
  for (size_t b = 1; b <= blocks; ++b) {
    predecessorStart_[b] += predecessorStart_[b - 1];
  }
  predecessors_.resize(predecessorStart_[blocks]);
  // Separate write cursors, because predecessorStart_ must keep the starts. The second call of
  // exit has to agree with the counting pass, or slots would overflow into the next block's range.
  std::vector<uint32_t> fill(predecessorStart_.begin(), predecessorStart_.end() - 1);
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t target = kNoBlock;
    const bool fallsThrough = exit(b, target);
    if (target != kNoBlock) {
      predecessors_[fill[target]++] = b;
    }
    if (fallsThrough) {
      predecessors_[fill[b + 1]++] = b;
    }
  }
  // The marks are register numbers, so going on to a different register needs no clearing.
  visitedBy_.assign(blocks, -1);
}

size_t RegisterLiveness::blockEnd(uint32_t block) const {
  return block + 1 < blockStart_.size() ? blockStart_[block + 1] - 1 : positions_.size() - 1;
}

void RegisterLiveness::widen(int32_t reg, std::span<const size_t> uses, size_t& first, size_t& last,
                             std::vector<std::pair<size_t, size_t>>* stretches) {
  if (uses.empty()) {
    return;
  }
  previousWrite_.resize(uses.size());
  int64_t lastWrite = -1;
  // Entries of previousWrite_ are indexes into uses, not positions. With uses 3, 5, 8, where 3
  // writes, 5 reads and 8 does both, it becomes -1, 0, 0.
  for (size_t i = 0; i < uses.size(); ++i) {
    previousWrite_[i] = lastWrite;
    if (writesNow(uses[i], reg)) {
      lastWrite = static_cast<int64_t>(i);
    }
  }
  // The write of `reg` at or before use index `i` and not before `from`, if any.
  const auto writeFrom = [&](int64_t i, size_t from) -> int64_t {
    if (i >= 0 && !writesNow(uses[static_cast<size_t>(i)], reg)) {
      i = previousWrite_[static_cast<size_t>(i)];
    }
    return i >= 0 && uses[static_cast<size_t>(i)] >= from ? i : -1;
  };
  const auto enter = [&](uint32_t block) {
    for (uint32_t k = predecessorStart_[block]; k < predecessorStart_[block + 1]; ++k) {
      const uint32_t predecessor = predecessors_[k];
      // Marking on queueing keeps a block from being queued twice, which also ends walks round
      // loops. The block holding the read is not marked beforehand, since a back edge may lead
      // into it again, to a write that follows the read.
      if (visitedBy_[predecessor] != reg) {
        visitedBy_[predecessor] = reg;
        pending_.push_back(predecessor);
      }
    }
  };

  pending_.clear();
  for (size_t i = 0; i < uses.size(); ++i) {
    const size_t u = uses[i];
    if (!readsNow(u, reg)) {
      continue;
    }
    const uint32_t block = positions_[u].block;
    // The search begins before use i itself: an entry that reads and writes the register reads the
    // old value.
    const int64_t d = writeFrom(previousWrite_[i], blockStart_[block]);
    if (d >= 0) {
      positions_[uses[static_cast<size_t>(d)]].valueRead = true;
      if (stretches != nullptr) {
        stretches->emplace_back(uses[static_cast<size_t>(d)], u);
      }
      continue;
    }
    // The value enters at the top of the block. Only block borders ever move first and last, so
    // the caller's range must already cover uses.
    first = std::min(first, blockStart_[block]);
    if (stretches != nullptr) {
      stretches->emplace_back(blockStart_[block], u);
    }
    enter(block);
  }
  while (!pending_.empty()) {
    const uint32_t block = pending_.back();
    pending_.pop_back();
    last = std::max(last, blockEnd(block));
    const auto after = std::upper_bound(uses.begin(), uses.end(), blockEnd(block));
    // Looks for the last write in the block. With uses 3, 5, 8, where only 3 writes, and a block
    // of 4 to 6, the last use is 5 and the write before it lies outside, so the value lives
    // through the whole block.
    const int64_t d = writeFrom(static_cast<int64_t>(after - uses.begin()) - 1, blockStart_[block]);
    if (d >= 0) {
      positions_[uses[static_cast<size_t>(d)]].valueRead = true;
      if (stretches != nullptr) {
        stretches->emplace_back(uses[static_cast<size_t>(d)], blockEnd(block));
      }
      continue;
    }
    first = std::min(first, blockStart_[block]);
    if (stretches != nullptr) {
      stretches->emplace_back(blockStart_[block], blockEnd(block));
    }
    enter(block);
  }
}

}  // namespace vorlix::compiler::optimizer
