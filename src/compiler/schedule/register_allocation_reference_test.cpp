// The register pass is built on indexes so that it stays linear in the list.
// These tests hold it against a plain rendering of the same rules, entry by
// entry and pair by pair as they read, on many random lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/schedule/asm_optimizer.h"
#include "compiler/schedule/optimizer_terms.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

using namespace optimizer;

namespace plain {

// The registers live on entry to and on leaving each position, by the flow of
// control: a jump goes to the first label of its name and, unless it always
// jumps, also on; end goes nowhere. Removed entries and labels do nothing.
struct Liveness {
  // Both vectors run parallel to the list, one set per position. The sets hold positive register
  // numbers only: the unused markers below zero and R0 are filtered out when they are filled.
  std::vector<std::set<int32_t>> in;
  std::vector<std::set<int32_t>> out;
};

// Solved backwards as a fixed point: what leaves p is the union of what enters its successors, and
// what enters p is what p reads plus what leaves it and p does not write. For ld R5 at 0 and st R5
// at 1, R5 enters 1 and leaves 0 but does not enter 0. The sets start empty and only grow, so the
// sweeps come to an end.
Liveness liveness(const AsmList& list) {
  const auto registers = [&list](size_t p, bool written) {
    std::set<int32_t> found;
    // A removed entry still carries its register fields, so without this test its old operands
    // would count as reads and writes.
    if (isLive(list[p])) {
      for (int32_t reg : {list[p].instr.srcReg, list[p].instr.dstReg, list[p].instr.lhsReg}) {
        if (reg > 0 && (written ? writes(list[p], reg) : reads(list[p], reg))) found.insert(reg);
      }
    }
    return found;
  };
  const auto successors = [&list](size_t p) {
    std::vector<size_t> next;
    const AsmEntry& entry = list[p];
    if (isLive(entry) && entry.instr.command == kCommandEnd) return next;
    // R0 reads as zero, so a branch on nonzero or on greater than zero is never taken from it and
    // has the next entry as its only successor.
    const bool neverJumps = entry.instr.srcReg == 0 &&
                            (entry.instr.command == opcode::brnz || entry.instr.command == opcode::brgz);
    if (isLive(entry) && isJump(entry) && !neverJumps) {
      // Only the first label of the name is a target. When no label has the name there is no jump
      // edge: a conditional branch then just goes on, and an unconditional jump has no successor
      // at all.
      for (size_t q = 0; q < list.size(); ++q) {
        if (list[q].instr.command == kCommandLabel && list[q].instr.label == entry.instr.label) {
          next.push_back(q);
          break;
        }
      }
      if (isUnconditionalJump(entry)) return next;
    }
    // The last entry has nothing after it, so nothing is live when control runs off the end.
    if (p + 1 < list.size()) next.push_back(p + 1);
    return next;
  };
  Liveness live{std::vector<std::set<int32_t>>(list.size()), std::vector<std::set<int32_t>>(list.size())};
  for (bool changed = true; changed;) {
    changed = false;
    // Going from the end to the start lets straight code settle in one sweep. A jump backwards
    // reads a set not yet updated in this sweep, which is why the outer loop repeats until a sweep
    // changes nothing. The decrement sits in the condition because p is unsigned.
    for (size_t p = list.size(); p-- > 0;) {
      std::set<int32_t> out;
      for (size_t q : successors(p)) out.insert(live.in[q].begin(), live.in[q].end());
      std::set<int32_t> in = registers(p, false);
      const std::set<int32_t> written = registers(p, true);
      for (int32_t reg : out) {
        if (written.count(reg) == 0) in.insert(reg);
      }
      if (in != live.in[p] || out != live.out[p]) {
        live.in[p] = std::move(in);
        live.out[p] = std::move(out);
        changed = true;
      }
    }
  }
  return live;
}

// Drops first writes whose value is not read, folds a write with the plain copy right after it,
// and returns the highest register still named by a live entry. Liveness is computed once, before
// the list is changed, and is not refreshed as entries go.
uint64_t analyze(AsmList& list) {
  const Liveness live = liveness(list);
  uint64_t highest = 0;
  std::set<int32_t> handled;
  for (size_t p = 0; p < list.size(); ++p) {
    AsmEntry& entry = list[p];
    if (isLive(entry) && (opcodeRegisterUsage(entry.instr.command) & 2) != 0) {
      const int32_t e = entry.instr.dstReg > 0 ? entry.instr.dstReg : entry.instr.lhsReg;
      // Only the first write of a register in list order is examined. In addi R5 1, st R5, addi R5
      // 2 the second addi stays although nothing reads it.
      if (handled.insert(e).second) {
        bool read = false;
        bool overwritten = false;
        // This scan follows the order of the list, not the flow of control, and stops once both
        // answers are known.
        for (size_t q = p + 1; q < list.size() && !(read && overwritten); ++q) {
          const Assembler& instr = list[q].instr;
          if (instr.srcReg == e) {
            // A jump that reads the register counts as overwriting it too. That does not affect
            // removal, but it rules out the copy folding below, which is tried only while
            // overwritten is false.
            if (isJump(instr.command)) {
              read = overwritten = true;
              break;
            }
            read = true;
          }
          if (instr.dstReg == e) {
            overwritten = true;
          }
          if (instr.lhsReg == e) {
            read = overwritten = true;
          }
        }
        // A value read in a later pass of a loop is read all the same.
        read = read || live.out[p].count(e) != 0;
        if (!read) {
          remove(entry);
          // describe() prints the destination of removed entries as well, so this -1 is part of
          // what has to agree with the optimizer's list.
          entry.instr.dstReg = -1;
        } else if (!overwritten && p + 1 < list.size()) {
          AsmEntry& copy = list[p + 1];
          bool readLater = false;
          // Starts past the copy itself. The lhsReg field needs no look here: a later entry naming
          // the register there would have set overwritten, and this branch would not be reached.
          for (size_t q = p + 2; q < list.size(); ++q) {
            readLater = readLater || list[q].instr.srcReg == e;
          }
          // Entries up to and including this one count as well, since a loop can bring the value
          // round to them. Folding would leave such a reader without its value.
          for (size_t q = 0; q <= p; ++q) {
            readLater = readLater || list[q].instr.srcReg == e || list[q].instr.lhsReg == e;
          }
          // Only an addi of exactly 0 is a copy. ld R5 followed by addi R6, R5, 0 becomes ld R6;
          // with an immediate of 1 both entries stay.
          if (copy.instr.command == opcode::addi && copy.instr.immediates == std::vector<int32_t>{0} &&
              copy.instr.srcReg == entry.instr.dstReg && !readLater) {
            entry.instr.dstReg = copy.instr.dstReg;
            remove(copy);
          }
        }
      }
    }
    // Asked again because the entry may just have been removed, or may now write the register of
    // the copy. The bound thus covers what is left after the changes.
    if (isLive(entry)) {
      for (int32_t reg : {entry.instr.srcReg, entry.instr.dstReg, entry.instr.lhsReg}) {
        // Negative markers are raised to 0 before the cast; -1 as an unsigned value would
        // otherwise win every comparison.
        highest = std::max<uint64_t>(highest, static_cast<uint64_t>(std::max(0, reg)));
      }
    }
  }
  return highest;
}

// Returns the line of the failure, if any.
std::optional<int32_t> allocate(AsmList& list, size_t n, size_t count) {
  // uses[m] holds the positions of register m in ascending order; index 0 stays empty. n must be
  // at least the highest register in the list, since the registers index this vector unchecked.
  // Once registers merge, a -1 separates stretches with a hole between them.
  std::vector<std::vector<int64_t>> uses(n + 1);
  for (size_t p = 0; p < list.size(); ++p) {
    if (!isLive(list[p])) {
      continue;
    }
    const Assembler& i = list[p].instr;
    if (i.dstReg > 0) uses[i.dstReg].push_back(p);
    // The comparisons with the other fields enter a position once per register, even when an entry
    // names the same register twice.
    if (i.srcReg > 0 && i.srcReg != i.dstReg) uses[i.srcReg].push_back(p);
    if (i.lhsReg > 0 && i.lhsReg != i.dstReg && i.lhsReg != i.srcReg) uses[i.lhsReg].push_back(p);
  }
  for (size_t m = 1; m <= n; ++m) {
    if (uses[m].empty()) {
      continue;
    }
    // The ends are taken before any extension, so labels are looked for only within the register's
    // own first and last use.
    const int64_t f = uses[m].front();
    const int64_t l = uses[m].back();
    std::set<std::string> names;
    for (int64_t q = f; q < l; ++q) {
      if (list[q].instr.command == kCommandLabel) names.insert(list[q].instr.label);
    }
    // A jump from inside the stretch to one of its labels clears that name, and the label then no
    // longer extends the stretch.
    for (int64_t q = f; q < l; ++q) {
      if (isJump(list[q])) names.erase(list[q].instr.label);
    }
    // The first live entry carrying a remaining name pulls the stretch out to itself. With ld R5
    // at 0, head at 1, st R5 at 2 and a branch to head at 5, the uses 0, 2 become 0, 2, 5, so a
    // register used at 3 and 4 cannot share with R5.
    for (size_t q = 0; q < list.size(); ++q) {
      if (isLive(list[q]) && names.count(list[q].instr.label) != 0) {
        if (static_cast<int64_t>(q) < uses[m].front()) {
          uses[m].insert(uses[m].begin(), q);
        } else if (static_cast<int64_t>(q) > uses[m].back()) {
          uses[m].push_back(q);
        }
        names.erase(list[q].instr.label);
      }
    }
  }
  // Every position at which the value is live lies within the register's stretch.
  const Liveness live = liveness(list);
  for (size_t m = 1; m <= n; ++m) {
    if (uses[m].empty()) continue;
    // Positions come in ascending order, so at most one is put in front, while several may be
    // appended. Those between the ends are not listed: only the two ends of a stretch matter for
    // merging.
    for (size_t p = 0; p < list.size(); ++p) {
      const int32_t reg = static_cast<int32_t>(m);
      const bool written = isLive(list[p]) && writes(list[p], reg);
      if (live.in[p].count(reg) == 0 && !(written && live.out[p].count(reg) != 0)) continue;
      if (static_cast<int64_t>(p) < uses[m].front()) uses[m].insert(uses[m].begin(), p);
      if (static_cast<int64_t>(p) > uses[m].back()) uses[m].push_back(p);
    }
  }
  // First fit: each number r takes in every higher register whose stretch lies clear of those it
  // already holds. Usable numbers are 1 to count - 1, so anything still in use from count on is a
  // failure, reported with the line of its first position. Entries renamed before that stay
  // renamed.
  for (size_t r = 1; r <= n; ++r) {
    if (!uses[r].empty() && r >= count) return list[uses[r].front()].line;
    for (size_t s = r + 1; s <= n; ++s) {
      if (uses[s].empty()) continue;
      if (r >= count) return list[uses[r].empty() ? uses[s].front() : uses[r].front()].line;
      std::vector<int64_t>& to = uses[r];
      // A copy, because a separator may be appended to it while uses[s] is still needed for the
      // renaming. uses[s] has taken in nothing yet, so it holds no -1 and its positions can index
      // the list.
      std::vector<int64_t> from = uses[s];
      bool merged = true;
      // The comparison is strict, so registers meeting in one entry stay apart. ld R5, addi R6,
      // R5, 1, st R6 gives the stretches 0 to 1 and 1 to 2, which need two registers.
      if (to.empty() || from.front() > to.back()) {
        if (!to.empty()) to.push_back(-1);
        to.insert(to.end(), from.begin(), from.end());
      } else if (from.back() < to.front()) {
        from.push_back(-1);
        to.insert(to.begin(), from.begin(), from.end());
      } else {
        merged = false;
        // Looks for a hole wide enough for the whole stretch. With 0, 1, -1, 5, 7 held, the
        // stretch 2, 3 fits behind the separator and gives 0, 1, -1, 2, 3, -1, 5, 7; the stretch
        // 4, 6 does not fit, as 5 lies inside it.
        for (size_t i = 1; i + 1 < to.size(); ++i) {
          if (to[i] == -1 && to[i - 1] < from.front() && to[i + 1] > from.back()) {
            from.push_back(-1);
            to.insert(to.begin() + static_cast<int64_t>(i) + 1, from.begin(), from.end());
            merged = true;
            break;
          }
        }
      }
      if (merged) {
        for (int64_t p : uses[s]) {
          // Positions the value only lives across name it nowhere that counts.
          if (!isLive(list[p])) continue;
          for (int32_t* field : {&list[p].instr.srcReg, &list[p].instr.dstReg, &list[p].instr.lhsReg}) {
            if (*field == static_cast<int32_t>(s)) *field = static_cast<int32_t>(r);
          }
        }
        // Leaves the number s empty, so that when r reaches it, it can take in registers above it.
        uses[s].clear();
      }
    }
  }
  return std::nullopt;
}

// The source of -2 tells an unfilled slot from the other entries without a command, such as the
// folded lower half of a constant, whose source is 0.
bool isFreeSlot(const AsmEntry& entry) { return entry.instr.command == kCommandNone && entry.instr.srcReg == -2; }

// Gives far readers of a constant their own copy of it just before the read, in a fresh register,
// so the constant need not occupy a register over the whole distance. The definition goes when no
// reader still depends on it. Asm ids and fresh registers must be drawn in the same order as in
// the optimizer, since the comparison covers both.
void split(AsmList& list) {
  AsmList rebuilt;
  // Which entries of the rebuilt list are constant definitions, kept beside it:
  // asm ids do not tell them apart, the slots draw theirs from the same counter.
  std::vector<char> candidate;
  for (const AsmEntry& entry : list) {
    if (entry.instr.command != opcode::addi && entry.instr.command != kCommandNone) {
      // Two slots, because a reload takes at most two entries: the addi and its upper half.
      for (int i = 0; i < 2; ++i) {
        AsmEntry slot = entry;
        slot.asmId = compilerThreadState().asmIdCounter++;
        slot.instr.command = kCommandNone;
        slot.instr.srcReg = -2;
        rebuilt.push_back(slot);
        candidate.push_back(0);
      }
    }
    candidate.push_back(entry.instr.srcReg == 0 &&
                        (entry.instr.command == opcode::addi || entry.instr.command == kCommandNone));
    rebuilt.push_back(entry);
  }
  for (size_t d = 0; d < rebuilt.size(); ++d) {
    if (!candidate[d]) continue;
    // Held by value, since inserting reloads into rebuilt can move its elements.
    const AsmEntry definition = rebuilt[d];
    const bool isAddi = definition.instr.command == opcode::addi;
    const int32_t c = definition.instr.dstReg;
    // The slots in front of an addiu have no command either, so the search for the upper half
    // steps over them.
    size_t next = d + 1;
    while (next < rebuilt.size() && rebuilt[next].instr.command == kCommandNone) ++next;
    std::optional<size_t> follower;
    // An upper half belongs to D when it writes the same register and builds on it, or on R0 when
    // the lower half was folded away.
    if (next < rebuilt.size() && rebuilt[next].instr.command == opcode::addiu && rebuilt[next].instr.dstReg == c &&
        rebuilt[next].instr.srcReg == (isAddi ? c : 0)) {
      follower = next;
    }
    // A folded lower half without its addiu leaves nothing to reload.
    if (!isAddi && !follower) continue;
    // Nothing after D but F writes c. With writes of c before D, a far reader
    // is reloaded only when every jump to a label between D and it comes from
    // between them; a reader before D keeps D when a jump after D leads back
    // to a label before it.
    bool qualifies = true;
    bool alone = true;
    for (size_t q = 0; q < rebuilt.size(); ++q) {
      if (q != d && q != follower && writes(rebuilt[q], c)) {
        alone = false;
        if (q > d) qualifies = false;
      }
    }
    // Tells whether the reader at s can be reached only by way of D. In addi R5 0, brz to L, addi
    // R5 1, L, st R5 the branch comes from before D, so the store may see 0 and must not get a
    // reload of 1.
    const auto onlyThroughD = [&](size_t s) {
      for (size_t l = d + 1; l <= s; ++l) {
        if (rebuilt[l].instr.command != kCommandLabel) continue;
        for (size_t j = 0; j < rebuilt.size(); ++j) {
          if (isLive(rebuilt[j]) && isJump(rebuilt[j]) && rebuilt[j].instr.label == rebuilt[l].instr.label &&
              (j < d || j >= s)) {
            return false;
          }
        }
      }
      return true;
    };
    if (!qualifies) continue;
    bool loopsBack = false;
    for (size_t l = 0; l < d; ++l) {
      for (size_t j = d + 1; j < rebuilt.size() && rebuilt[l].instr.command == kCommandLabel; ++j) {
        if (isLive(rebuilt[j]) && isJump(rebuilt[j]) && rebuilt[j].instr.label == rebuilt[l].instr.label) {
          loopsBack = true;
        }
      }
    }
    bool keep = false;
    for (size_t q = 0; q < d && loopsBack; ++q) {
      if (reads(rebuilt[q], c)) keep = true;
    }
    // Distance is counted in live entries after D, the reader included, so slots and removed
    // entries do not add to it. Nine nops between them make the reader the tenth entry, which is
    // near; ten make it the eleventh, which is far.
    int liveSeen = 0;
    for (size_t q = d + 1; q < rebuilt.size(); ++q) {
      if (isLive(rebuilt[q])) ++liveSeen;
      // An entry that both reads and writes the register is the upper half itself, which is
      // carried along with the definition and is no reader of its own.
      if (!reads(rebuilt[q], c) || writes(rebuilt[q], c)) continue;
      if (liveSeen <= 10 || (!alone && !onlyThroughD(q))) {
        // A reader left on the old register holds D in place, but the far readers after it are
        // still given reloads.
        keep = true;
        continue;
      }
      const int32_t fresh = nextUniqueId();
      AsmEntry reload = definition;
      reload.asmId = compilerThreadState().asmIdCounter++;
      // The reload takes the line of its reader, so a failure to find a register for it is
      // reported there.
      reload.line = rebuilt[q].line;
      reload.instr.dstReg = fresh;
      AsmList pair{reload};
      if (follower) {
        AsmEntry upper = rebuilt[*follower];
        upper.asmId = compilerThreadState().asmIdCounter++;
        upper.line = rebuilt[q].line;
        upper.instr.dstReg = fresh;
        // The upper half has to build on the fresh register too, or on R0 when the lower half is
        // folded.
        upper.instr.srcReg = isAddi ? fresh : 0;
        pair.push_back(upper);
      }
      for (int32_t* field : {&rebuilt[q].instr.srcReg, &rebuilt[q].instr.lhsReg}) {
        if (*field == c) *field = fresh;
      }
      // The slots may be gone: an addi reader has none, and a reader of two constants has the
      // first of its slots filled by the first reload. The second reload is then inserted right
      // before the reader. The test of q keeps the subtraction from wrapping.
      if (q >= 2 && isFreeSlot(rebuilt[q - 2]) && isFreeSlot(rebuilt[q - 1])) {
        rebuilt[q - 2] = pair[0];
        if (pair.size() > 1) rebuilt[q - 1] = pair[1];
      } else {
        rebuilt.insert(rebuilt.begin() + static_cast<int64_t>(q), pair.begin(), pair.end());
        // Keeps candidate in step with rebuilt, and the 0 stops reloads from being split in their
        // turn.
        candidate.insert(candidate.begin() + static_cast<int64_t>(q), pair.size(), 0);
        q += pair.size();  // the follower lies before the reader: its index holds
      }
    }
    // Also reached when the constant has no reader at all, in which case it simply goes.
    if (!keep) {
      remove(rebuilt[d]);
      if (follower) remove(rebuilt[*follower]);
    }
  }
  list.clear();
  for (const AsmEntry& entry : rebuilt) {
    if (!isFreeSlot(entry)) list.push_back(entry);
  }
}

}  // namespace plain

// Renders every entry, removed ones included, with its id, line and raw register fields, so equal
// texts mean that bookkeeping agrees as well as the instructions.
std::string describe(const AsmList& list) {
  std::ostringstream text;
  for (const AsmEntry& entry : list) {
    text << entry.asmId << " @" << entry.line << " [" << entry.instr.command << " d" << entry.instr.dstReg << " s"
         << entry.instr.srcReg << " l" << entry.instr.lhsReg << "] " << entry.instr.str() << "\n";
  }
  return text.str();
}

// Random lists in the shapes the evaluator makes: constants (some with upper
// halves, some folded), copies, loads and stores, register forms, branches to
// a few labels from both sides, removed entries.
AsmList randomList(std::mt19937& random, int size, int registers) {
  const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const auto reg = [&] { return pick(1, registers); };
  const auto make = [](int32_t command, int32_t dst, int32_t src, int32_t lhs, std::vector<int32_t> immediates,
                       std::string label, int line) {
    Assembler instr = makeInstruction(command);
    instr.dstReg = dst;
    instr.srcReg = src;
    instr.lhsReg = lhs;
    instr.immediates = std::move(immediates);
    instr.label = std::move(label);
    return AsmEntry(instr, line, false);
  };
  AsmList list;
  // A constant can add two entries in one round, so the list may end one longer than size.
  while (static_cast<int>(list.size()) < size) {
    const int line = static_cast<int>(list.size()) + 1;
    // Six names drawn at random, so a list can hold a label twice, or a jump to a label it does
    // not contain; both are cases the liveness rules have to settle.
    const std::string label = "L" + std::to_string(pick(0, 5));
    switch (pick(0, 13)) {
      case 0:
      case 1: {
        const int r = reg();
        list.push_back(make(opcode::addi, r, 0, -1, {pick(0, 2)}, "", line));
        if (pick(0, 2) == 0) list.push_back(make(opcode::addiu, r, r, -1, {4096}, "", line));
        break;
      }
      case 2: {
        const int r = reg();
        list.push_back(make(kCommandNone, r, 0, -1, {0}, "", line));
        list.push_back(make(opcode::addiu, r, 0, -1, {8192}, "", line));
        break;
      }
      case 3:
        // About half of these have an immediate of 0 and are copies that the analysis may fold.
        list.push_back(make(opcode::addi, reg(), reg(), -1, {pick(0, 1)}, "", line));
        break;
      case 4:
        list.push_back(make(opcode::ld, reg(), -1, -1, {pick(0, 40)}, "", line));
        break;
      case 5:
      case 6:
        list.push_back(make(opcode::st, -1, reg(), -1, {pick(0, 40)}, "", line));
        break;
      case 7:
        list.push_back(make(opcode::addr, -1, reg(), reg(), {}, "", line));
        break;
      case 8:
        list.push_back(make(opcode::prf, -1, reg(), reg(), {}, "", line));
        break;
      case 9:
        // One branch in four tests R0, which brings in branches whose outcome is fixed.
        list.push_back(make(pick(0, 1) ? opcode::brnz : opcode::brz, -1, pick(0, 3) == 0 ? 0 : reg(), -1, {}, label,
                            line));
        break;
      case 10:
        list.push_back(make(opcode::jmp, -1, -1, -1, {}, label, line));
        break;
      case 11:
        list.push_back(make(kCommandLabel, -1, -1, -1, {}, label, 0));
        break;
      case 12:
        list.push_back(make(opcode::nop, -1, -1, -1, {}, "", line));
        break;
      default:
        // A source of -1 makes this neither a constant candidate nor a free slot.
        list.push_back(make(kCommandNone, -1, -1, -1, {}, "", line));
        break;
    }
  }
  return list;
}

// Turns the outcome into one string, so that message, line and the absence of a failure are
// compared together. Other exception types pass through.
std::string throwLine(const std::function<void()>& run) {
  try {
    run();
  } catch (const OptimizeException& e) {
    return std::string(e.what()) + " at " + std::to_string(e.line());
  }
  return "no failure";
}

TEST(RegisterPassAgainstPlainRules, RandomLists) {
  // The fixed seed repeats the same lists on every run with one standard library. The results of
  // uniform_int_distribution are not fixed by the standard, so another library may produce other
  // lists.
  std::mt19937 random(20261215);
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
  int failures = 0;
  int splits = 0;
  for (int round = 0; round < 600; ++round) {
    const int size = 20 + static_cast<int>(random() % 100);
    const int registers = 4 + static_cast<int>(random() % 30);
    const AsmList input = randomList(random, size, registers);
    SCOPED_TRACE(describe(input));

    // Bit 0x8 has to be set: it enables the removal of unread writes, which plain::analyze
    // performs unconditionally.
    AsmOptimizer optimizer(&constants, 0x18);
    optimizer.list = input;
    AsmList expected = input;
    const uint64_t bound = optimizer.analyzeRegisters();
    ASSERT_EQ(bound, plain::analyze(expected));
    ASSERT_EQ(describe(optimizer.list), describe(expected));

    // Allocation renames in place even when it fails, so the retry needs the list as it was after
    // the analysis.
    const AsmList analyzed = expected;
    const auto plainFailure = [&](AsmList& list, uint64_t n) {
      const std::optional<int32_t> line = plain::allocate(list, n, constants.registerCount);
      return line ? std::string("run out of free registers, please reduce complexity at ") + std::to_string(*line)
                  : std::string("no failure");
    };
    const std::string failed = throwLine([&] { optimizer.allocateRegisters(bound); });
    ASSERT_EQ(failed, plainFailure(expected, bound));
    if (failed == "no failure") {
      ASSERT_EQ(describe(optimizer.list), describe(expected));
      continue;
    }
    ++failures;

    optimizer.list = analyzed;
    expected = analyzed;
    // Both sides start from the same counters, or ids and fresh registers would differ. Registers
    // in the random lists go up to 33, so fresh ones from 100 on cannot collide with them.
    compilerThreadState().asmIdCounter = 5000;
    compilerThreadState().registerCounter = 100;
    optimizer.splitConstants();
    compilerThreadState().asmIdCounter = 5000;
    compilerThreadState().registerCounter = 100;
    plain::split(expected);
    ASSERT_EQ(describe(optimizer.list), describe(expected));
    splits += optimizer.list.size() != analyzed.size() ? 1 : 0;

    // The first bound no longer holds, as the reloads brought in registers from 100 on. Both
    // allocators need a bound covering those.
    uint64_t highest = 0;
    for (const AsmEntry& entry : expected) {
      if (isLive(entry)) {
        highest = std::max<uint64_t>({highest, static_cast<uint64_t>(std::max(0, entry.instr.srcReg)),
                                      static_cast<uint64_t>(std::max(0, entry.instr.dstReg)),
                                      static_cast<uint64_t>(std::max(0, entry.instr.lhsReg))});
      }
    }
    // The second attempt may fail as well; what counts is that both sides end the same way and
    // leave the same list.
    ASSERT_EQ(throwLine([&] { optimizer.allocateRegisters(highest); }), plainFailure(expected, highest));
    ASSERT_EQ(describe(optimizer.list), describe(expected));
  }
  // The lists reach every branch: some fit at once, some only after splitting.
  EXPECT_GT(failures, 50);
  EXPECT_GT(splits, 20);
}

}  // namespace
}  // namespace vorlix::compiler
