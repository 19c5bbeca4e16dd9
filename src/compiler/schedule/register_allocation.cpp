// The register pass of AsmOptimizer: analysis with the removal of unread first
// writes, allocation onto the device's registers, and the splitting of
// long-lived constants before the retries.
//
// The passes are defined entry by entry, but lists run to well over 100,000
// entries before optimisation, so each question about "the entries after this
// one" is answered from indexes built once per pass: per-register position
// lists, an index of labels and of jumps by target, and running counts of live
// entries. Time grows about linearly with the list.
#include <algorithm>
#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/schedule/asm_optimizer.h"
#include "compiler/schedule/optimizer_terms.h"
#include "compiler/schedule/register_liveness.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

using namespace optimizer;

namespace {

constexpr int64_t kNowhere = -1;
constexpr int32_t kFreeSlotMark = -2;  // srcReg of a slot nothing has filled
constexpr int64_t kNearReaders = 10;   // live entries after a constant that keep it

// Per-register tables cover the numbers from -1 (no register) up; smaller
// numbers never name a register here and are left out.
size_t slotOf(int32_t reg) { return static_cast<size_t>(reg + 1); }

int32_t highestField(const AsmList& list, bool liveOnly, const NodeFieldIndex& nodes) {
  int32_t highest = 0;
  for (size_t p = 0; p < list.size(); ++p) {
    const Assembler& instr = list[p].instr;
    if (!liveOnly || isLive(list[p])) {
      highest = std::max({highest, instr.srcReg, instr.dstReg, instr.lhsReg});
    }
    nodes.forEachRead(list, p, [&highest](int32_t reg) { highest = std::max(highest, reg); });
  }
  return highest;
}

int32_t nextAsmId() { return compilerThreadState().asmIdCounter++; }

// Running sums over positions, with point updates.
class Counts {
 public:
  explicit Counts(size_t size) : tree_(size + 1, 0) {}

  void add(size_t position, int64_t amount) {
    for (size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) {
      tree_[i] += amount;
    }
  }
  // The sum over positions 0 to `position`.
  int64_t upTo(size_t position) const {
    int64_t sum = 0;
    for (size_t i = position + 1; i > 0; i -= i & (~i + 1)) {
      sum += tree_[i];
    }
    return sum;
  }
  // The first position after `position` with a positive count, or kNowhere.
  int64_t nextAfter(size_t position) const {
    int64_t wanted = upTo(position) + 1;
    size_t index = 0;
    size_t step = 1;
    while (step * 2 < tree_.size()) {
      step *= 2;
    }
    for (; step > 0; step /= 2) {
      if (index + step < tree_.size() && tree_[index + step] < wanted) {
        index += step;
        wanted -= tree_[index];
      }
    }
    return index + 1 < tree_.size() ? static_cast<int64_t>(index) : kNowhere;
  }

 private:
  std::vector<int64_t> tree_;
};

// The positions of the entries naming each register up to `top`, in one array:
// the register fields of live entries (an entry naming a register twice counts
// once) and the registers a placeholder's node reads.
struct UseTable {
  UseTable(const AsmList& list, size_t top, const NodeFieldIndex& nodes) : start(top + 2, 0) {
    const auto eachUse = [&list, &nodes](auto&& use) {
      for (size_t p = 0; p < list.size(); ++p) {
        if (!isLive(list[p])) {
          int32_t previous = 0;
          nodes.forEachRead(list, p, [&](int32_t reg) {
            if (reg != previous) {
              use(reg, p);
            }
            previous = reg;
          });
          continue;
        }
        const Assembler& instr = list[p].instr;
        if (instr.dstReg > 0) {
          use(instr.dstReg, p);
        }
        if (instr.srcReg > 0 && instr.srcReg != instr.dstReg) {
          use(instr.srcReg, p);
        }
        if (instr.lhsReg > 0 && instr.lhsReg != instr.dstReg && instr.lhsReg != instr.srcReg) {
          use(instr.lhsReg, p);
        }
      }
    };
    eachUse([this](int32_t reg, size_t) { ++start[static_cast<size_t>(reg) + 1]; });
    for (size_t m = 1; m < start.size(); ++m) {
      start[m] += start[m - 1];
    }
    positions.resize(start.back());
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    eachUse([&](int32_t reg, size_t p) { positions[fill[static_cast<size_t>(reg)]++] = p; });
  }

  std::span<const size_t> of(size_t reg) const {
    return std::span<const size_t>(positions).subspan(start[reg], start[reg + 1] - start[reg]);
  }

  std::vector<size_t> start;
  std::vector<size_t> positions;
};

// Where jumps enter a stretch of the list: for each label, the lowest and the
// highest position of a jump to it, kept in a segment tree over the labels in
// list order so that a stretch is asked about in logarithmic time.
class EntryPoints {
 public:
  explicit EntryPoints(const AsmList& list) {
    // A name given to several labels counts as a way into each of them.
    boost::unordered_flat_map<std::string_view, std::vector<size_t>> index;
    for (size_t p = 0; p < list.size(); ++p) {
      if (list[p].instr.command == kCommandLabel) {
        index[list[p].instr.label].push_back(labels_.size());
        labels_.push_back(p);
      }
    }
    size_ = labels_.size();
    low_.assign(2 * size_, INT64_MAX);
    high_.assign(2 * size_, INT64_MIN);
    for (size_t p = 0; p < list.size(); ++p) {
      if (isLive(list[p]) && isJump(list[p])) {
        const auto found = index.find(list[p].instr.label);
        if (found == index.end()) {
          continue;
        }
        for (size_t label : found->second) {
          const size_t leaf = size_ + label;
          low_[leaf] = std::min(low_[leaf], static_cast<int64_t>(p));
          high_[leaf] = std::max(high_[leaf], static_cast<int64_t>(p));
        }
      }
    }
    for (size_t i = size_; i-- > 1;) {
      low_[i] = std::min(low_[2 * i], low_[2 * i + 1]);
      high_[i] = std::max(high_[2 * i], high_[2 * i + 1]);
    }
  }

  // Whether every way into the entries after `from` up to `to` leads through
  // `from`: no jump from outside [from, to) targets a label in (from, to].
  bool onlyThrough(size_t from, size_t to) const {
    const auto [low, high] = jumpsInto(from, to);
    return low >= static_cast<int64_t>(from) && high < static_cast<int64_t>(to);
  }

  // Whether a jump after `position` leads back to a label before it.
  bool loopsBackOver(size_t position) const {
    return position > 0 && jumpsInto(0, position - 1).second > static_cast<int64_t>(position);
  }

 private:
  // The lowest and the highest position of a jump to a label in (from, to], or
  // to one at 0 as well when `from` is 0.
  std::pair<int64_t, int64_t> jumpsInto(size_t from, size_t to) const {
    const auto after = [this](size_t position, bool inclusive) {
      return static_cast<size_t>(
          (inclusive ? std::lower_bound(labels_.begin(), labels_.end(), position)
                     : std::upper_bound(labels_.begin(), labels_.end(), position)) -
          labels_.begin());
    };
    size_t a = size_ + after(from, from == 0);
    size_t b = size_ + after(to, false);
    int64_t low = INT64_MAX;
    int64_t high = INT64_MIN;
    for (; a < b; a /= 2, b /= 2) {
      if (a & 1) {
        low = std::min(low, low_[a]);
        high = std::max(high, high_[a++]);
      }
      if (b & 1) {
        low = std::min(low, low_[--b]);
        high = std::max(high, high_[b]);
      }
    }
    return {low, high};
  }

  std::vector<size_t> labels_;  // positions of the labels
  size_t size_ = 0;
  std::vector<int64_t> low_;
  std::vector<int64_t> high_;
};

}  // namespace

uint64_t AsmOptimizer::highestRegister() const { return static_cast<uint64_t>(highestField(list, true, nodeFields_)); }

// With bit 0x8, the first write of each register is examined against the rest
// of the list: never read afterwards, on any path (a loop's next pass
// included), it goes; read, never overwritten and copied by the very next entry
// (an addi of 0) that is its only reader, it writes the copy's register itself.
// The marks the examination looks for only depend on entries after the write,
// which no earlier step has changed, so the last position of each kind of
// mention per register answers it; whether a loop brings the value round to an
// earlier reader is asked of the liveness, computed once before any removal.
uint64_t AsmOptimizer::analyzeRegisters() {
  analysisCancelled_ = false;
  const bool cleanUp = (flags_ & 0x8) != 0;
  const size_t tableSize = cleanUp ? slotOf(highestField(list, false, nodeFields_)) + 1 : 0;
  std::vector<int64_t> lastSrc(tableSize, kNowhere);
  std::vector<int64_t> lastDst(tableSize, kNowhere);
  std::vector<int64_t> lastLhs(tableSize, kNowhere);
  std::vector<int64_t> lastJumpOn(tableSize, kNowhere);
  std::vector<int64_t> firstRead(tableSize, kNowhere);
  std::vector<char> handled(tableSize, 0);
  std::optional<RegisterLiveness> liveness;
  if (cleanUp) {
    for (size_t p = 0; p < list.size(); ++p) {
      const Assembler& instr = list[p].instr;
      const auto mark = [p](std::vector<int64_t>& last, int32_t reg) {
        if (reg >= -1) {
          last[slotOf(reg)] = static_cast<int64_t>(p);
        }
      };
      const auto markRead = [&](int32_t reg) {
        if (reg >= -1 && firstRead[slotOf(reg)] == kNowhere) {
          firstRead[slotOf(reg)] = static_cast<int64_t>(p);
        }
      };
      markRead(instr.srcReg);
      markRead(instr.lhsReg);
      mark(lastSrc, instr.srcReg);
      nodeFields_.forEachRead(list, p, [&](int32_t reg) {
        markRead(reg);
        mark(lastSrc, reg);
      });
      mark(lastDst, instr.dstReg);
      mark(lastLhs, instr.lhsReg);
      if (isJump(instr.command)) {
        mark(lastJumpOn, instr.srcReg);
      }
    }
    // Which writes are read on some path, the loops' back edges included: a
    // value read only in a later pass is read all the same.
    const size_t top = tableSize - 1;
    const UseTable uses(list, top, nodeFields_);
    liveness.emplace(list, nodeFields_, labels_);
    for (size_t m = 1; m <= top; ++m) {
      size_t first = 0;
      size_t last = 0;
      liveness->widen(static_cast<int32_t>(m), uses.of(m), first, last);
    }
  }

  uint64_t highest = 0;
  for (size_t p = 0; p < list.size(); ++p) {
    if (cancelRequested()) {
      analysisCancelled_ = true;
      return highest;
    }
    AsmEntry& entry = list[p];
    if (cleanUp && isLive(entry) && (opcodeRegisterUsage(entry.instr.command) & 2) != 0) {
      const int32_t written = entry.instr.dstReg > 0 ? entry.instr.dstReg : entry.instr.lhsReg;
      if (written >= -1 && !handled[slotOf(written)]) {
        handled[slotOf(written)] = 1;
        const auto after = [p](int64_t last) { return last > static_cast<int64_t>(p); };
        const size_t w = slotOf(written);
        const bool read = after(lastSrc[w]) || after(lastLhs[w]) || liveness->valueRead(p);
        const bool overwritten = after(lastDst[w]) || after(lastLhs[w]) || after(lastJumpOn[w]);
        if (!read) {
          remove(entry);
          entry.instr.dstReg = -1;
        } else if (!overwritten && p + 1 < list.size()) {
          AsmEntry& copy = list[p + 1];
          // The copy must be the only reader: a later reader of the written
          // register, or an earlier one that a loop brings round after the
          // write, would otherwise read a register nothing writes any more.
          if (copy.instr.command == opcode::addi && copy.instr.immediates == std::vector<int32_t>{0} &&
              copy.instr.srcReg == entry.instr.dstReg && lastSrc[w] == static_cast<int64_t>(p + 1) &&
              firstRead[w] == static_cast<int64_t>(p + 1)) {
            entry.instr.dstReg = copy.instr.dstReg;
            remove(copy);
          }
        }
      }
    }
    if (isLive(entry)) {
      highest = std::max<uint64_t>(
          {highest, static_cast<uint64_t>(std::max({0, entry.instr.srcReg, entry.instr.dstReg, entry.instr.lhsReg}))});
    }
    nodeFields_.forEachRead(list, p,
                            [&highest](int32_t reg) { highest = std::max(highest, static_cast<uint64_t>(reg)); });
  }
  return highest;
}

// Each register's uses span from its first to its last use. A label inside the
// span that the program reaches by a jump from outside it (and by no jump
// inside it) widens the span to that jump, the first entry naming the label;
// then registers whose spans do not meet share one register number, a later
// register also fitting between the spans already merged into a number.
// With live stretches, a register occupies only the stretches over which its
// value is live (and the entries naming it), so another register may also take
// the holes in between: a loop counter reused by a later loop, or a function's
// variables between the calls that the function's body is copied into.
void AsmOptimizer::allocateRegisters(uint64_t bound, RangeModel model) {
  if (analysisCancelled_) {
    return;
  }
  const size_t registerCount = static_cast<size_t>(constants_->registerCount);
  const size_t top =
      std::max<size_t>(static_cast<size_t>(bound), static_cast<size_t>(highestField(list, true, nodeFields_)));

  const UseTable uses(list, top, nodeFields_);
  const std::vector<size_t>& start = uses.start;
  const std::vector<size_t>& positions = uses.positions;
  const auto hasUses = [&start](size_t m) { return start[m + 1] > start[m]; };

  // Label index: label entries in list order with their name's number, the
  // first live entry naming each label, and the jumps to each label.
  std::optional<LabelIndex> ownLabels;
  const LabelIndex& labels = labels_.orTakenOf(list, ownLabels);
  std::vector<size_t> labelPositions;
  std::vector<size_t> labelNames;
  for (size_t p = 0; p < list.size(); ++p) {
    if (list[p].instr.command == kCommandLabel) {
      labelPositions.push_back(p);
      labelNames.push_back(labels.at(p));
    }
  }
  std::vector<int64_t> firstReference(labels.names(), kNowhere);
  std::vector<std::vector<size_t>> jumpsTo(labels.names());
  for (size_t p = 0; p < list.size() && labels.names() > 0; ++p) {
    if (!isLive(list[p]) || list[p].instr.label.empty() || labels.at(p) == LabelIndex::kNoLabel) {
      continue;
    }
    const uint32_t name = labels.at(p);
    if (firstReference[name] == kNowhere) {
      firstReference[name] = static_cast<int64_t>(p);
    }
    if (isJump(list[p])) {
      jumpsTo[name].push_back(p);
    }
  }

  // Spans after the extension across labels, widened to every position where
  // the value is live: a value read in a later pass of a loop than the one
  // that wrote it lives around the whole loop.
  RegisterLiveness liveness(list, nodeFields_, labels);
  std::vector<size_t> first(top + 1, 0);
  std::vector<size_t> last(top + 1, 0);
  // The stretches [from, to] each register occupies, ascending and apart:
  // register m's are stretches[stretchStart[m]] up to stretchStart[m + 1].
  std::vector<size_t> stretchStart(top + 2, 0);
  std::vector<std::pair<size_t, size_t>> stretches;
  std::vector<std::pair<size_t, size_t>> live;
  for (size_t m = 1; m <= top; ++m) {
    stretchStart[m] = stretches.size();
    if (!hasUses(m)) {
      continue;
    }
    const size_t f = positions[start[m]];
    const size_t l = positions[start[m + 1] - 1];
    first[m] = f;
    last[m] = l;
    if (model == RangeModel::liveStretches) {
      live.clear();
      liveness.widen(static_cast<int32_t>(m), uses.of(m), first[m], last[m], &live);
      for (size_t p : uses.of(m)) {
        live.emplace_back(p, p);
      }
      std::sort(live.begin(), live.end());
      stretches.push_back(live.front());
      for (const auto& [from, to] : live) {
        if (from <= stretches.back().second + 1) {
          stretches.back().second = std::max(stretches.back().second, to);
        } else {
          stretches.emplace_back(from, to);
        }
      }
      continue;
    }
    liveness.widen(static_cast<int32_t>(m), uses.of(m), first[m], last[m]);
    const auto from = std::lower_bound(labelPositions.begin(), labelPositions.end(), f);
    const auto to = std::lower_bound(labelPositions.begin(), labelPositions.end(), l);
    for (auto it = from; it != to; ++it) {
      const size_t name = labelNames[static_cast<size_t>(it - labelPositions.begin())];
      const int64_t reference = firstReference[name];
      if (reference == kNowhere) {
        continue;
      }
      const size_t r = static_cast<size_t>(reference);
      if (r > l) {
        last[m] = std::max(last[m], r);
      } else if (r < f) {
        const std::vector<size_t>& jumps = jumpsTo[name];
        const auto inside = std::lower_bound(jumps.begin(), jumps.end(), f);
        if (inside == jumps.end() || *inside >= l) {
          first[m] = std::min(first[m], r);
        }
      }
    }
    stretches.emplace_back(first[m], last[m]);
  }
  stretchStart[top + 1] = stretches.size();

  // Merging, number by number.
  std::vector<size_t> remaining;
  for (size_t m = 1; m <= top; ++m) {
    if (hasUses(m)) {
      remaining.push_back(m);
    }
  }
  std::vector<char> merged(top + 1, 0);
  const size_t lastTarget = std::min(top, registerCount > 0 ? registerCount - 1 : 0);
  for (size_t r = 1; r <= lastTarget; ++r) {
    if (cancelRequested()) {
      return;
    }
    std::map<size_t, size_t> spans;  // first -> last of each stretch merged into r
    const auto stretchesOf = [&](size_t m) {
      return std::span(stretches).subspan(stretchStart[m], stretchStart[m + 1] - stretchStart[m]);
    };
    if (hasUses(r) && !merged[r]) {
      for (const auto& [from, to] : stretchesOf(r)) {
        spans.emplace_hint(spans.end(), from, to);
      }
    }
    std::vector<size_t> kept;
    for (size_t s : remaining) {
      if (s <= r) {
        continue;
      }
      // Each stretch goes after the last (the common case, registers numbered
      // in program order) or into a gap that holds it.
      const auto own = stretchesOf(s);
      const bool fits =
          spans.empty() || own.front().first > spans.rbegin()->second ||
          std::all_of(own.begin(), own.end(), [&spans](const std::pair<size_t, size_t>& stretch) {
            const auto after = spans.upper_bound(stretch.second);
            return after == spans.begin() || std::prev(after)->second < stretch.first;
          });
      if (!fits) {
        kept.push_back(s);
        continue;
      }
      for (const auto& [from, to] : own) {
        spans.emplace(from, to);
      }
      merged[s] = 1;
      const int32_t from = static_cast<int32_t>(s);
      const int32_t into = static_cast<int32_t>(r);
      for (size_t i = start[s]; i < start[s + 1]; ++i) {
        AsmEntry& entry = list[positions[i]];
        for (int32_t* field : {&entry.instr.srcReg, &entry.instr.dstReg, &entry.instr.lhsReg}) {
          if (*field == from) {
            *field = into;
          }
        }
        for (int32_t* field : nodeFields_.fields(list, positions[i])) {
          if (field != nullptr && *field == from) {
            *field = into;
          }
        }
      }
    }
    remaining = std::move(kept);
  }
  if (top < registerCount) {
    return;
  }
  if (cancelRequested()) {
    return;
  }
  // Every register still in use from the register count up found no place;
  // the lowest of them is reported.
  std::erase_if(remaining, [lastTarget](size_t s) { return s <= lastTarget; });
  if (!remaining.empty()) {
    throw OptimizeException(ErrorMessages::format(168), list[first[remaining.front()]].line);
  }
}

// Every entry but an addi gets two free slots before it. A constant (an addi
// from R0, or one folded into the addiu that follows it) whose register nothing
// writes afterwards is reloaded into a fresh register in the slots before each
// reader beyond its first ten live entries that only a path through the
// constant reaches (any such reader, when nothing else writes the register);
// without a reader that keeps it (a near one, one before it that a loop brings
// it round to, one reached round it), it goes. A reader without free slots of
// its own (an addi, or a reader of two such constants) gets its reload inserted
// directly before it.
void AsmOptimizer::splitConstants() {
  AsmList slotted;
  std::vector<char> hasSlots;
  slotted.reserve(list.size() * 3);
  hasSlots.reserve(list.size() * 3);
  for (const AsmEntry& entry : list) {
    if (entry.instr.command != opcode::addi && entry.instr.command != kCommandNone) {
      for (int i = 0; i < 2; ++i) {
        AsmEntry slot = entry;
        slot.asmId = nextAsmId();
        slot.instr.command = kCommandNone;
        slot.instr.srcReg = kFreeSlotMark;
        slotted.push_back(std::move(slot));
        hasSlots.push_back(0);
      }
      hasSlots.push_back(1);
    } else {
      hasSlots.push_back(0);
    }
    slotted.push_back(entry);
  }

  const size_t size = slotted.size();
  Counts live(size);
  Counts present(size);  // entries that are not removed
  std::vector<size_t> candidates;
  const size_t tableSize = slotOf(highestField(slotted, false, NodeFieldIndex())) + 1;
  std::vector<std::vector<size_t>> writers(tableSize);
  std::vector<std::vector<size_t>> readers(tableSize);
  for (size_t p = 0; p < size; ++p) {
    const AsmEntry& entry = slotted[p];
    live.add(p, isLive(entry) ? 1 : 0);
    present.add(p, entry.instr.command != kCommandNone ? 1 : 0);
    const Assembler& instr = entry.instr;
    if (instr.srcReg == 0 && (instr.command == opcode::addi || instr.command == kCommandNone)) {
      candidates.push_back(p);
    }
    for (int32_t reg : {instr.dstReg, instr.lhsReg}) {
      if (reg >= -1 && writes(entry, reg) && (writers[slotOf(reg)].empty() || writers[slotOf(reg)].back() != p)) {
        writers[slotOf(reg)].push_back(p);
      }
    }
    const auto addReader = [&](int32_t reg) {
      if (reg >= -1 && (readers[slotOf(reg)].empty() || readers[slotOf(reg)].back() != p)) {
        readers[slotOf(reg)].push_back(p);
      }
    };
    addReader(instr.srcReg);
    addReader(instr.lhsReg);
    forEachNodeRead(entry, addReader);
  }

  const EntryPoints entries(slotted);
  // Reloads that found no free slots, by the position of their reader.
  std::unordered_map<size_t, AsmList> inserted;
  const auto account = [&](size_t position, const AsmEntry& entry, int64_t sign) {
    live.add(position, sign * (isLive(entry) ? 1 : 0));
    present.add(position, sign * (entry.instr.command != kCommandNone ? 1 : 0));
  };
  const auto isFreeSlot = [&slotted](size_t p) {
    return slotted[p].instr.command == kCommandNone && slotted[p].instr.srcReg == kFreeSlotMark;
  };

  for (size_t d : candidates) {
    AsmEntry& definition = slotted[d];
    if (definition.instr.srcReg != 0 ||
        (definition.instr.command != opcode::addi && definition.instr.command != kCommandNone)) {
      continue;
    }
    const bool isAddi = definition.instr.command == opcode::addi;
    const int32_t c = definition.instr.dstReg;
    if (c < -1) {
      continue;
    }
    int64_t follower = kNowhere;
    const int64_t next = present.nextAfter(d);
    if (next != kNowhere) {
      const auto before = inserted.find(static_cast<size_t>(next));
      const bool insertedFirst =
          before != inserted.end() && std::any_of(before->second.begin(), before->second.end(),
                                                  [](const AsmEntry& e) { return e.instr.command != kCommandNone; });
      const Assembler& candidate = slotted[static_cast<size_t>(next)].instr;
      if (!insertedFirst && candidate.command == opcode::addiu && candidate.dstReg == c &&
          candidate.srcReg == (isAddi ? c : 0)) {
        follower = next;
      }
    }
    if (!isAddi && follower == kNowhere) {
      continue;
    }
    // A reload puts D's value before a reader, so D's must be the only value
    // that reaches it: a write of c after D keeps the constant where it is, and
    // with writes of c before D only the readers that no path reaches without
    // passing D are reloaded. A reader before D that a jump back from after D
    // may bring D's value round to keeps D.
    // (A write before D that still writes c is found at once, looking back
    // from D: an earlier constant with D after it never qualified, so it was
    // never removed.)
    const std::vector<size_t>& writing = writers[slotOf(c)];
    const auto firstAfter = std::upper_bound(writing.begin(), writing.end(), d);
    const auto writesC = [&](size_t w) {
      return w != d && static_cast<int64_t>(w) != follower && writes(slotted[w], c);
    };
    if (std::any_of(firstAfter, writing.end(), writesC)) {
      continue;
    }
    const bool alone = std::none_of(std::make_reverse_iterator(firstAfter), writing.rend(), writesC);
    const std::vector<size_t>& reading = readers[slotOf(c)];
    bool keep = false;
    if (entries.loopsBackOver(d)) {
      for (auto it = reading.begin(); !keep && it != reading.end() && *it < d; ++it) {
        keep = reads(slotted[*it], c);
      }
    }
    for (auto it = std::upper_bound(reading.begin(), reading.end(), d); it != reading.end(); ++it) {
      const size_t s = *it;
      AsmEntry& reader = slotted[s];
      if (!reads(reader, c) || writes(reader, c)) {
        continue;
      }
      if (live.upTo(s) - live.upTo(d) <= kNearReaders || (!alone && !entries.onlyThrough(d, s))) {
        keep = true;
        continue;
      }
      const int32_t fresh = nextUniqueId();
      AsmEntry reload = definition;
      reload.asmId = nextAsmId();
      reload.line = reader.line;
      reload.instr.dstReg = fresh;
      AsmList pair{std::move(reload)};
      if (follower != kNowhere) {
        AsmEntry upper = slotted[static_cast<size_t>(follower)];
        upper.asmId = nextAsmId();
        upper.line = reader.line;
        upper.instr.dstReg = fresh;
        upper.instr.srcReg = isAddi ? fresh : 0;
        pair.push_back(std::move(upper));
      }
      if (hasSlots[s] && isFreeSlot(s - 2) && isFreeSlot(s - 1)) {
        for (size_t i = 0; i < pair.size(); ++i) {
          slotted[s - 2 + i] = std::move(pair[i]);
          account(s - 2 + i, slotted[s - 2 + i], 1);
        }
      } else {
        AsmList& before = inserted[s];
        for (AsmEntry& entry : pair) {
          account(s, entry, 1);
          before.push_back(std::move(entry));
        }
      }
      const std::array<int32_t*, 2> nodeFields = nodeRegisterFields(reader);
      for (int32_t* field : {&reader.instr.srcReg, &reader.instr.lhsReg, nodeFields[0], nodeFields[1]}) {
        if (field != nullptr && *field == c) {
          *field = fresh;
        }
      }
    }
    if (!keep) {
      account(d, definition, -1);
      remove(definition);
      if (follower != kNowhere) {
        AsmEntry& upper = slotted[static_cast<size_t>(follower)];
        account(static_cast<size_t>(follower), upper, -1);
        remove(upper);
      }
    }
  }

  list.clear();
  list.reserve(size);
  for (size_t p = 0; p < size; ++p) {
    const auto before = inserted.find(p);
    if (before != inserted.end()) {
      for (AsmEntry& entry : before->second) {
        list.push_back(std::move(entry));
      }
    }
    if (!isFreeSlot(p)) {
      list.push_back(std::move(slotted[p]));
    }
  }
}

}  // namespace vorlix::compiler
