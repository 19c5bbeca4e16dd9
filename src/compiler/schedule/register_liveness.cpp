#include "compiler/schedule/register_liveness.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <limits>
#include <string_view>
#include <vector>

#include "compiler/schedule/optimizer_terms.h"

namespace vorlix::compiler::optimizer {
namespace {

constexpr int32_t kNoRegister = std::numeric_limits<int32_t>::min();
constexpr uint32_t kNoBlock = std::numeric_limits<uint32_t>::max();

}  // namespace

bool RegisterLiveness::readsNow(size_t position, int32_t reg) const {
  const Access& access = access_[position];
  return access.reads[0] == reg || access.reads[1] == reg;
}

bool RegisterLiveness::writesNow(size_t position, int32_t reg) const {
  const Access& access = access_[position];
  return access.writes[0] == reg || access.writes[1] == reg;
}

RegisterLiveness::RegisterLiveness(const AsmList& list)
    : access_(list.size()), blockOf_(list.size()), valueRead_(list.size()) {
  // One pass over the list: the registers of each entry, the blocks, the block
  // of each label and the jump that ends a block, by the name of its target.
  struct Exit {
    std::string_view target;  // empty: no jump
    bool jumps = false;       // the jump can be taken
    bool fallsThrough = true;
  };
  std::vector<Exit> exits;
  boost::unordered_flat_map<LabelName, uint32_t, LabelNameHash> labelBlock;
  bool blockEnded = true;
  for (size_t p = 0; p < list.size(); ++p) {
    const AsmEntry& entry = list[p];
    const Assembler& instr = entry.instr;
    if (p == 0 || instr.command == kCommandLabel || blockEnded) {
      if (!blockStart_.empty()) {
        blockEnd_.push_back(p - 1);
      }
      blockStart_.push_back(p);
      exits.emplace_back();
    }
    const auto block = static_cast<uint32_t>(blockStart_.size() - 1);
    blockOf_[p] = block;

    Access& access = access_[p];
    access.reads = {kNoRegister, kNoRegister};
    access.writes = {kNoRegister, kNoRegister};
    const bool live = isLive(entry);
    if (live) {
      // The register fields by the opcode's usage, as reads and writes say.
      const int usage = opcodeRegisterUsage(instr.command);
      if ((usage & 1) != 0) {
        access.reads[0] = instr.srcReg;
      }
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
      forEachNodeRead(entry, [&](int32_t reg) { access.reads[slot++] = reg; });
    }

    blockEnded = live && (isJump(entry) || instr.command == kCommandEnd);
    if (blockEnded) {
      Exit& exit = exits.back();
      if (isJump(entry)) {
        exit.target = instr.label;
        // brnz and brgz on R0, which reads zero, never jump.
        exit.jumps = !(instr.srcReg == 0 && (instr.command == opcode::brnz || instr.command == opcode::brgz));
        exit.fallsThrough = !isUnconditionalJump(entry);
      } else {
        exit.fallsThrough = false;
      }
    }
    if (instr.command == kCommandLabel) {
      labelBlock.try_emplace(LabelName(instr.label), block);
    }
  }
  if (!blockStart_.empty()) {
    blockEnd_.push_back(list.size() - 1);
  }
  const size_t blocks = blockStart_.size();

  // The target block of each block's jump, then the predecessors in one array,
  // counted first.
  std::vector<uint32_t> jumpTarget(blocks, kNoBlock);
  predecessorStart_.assign(blocks + 1, 0);
  for (uint32_t b = 0; b < blocks; ++b) {
    const Exit& exit = exits[b];
    if (exit.jumps) {
      const auto target = labelBlock.find(LabelName(exit.target));
      if (target != labelBlock.end()) {
        jumpTarget[b] = target->second;
        ++predecessorStart_[target->second + 1];
      }
    }
    if (exit.fallsThrough && b + 1 < blocks) {
      ++predecessorStart_[b + 2];
    }
  }
  for (size_t b = 1; b <= blocks; ++b) {
    predecessorStart_[b] += predecessorStart_[b - 1];
  }
  predecessors_.resize(predecessorStart_[blocks]);
  std::vector<uint32_t> fill(predecessorStart_.begin(), predecessorStart_.end() - 1);
  for (uint32_t b = 0; b < blocks; ++b) {
    if (jumpTarget[b] != kNoBlock) {
      predecessors_[fill[jumpTarget[b]]++] = b;
    }
    if (exits[b].fallsThrough && b + 1 < blocks) {
      predecessors_[fill[b + 1]++] = b;
    }
  }
  visitedBy_.assign(blocks, -1);
}

void RegisterLiveness::widen(int32_t reg, std::span<const size_t> uses, size_t& first, size_t& last) {
  if (uses.empty()) {
    return;
  }
  previousWrite_.resize(uses.size());
  int64_t lastWrite = -1;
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
    const uint32_t block = blockOf_[u];
    const int64_t d = writeFrom(previousWrite_[i], blockStart_[block]);
    if (d >= 0) {
      valueRead_[uses[static_cast<size_t>(d)]] = 1;
      continue;
    }
    first = std::min(first, blockStart_[block]);
    enter(block);
  }
  while (!pending_.empty()) {
    const uint32_t block = pending_.back();
    pending_.pop_back();
    last = std::max(last, blockEnd_[block]);
    const auto after = std::upper_bound(uses.begin(), uses.end(), blockEnd_[block]);
    const int64_t d = writeFrom(static_cast<int64_t>(after - uses.begin()) - 1, blockStart_[block]);
    if (d >= 0) {
      valueRead_[uses[static_cast<size_t>(d)]] = 1;
      continue;
    }
    first = std::min(first, blockStart_[block]);
    enter(block);
  }
}

}  // namespace vorlix::compiler::optimizer
