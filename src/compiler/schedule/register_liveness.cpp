#include "compiler/schedule/register_liveness.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <string_view>

#include "compiler/schedule/optimizer_terms.h"

namespace vorlix::compiler::optimizer {
namespace {

bool endsBlock(const AsmEntry& entry) {
  return isLive(entry) && (isJump(entry) || entry.instr.command == kCommandEnd);
}

// Reading and writing as the entry executes.
bool readsNow(const AsmEntry& entry, int32_t reg) {
  return isLive(entry) ? reads(entry, reg) : nodeReads(entry, reg);
}

bool writesNow(const AsmEntry& entry, int32_t reg) { return isLive(entry) && writes(entry, reg); }

}  // namespace

RegisterLiveness::RegisterLiveness(const AsmList& list) : list_(list), blockOf_(list.size()), valueRead_(list.size()) {
  boost::unordered_flat_map<std::string_view, uint32_t> labelBlock;
  for (size_t p = 0; p < list.size(); ++p) {
    const bool starts = p == 0 || list[p].instr.command == kCommandLabel || endsBlock(list[p - 1]);
    if (starts) {
      if (!blockStart_.empty()) {
        blockEnd_.push_back(p - 1);
      }
      blockStart_.push_back(p);
    }
    const auto block = static_cast<uint32_t>(blockStart_.size() - 1);
    blockOf_[p] = block;
    if (list[p].instr.command == kCommandLabel) {
      labelBlock.try_emplace(list[p].instr.label, block);
    }
  }
  if (!blockStart_.empty()) {
    blockEnd_.push_back(list.size() - 1);
  }
  const size_t blocks = blockStart_.size();

  // Edges, counted first so that the predecessors sit in one array.
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // to, from
  edges.reserve(blocks * 2);
  for (uint32_t b = 0; b < blocks; ++b) {
    const AsmEntry& last = list[blockEnd_[b]];
    bool fallsThrough = true;
    if (isLive(last) && isJump(last)) {
      const auto target = labelBlock.find(last.instr.label);
      // brnz and brgz on R0, which reads zero, never jump.
      const bool neverJumps = last.instr.srcReg == 0 && (last.instr.command == opcode::brnz ||
                                                         last.instr.command == opcode::brgz);
      if (target != labelBlock.end() && !neverJumps) {
        edges.emplace_back(target->second, b);
      }
      fallsThrough = !isUnconditionalJump(last);
    } else if (isLive(last) && last.instr.command == kCommandEnd) {
      fallsThrough = false;
    }
    if (fallsThrough && b + 1 < blocks) {
      edges.emplace_back(b + 1, b);
    }
  }
  predecessorStart_.assign(blocks + 1, 0);
  for (const auto& edge : edges) {
    ++predecessorStart_[edge.first + 1];
  }
  for (size_t b = 1; b <= blocks; ++b) {
    predecessorStart_[b] += predecessorStart_[b - 1];
  }
  predecessors_.resize(edges.size());
  std::vector<uint32_t> fill(predecessorStart_.begin(), predecessorStart_.end() - 1);
  for (const auto& edge : edges) {
    predecessors_[fill[edge.first]++] = edge.second;
  }
  visitedBy_.assign(blocks, -1);
}

void RegisterLiveness::widen(int32_t reg, std::span<const size_t> uses, size_t& first, size_t& last,
                             std::vector<std::pair<size_t, size_t>>* stretches) {
  if (uses.empty()) {
    return;
  }
  previousWrite_.resize(uses.size());
  int64_t lastWrite = -1;
  for (size_t i = 0; i < uses.size(); ++i) {
    previousWrite_[i] = lastWrite;
    if (writesNow(list_[uses[i]], reg)) {
      lastWrite = static_cast<int64_t>(i);
    }
  }
  // The write of `reg` at or before use index `i` and not before `from`, if any.
  const auto writeFrom = [&](int64_t i, size_t from) -> int64_t {
    if (i >= 0 && !writesNow(list_[uses[static_cast<size_t>(i)]], reg)) {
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
    if (!readsNow(list_[u], reg)) {
      continue;
    }
    const uint32_t block = blockOf_[u];
    const int64_t d = writeFrom(previousWrite_[i], blockStart_[block]);
    if (d >= 0) {
      valueRead_[uses[static_cast<size_t>(d)]] = 1;
      if (stretches != nullptr) {
        stretches->emplace_back(uses[static_cast<size_t>(d)], u);
      }
      continue;
    }
    first = std::min(first, blockStart_[block]);
    if (stretches != nullptr) {
      stretches->emplace_back(blockStart_[block], u);
    }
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
      if (stretches != nullptr) {
        stretches->emplace_back(uses[static_cast<size_t>(d)], blockEnd_[block]);
      }
      continue;
    }
    first = std::min(first, blockStart_[block]);
    if (stretches != nullptr) {
      stretches->emplace_back(blockStart_[block], blockEnd_[block]);
    }
    enter(block);
  }
}

}  // namespace vorlix::compiler::optimizer
