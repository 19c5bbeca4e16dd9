// The memory check of the scheduler: which waveforms need a fixed place, whether
// the waveforms fit into the cache, where loads move to, and the cache walk that
// gives every load its block.
#include <unordered_map>

#include "compiler/builtins/waveform.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/checked_index.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/schedule/prefetch.h"
#include "compiler/scope/resources.h"
#include "foundation/qz_exception.h"

namespace vorlix::compiler {
namespace {

// Numbers handed to ErrorMessages::format, which turns them into the message text. Two of them are
// warnings for which compilation goes on; the other three end up in a QZAWGCompilerException.
constexpr int32_t kNotAlignedAcrossAwgs = 47;
constexpr int32_t kNoGaplessPlayback = 48;
constexpr int32_t kNotFittingWaveMemory = 49;
constexpr int32_t kPrefetchError = 158;
constexpr int32_t kSwapNotConnected = 160;

[[noreturn]] void prefetchError(const std::string& detail) {
  throw QZAWGCompilerException(ErrorMessages::format(kPrefetchError, detail));
}

// hoistLoads also passes a play as the second node: when all three values agree, the play shows
// that its waveform was already fetched in the same way.
bool isSameLoad(const Node& a, const Node& b) {
  return a.waveform == b.waveform && a.parts == b.parts && a.param1 == b.param1;
}

// Pushes what the depth-first walks of this file follow from a node.
void pushChildren(std::vector<std::shared_ptr<Node>>& stack, const Node& node) {
  // Null links go onto the stack too, so the walk has to skip them. next goes in first, so a walk
  // that takes from the end finishes bodies and branches before what follows them.
  stack.push_back(node.next);
  stack.insert(stack.end(), node.branches.begin(), node.branches.end());
  if (node.body) {
    stack.push_back(node.body);
  }
}

}  // namespace

// The outcome depends on the walk order, because the marks set for earlier plays are read again
// when later plays look back along their parents.
void Prefetch::assignAllocation() {
  const uint32_t small = constants_.pagesPerWaveformFifo * constants_.wavePageSize;
  const uint32_t lookBack = constants_.reservedCountA * constants_.wavePageSize;
  bool first = true;
  walkNodes(root_, [&](const NodePtr& node, std::vector<NodePtr>& stack) {
    // Pushed ahead of the early returns below, so that nodes that are no plays, or whose waveform
    // is already fixed, still lead the walk on.
    stack.push_back(node->next);
    if (node->type == NodeType::branch) {
      stack.insert(stack.end(), node->branches.begin(), node->branches.end());
    } else if (node->type == NodeType::loop) {
      stack.push_back(node->body);
    }
    if (node->type != NodeType::play || !node->waveform || node->waveform->fixedAllocation) {
      return;
    }
    Waveform& wave = *node->waveform;
    // The first play whose waveform is not yet fixed is marked whatever its size. A size equal to
    // the limit is not small: with a limit of 8192 bytes, 8128 is marked here and 8192 goes on to
    // the look-back.
    if (wave.allocationSize < small || first) {
      wave.fixedAllocation = true;
      first = false;
      return;
    }
    // A play that follows closely on another play of a waveform that is not
    // resident, or the start of a branch or loop, cannot wait for its data.
    for (NodePtr g = node->parent.lock(); g; g = g->parent.lock()) {
      if (g->type == NodeType::play) {
        // The bytes the earlier play lasts for: 40000 samples of 16 bits give 80000. Beyond
        // lookBack the search ends without a mark; a shorter play of a fixed waveform lets it go
        // on to the node above.
        if (((constants_.bitsPerSample * static_cast<uint32_t>(g->param2)) >> 3) > lookBack) {
          break;
        }
        if (g->waveform && !g->waveform->fixedAllocation) {
          wave.fixedAllocation = true;
          break;
        }
      } else if (g->type == NodeType::branch || g->type == NodeType::loop) {
        wave.fixedAllocation = true;
        break;
      }
    }
  });
}

// The result is the largest sum of a single core, not the total over the cores, because
// checkMemory compares it with the size of one cache. Cores are compared only for a Pralo group;
// otherwise the own slot alone counts.
uint64_t Prefetch::usedMemory() {
  const bool allCores = config_.groupedCores > 1 && config_.deviceType == AwgDeviceType::Pralo;
  const uint64_t firstCore = allCores ? 0 : coreSlot();
  const uint64_t endCore = allCores ? config_.groupedCores : firstCore + 1;
  uint64_t used = 0;
  for (uint64_t core = firstCore; core < endCore; ++core) {
    uint64_t sum = 0;
    for (const std::shared_ptr<Waveform>& wave : usedWaveforms(core)) {
      sum += wave->getSizeBytes();
    }
    used = std::max(used, sum);
  }
  return used;
}

void Prefetch::checkMemory() {
  if (!root_) {
    return;
  }
  const bool fits = usedMemory() <= cache_->size();
  // Stands ahead of every step that changes the tree, so a failure leaves the tree as it was. It
  // also precedes the directWavePlay test, so these device types fail on size even when they play
  // directly.
  if ((config_.deviceType == AwgDeviceType::DorvanSG || config_.deviceType == AwgDeviceType::DorvanQC) && !fits) {
    throw QZAWGCompilerException(ErrorMessages::format(kNotFittingWaveMemory));
  }
  // With directWavePlay the size does not matter: allFit_ becomes true and everything is preloaded
  // even when the sum exceeds the cache.
  if (config_.directWavePlay || fits) {
    allFit_ = true;
    preloadAll(root_);
  }
  if (!allFit_) {
    if (warning_) {
      const bool group = config_.groupedCores > 1 && config_.deviceType == AwgDeviceType::Pralo;
      warning_(ErrorMessages::format(group ? kNotAlignedAcrossAwgs : kNoGaplessPlayback));
    }
    hoistLoads(root_);
  }
  // From here on the order counts: loads take their last planned places first, settings are then
  // propagated from the root, and the cache walk comes last because it hands out blocks in the
  // order of the finished sequence.
  moveLoadsBeforeFiorelSync(root_);
  root_->settingsAfter = root_->playConfig;
  propagateSettings(root_);
  simulateCache(root_, cache_);
}

void Prefetch::preloadAll(const NodePtr& root) {
  if (!root || !root->next) {
    return;
  }
  // One load per preloaded waveform at the start, in the order of the list.
  const NodePtr programStart = root->next;
  NodePtr insertionPoint = root;
  std::unordered_map<const Waveform*, NodePtr> preloads;
  for (const std::shared_ptr<Waveform>& wave : usedWaveforms(coreSlot())) {
    // A waveform listed twice gets one load, and one without schedulerFlag gets none; its loads
    // stay where they are, as the second walk finds no entry for them.
    if (!wave->schedulerFlag || preloads.count(wave.get()) != 0) {
      continue;
    }
    auto load = std::make_shared<Node>();
    load->type = NodeType::load;
    load->asmId = root->asmId;
    load->waveform = wave;
    if (config_.directWavePlay) {
      load->addressRegister = nextUniqueId();
      load->prefetchFlag = wave->cached;
    } else {
      load->cacheRegister = nextUniqueId();
    }
    // insertionPoint->next is the first node of the program each time, so every new load lands
    // behind the previous one and the list order is kept.
    insertionPoint->next->insertBefore(load);
    insertionPoint = load;
    preloads.emplace(wave.get(), load);
  }
  // Every other load of a preloaded waveform hands its plays over and leaves.
  walkNodes(programStart, [&](const NodePtr& node, std::vector<NodePtr>& stack) {
    if (node->type == NodeType::load && node->waveform) {
      const auto found = preloads.find(node->waveform.get());
      if (found != preloads.end() && found->second != node) {
        Node& preload = *found->second;
        // Both directions of the link must change together: the preload learns its plays, and each
        // living play gets the new load and its register. Otherwise a play would read a register
        // that no remaining load fills.
        for (const std::weak_ptr<Node>& weak : node->plays) {
          preload.plays.push_back(weak);
          if (const NodePtr play = weak.lock()) {
            play->load = found->second;
            playRegister(*play) = playRegister(preload);
          }
        }
        // The walk goes on through the removed node's own next, so replaceChild has to leave that
        // link intact.
        Node::replaceChild(node->parent.lock(), node, node->next);
      }
    }
    pushChildren(stack, *node);
  });
  if (config_.groupedCores > 1 && config_.deviceType == AwgDeviceType::Pralo) {
    auto sync = std::make_shared<Node>();
    sync->type = NodeType::syncBrastow;
    sync->asmId = root->asmId;
    // Looked up again through insertionPoint, since the original first node may have been a load
    // that has just been taken out.
    insertionPoint->next->insertBefore(sync);
  }
}

// Turns above, parent, node, following into above, node, parent, following. Throws unless node
// hangs directly below parent, as the relinking would otherwise tear the tree.
void Prefetch::swapWithParent(const NodePtr& parent, const NodePtr& node) {
  if (node->parent.lock() != parent) {
    prefetchError(ErrorMessages::format(kSwapNotConnected));
  }
  NodePtr anchor = parent;
  // A branch or loop does not lend its asm id; the nearest other ancestor does. If that one has no
  // positive id, or there is none, the node keeps its own.
  while (anchor && (anchor->type == NodeType::branch || anchor->type == NodeType::loop)) {
    anchor = anchor->parent.lock();
  }
  if (anchor && anchor->asmId > 0) {
    node->asmId = anchor->asmId;
  }
  const NodePtr above = parent->parent.lock();
  const NodePtr following = node->next;
  if (above) {
    Node::replaceChild(above, parent, node);
  } else {
    node->parent.reset();
    if (root_ == parent) {
      root_ = node;
    }
  }
  node->next = parent;
  parent->parent = node;
  // following was read before node->next was overwritten. It takes the slot of parent that held
  // node, be it next, body or an alternative.
  Node::replaceChild(parent, node, following);
}

// Moves loads upwards one step at a time. After a move or merge the walk starts again from the
// root, because the neighbours and budgets seen so far may no longer hold; a load that cannot move
// lets the walk pass on to its next.
void Prefetch::hoistLoads(const NodePtr& root) {
  // Restarting pushes the root; what is still on the stack follows it.
  walkNodes(root, [&](const NodePtr& h, std::vector<NodePtr>& stack) {
    const NodePtr p = h->parent.lock();
    if (p) {
      const int32_t balance = transferBalance(h);
      // Compared as unsigned: a negative balance becomes a huge number, so a budget of zero or
      // more is then left alone.
      if (static_cast<uint32_t>(h->budget) >= static_cast<uint32_t>(balance)) {
        h->budget -= balance;
      }
    }
    if (h->type != NodeType::load || !p) {
      stack.push_back(h->next);
      if (h->type == NodeType::branch) {
        stack.insert(stack.end(), h->branches.begin(), h->branches.end());
      } else if (h->type == NodeType::loop) {
        stack.push_back(h->body);
      }
      return;
    }
    const uint32_t size = h->waveform ? h->waveform->getSizeBytes() / std::max<uint32_t>(h->parts, 1) : 0;

    // The load may not rise above a setvar of the same param1. It takes over the setvar's asm id,
    // except when the setvar is the first node in or after a loop.
    if (p->type == NodeType::setvar && p->param1 == h->param1) {
      const NodePtr above = p->parent.lock();
      if (above && above->type != NodeType::loop) {
        h->asmId = p->asmId;
      }
      stack.push_back(h->next);
      return;
    }
    if (p->type == NodeType::play) {
      if (isSameLoad(*h, *p)) {
        if (h->parts > 1) {
          stack.push_back(h->next);
        } else {
          // The earlier play's load now serves the later plays as well, so the release mode of
          // that play is changed before the merge. Loads in several parts are not merged and stay
          // in place.
          p->releaseMode = 0;
          mergeLoad(h, p->load.lock());
          stack.push_back(root_);
        }
        return;
      }
      const NodePtr q = p->parent.lock();
      if (!q || static_cast<uint32_t>(q->budget) < size) {
        stack.push_back(h->next);
      } else {
        swapWithParent(p, h);
        h->asmId = p->asmId;
        stack.push_back(root_);
      }
      return;
    }
    // Neighbouring loads do not trade places, as each swap would restart the walk and the next
    // would undo it. Instead the unbroken run of loads above is searched for an equal one to merge
    // with.
    if (p->type == NodeType::load) {
      h->asmId = p->asmId;
      bool merged = false;
      if (p->waveform) {
        for (NodePtr c = p; c;) {
          if (isSameLoad(*c, *h)) {
            mergeLoad(h, c);
            merged = true;
            break;
          }
          const NodePtr above = c->parent.lock();
          c = above && above->type == NodeType::load && above->waveform ? above : nullptr;
        }
      }
      stack.push_back(merged ? root_ : h->next);
      return;
    }
    if (static_cast<uint32_t>(p->budget) < size) {
      // A wtrig is passed even when its budget is too small; below any other node the load then
      // stays.
      if (p->type != NodeType::wtrig) {
        stack.push_back(h->next);
        return;
      }
    } else if (p->type == NodeType::loop && p->body == h && h->loopVisits < 1) {
      if (!h->load.lock()) {
        // The load is repeated at the end of the body for the next pass.
        const NodePtr copy = h->clone();
        const NodePtr last = lastOfSequence(p->body);
        last->next = copy;
        copy->parent = last;
        copy->asmId = last->asmId;
        copy->load = h;
        playRegister(*copy) = playRegister(*h);
      }
    } else if (p->type == NodeType::loop && p->next == h) {
      const NodePtr last = lastOfSequence(p->body);
      if (!last) {
        stack.push_back(h->next);
        return;
      }
      // Loaded at the end of the body instead, ahead of the play after the loop.
      h->loopVisits += 1;
      h->asmId = last->asmId;
      p->next = h->next;
      if (p->next) {
        p->next->parent = p;
      }
      last->next = h;
      h->parent = last;
      h->next.reset();
      stack.push_back(root_);
      return;
    } else if (p->type == NodeType::loop && p->body == h) {
      h->loopVisits -= 1;
    }
    swapWithParent(p, h);
    stack.push_back(root_);
  });
}

void Prefetch::moveLoadsBeforeFiorelSync(const NodePtr& root) {
  NodePtr sync;
  walkNodes(root, [&](const NodePtr& node, std::vector<NodePtr>& stack) {
    if (node->type == NodeType::syncFiorel) {
      sync = node;
    } else if (node->type == NodeType::load) {
      // Only a load that directly follows the synchronisation moves ahead of it.
      if (sync && node->parent.lock() == sync) {
        swapWithParent(sync, node);
      } else {
        sync.reset();
      }
    } else {
      sync.reset();
    }
    pushChildren(stack, *node);
  });
}

Prefetch::NodePtr Prefetch::findLoadOfBlock(const Cache::Block& block) const {
  NodePtr found;
  walkNodes(root_, [&](const NodePtr& node, std::vector<NodePtr>& stack) {
    // Matches by waveform, not by block, and yields null for a null block or when no load fits.
    if (node->type == NodeType::load && block && node->waveform == block->waveform) {
      found = node;
      return false;
    }
    stack.insert(stack.end(), node->branches.begin(), node->branches.end());
    stack.push_back(node->body);
    stack.push_back(node->next);
    return true;
  });
  return found;
}

void Prefetch::simulateCache(const NodePtr& start, const std::shared_ptr<Cache>& cache) {
  NodePtr next;
  for (NodePtr s = start; s; s = next) {
    // Read before the node is handled, since mergeLoad may take the node out of the sequence.
    next = s->next;
    try {
      switch (s->type) {
        case NodeType::load: {
          if (!s->waveform) {
            break;
          }
          const NodePtr earlier = s->load.lock();
          // A load repeated for a loop, for example, points to an earlier one. A split block is
          // shared, a whole block still in the cache makes this load superfluous, and a block that
          // is gone leads to a new allocation.
          if (earlier && earlier->allocation && earlier->allocation->parts > 1) {
            s->allocation = earlier->allocation;
          } else if (earlier && cache->contains(earlier->allocation)) {
            cache->markInUse(earlier->allocation);
            mergeLoad(s, findLoadOfBlock(earlier->allocation));
          } else {
            const NodePtr play = s->plays.empty() ? nullptr : s->plays.front().lock();
            const uint32_t levels = static_cast<uint32_t>(std::max(maxLevel_, 1));
            if (!allFit_ && play && play->param2 != 0) {
              // Two bytes per sample: a play of 1000 samples on 2 channels needs 4000 bytes,
              // however long the waveform is. A param2 of 0 means the whole waveform.
              const uint32_t size = static_cast<uint32_t>(play->param2) * s->waveform->channels * 2;
              s->allocation = cache->allocateOrSplit(s->waveform, size, levels, false);
            } else if (allFit_ || play) {
              s->allocation = cache->allocateOrSplit(s->waveform, s->waveform->getSizeBytes(), levels, allFit_);
            }
          }
          break;
        }
        case NodeType::play:
        case NodeType::table:
          if (const NodePtr load = s->load.lock()) {
            cache->play(load->allocation, s->releaseMode);
          } else if (!s->playConfig.noWave) {
            prefetchError("play without load");
          }
          break;
        case NodeType::branch:
          for (const NodePtr& alternative : s->branches) {
            // Each alternative, like a loop body below, works on its own copy, so what it loads or
            // plays does not change the cache state for its siblings or for the nodes that follow.
            if (alternative) {
              simulateCache(alternative, cache->copy());
            }
          }
          break;
        case NodeType::loop:
          if (s->body) {
            simulateCache(s->body, cache->copy());
          }
          break;
        case NodeType::lock:
        case NodeType::unlock:
          if (s->waveform) {
            s->waveform->schedulerMark = s->type == NodeType::lock;
          }
          break;
        default:
          break;
      }
    } catch (const CacheException& e) {
      prefetchError(e.what());
    }
  }
}

}  // namespace vorlix::compiler
