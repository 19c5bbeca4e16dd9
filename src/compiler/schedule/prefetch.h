// Waveform prefetch scheduling: the scheduling tree of one compilation. It hangs
// the evaluated program below a root load, places a load of the waveform in front
// of every play and table that needs one (first pass of build), computes the
// branch levels (second) and splits plays too large for their cache share
// (third); then the memory check preloads or hoists loads, propagates the play
// settings and walks the program through the cache model, and generateAsm writes
// the tree back into the asm list as prefetch, wait and play instructions.
//
// One per compilation, used by its thread only; register numbers and labels come
// from the thread's counters. Walks use an explicit stack, so long or deeply
// nested programs do not exhaust the call stack.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/schedule/cache.h"

namespace vorlix::compiler {

class AsmCommands;
class CancelCallback;
class Resources;
struct AWGCompilerConfig;
struct DeviceConstants;
struct Waveform;

// Play configurations compared as the settings propagation needs it: every
// field of the play word and noWave, holdFlag only when b's rate is positive,
// pairFlag never. Not symmetric.
bool operator==(const PlayConfig& a, const PlayConfig& b);
bool operator!=(const PlayConfig& a, const PlayConfig& b);

class Prefetch {
 public:
  using Warning = std::function<void(const std::string&)>;
  using NodePtr = std::shared_ptr<Node>;

  // `config` and `constants` are kept by reference and must outlive the
  // scheduler. Creates the cache model from the constants (the cache is
  // untracked when the configuration plays directly from wave memory).
  Prefetch(const AWGCompilerConfig& config, const DeviceConstants& constants, std::shared_ptr<AsmCommands> asmCommands,
           std::shared_ptr<Resources> globalScope, Warning warning);

  void setCancelCallback(std::weak_ptr<CancelCallback> callback);

  // --- Tree ------------------------------------------------------------------
  // A root load without waveform, anchored to the load entry (which takes it as
  // its node), is put in front of `first`; sets every parent link.
  void addRoot(NodePtr first, AsmEntry& load);
  // The three passes: placeLoads, assignLevels, splitLargePlays.
  void build();
  // Each node below `start` gets the node holding it as its parent.
  static void setParents(const NodePtr& start);
  void placeLoads();
  void assignLevels();
  void splitLargePlays();
  // The plays of `from` move to the load `to`; `from` leaves the tree. Nothing
  // unless both are loads.
  void mergeLoad(const NodePtr& from, const NodePtr& to);
  // The bytes the loads below `node` bring into the cache less those its plays
  // release (the node, its next chain, bodies and alternatives).
  int32_t transferBalance(const NodePtr& node) const;
  // Writes the tree from `start` (the root when empty) to standard output, one
  // line per node, numbers in hexadecimal; the stream's format is restored.
  void print(const NodePtr& start, int indent) const;
  void print(std::ostream& out, const NodePtr& start, int indent) const;
  // The waveforms the program of that core uses, in first-use order. Throws
  // std::out_of_range "invalid vector subscript" for a core beyond the group.
  std::vector<std::shared_ptr<Waveform>>& usedWaveforms(uint64_t coreIndex);

  // --- Memory ----------------------------------------------------------------
  // Marks the waveforms that must stay at a fixed place of wave memory (FIFO
  // play mode), before the wavetable allocates.
  void assignAllocation();
  // Compares the used memory with the cache: preloads everything when it fits
  // (or plays directly), else warns and hoists loads; moves loads before core
  // synchronisations, propagates the play settings and gives every load its
  // cache block. Throws QZAWGCompilerException: "waveforms are not fitting into
  // wave memory" (DorvanSG, DorvanQC; the tree is left unchanged), "prefetch
  // Error: ..." for a play without load, a full cache or a bad swap.
  void checkMemory();
  uint64_t usedMemory();
  void preloadAll(const NodePtr& root);
  void hoistLoads(const NodePtr& root);
  void moveLoadsBeforeFiorelSync(const NodePtr& root);
  void simulateCache(const NodePtr& start, const std::shared_ptr<Cache>& cache);

  // --- Play settings ---------------------------------------------------------
  // Writes into every node from `start` on the configuration, rate and
  // precompensation in force; records whether all plays share one configuration.
  void propagateSettings(const NodePtr& start);
  // Whether the play's configuration differs from the one in force before it.
  bool needsSettingsUpdate(const NodePtr& play) const;
  // A play that leaves the configuration in force alone: a silent or held play
  // at rate 0 (or without a rate) where the generation plays such with wvfs.
  bool isShortPlay(const Node& node) const;

  // --- Asm generation --------------------------------------------------------
  // The list with the instructions of every node inserted before the node's
  // placeholder. Throws QZAWGCompilerException "invalid identifier while placing
  // the fetch and play commands" for a node without placeholder, and
  // ResourcesException from the builders for a node without register.
  AsmList generateAsm(AsmList list);
  // OR of the complemented play fields of every emitted configuration; 0 when none.
  int32_t getChannelMask() const;
  // Whether an emitted configuration repeats the channel mask in its word.
  bool hasFlaggedPlay() const;

  const NodePtr& root() const noexcept { return root_; }
  int32_t maxLevel() const noexcept { return maxLevel_; }
  bool allFit() const noexcept { return allFit_; }
  bool uniformSettings() const noexcept { return uniformSettings_; }
  const PlayConfig& firstSettings() const noexcept { return firstSettings_; }
  const std::vector<PlayConfig>& emittedSettings() const noexcept { return emittedSettings_; }
  const std::shared_ptr<Cache>& cache() const noexcept { return cache_; }

 private:
  struct LoopScope;
  struct Walk;
  class Emitter;

  int32_t& playRegister(Node& node) const;
  uint64_t coreSlot() const;
  void markUsed(const Node& node, bool flag);
  NodePtr makeLoadFor(const NodePtr& play);
  void lockRegion(const NodePtr& lock);
  std::vector<NodePtr> compactBranch(const NodePtr& branch);
  void copySetVarIntoLoops(const NodePtr& setvar, const std::shared_ptr<LoopScope>& loops);
  void swapWithParent(const NodePtr& parent, const NodePtr& node);
  NodePtr findLoadOfBlock(const Cache::Block& block) const;

  const AWGCompilerConfig& config_;
  const DeviceConstants& constants_;
  NodePtr root_;
  std::shared_ptr<AsmCommands> commands_;
  std::shared_ptr<Resources> globalScope_;
  std::shared_ptr<Cache> cache_;
  std::vector<std::vector<std::shared_ptr<Waveform>>> usedWaveforms_;
  std::vector<std::unordered_set<const Waveform*>> usedSets_;  // membership of usedWaveforms_
  int32_t maxLevel_ = 1;
  bool allFit_ = false;
  PlayConfig firstSettings_;
  std::vector<PlayConfig> emittedSettings_;
  NodePtr firstSettingsNode_;
  bool uniformSettings_ = false;
  Warning warning_;
  std::weak_ptr<CancelCallback> cancelCallback_;
};

// Walks the nodes from `start` with a last-in-first-out stack, skipping empty
// entries: visit(node, stack) handles a node and pushes what is to follow (the
// entry pushed last comes next). A visit that returns false ends the walk.
template <class Visit>
void walkNodes(const std::shared_ptr<Node>& start, Visit&& visit) {
  std::vector<std::shared_ptr<Node>> stack{start};
  while (!stack.empty()) {
    const std::shared_ptr<Node> node = std::move(stack.back());
    stack.pop_back();
    if (!node) {
      continue;
    }
    if constexpr (std::is_same_v<decltype(visit(node, stack)), bool>) {
      if (!visit(node, stack)) {
        return;
      }
    } else {
      visit(node, stack);
    }
  }
}

// Finds a play of the very waveform object from `start` on, through branches,
// bodies and next links, not past an unlock of that waveform. Empty when none.
std::shared_ptr<Node> findPlay(const std::shared_ptr<Node>& start, const std::shared_ptr<Waveform>& waveform);

}  // namespace vorlix::compiler
