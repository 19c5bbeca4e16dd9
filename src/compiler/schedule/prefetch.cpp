/*
 * Builds the tree that the scheduler works on, links plays with the loads that fetch their
 * waveforms, and prints the result. addRoot has to come first, as build does nothing without a
 * root. The passes depend on their order: the first creates the loads and drops empty
 * alternatives, the second counts the alternatives left to find maxLevel_, and the third divides
 * the wave memory by that level and writes the part count into each split play and its load. Next,
 * body and branch links own the nodes, while parent links and the links between loads and plays
 * are weak.
 */
#include "compiler/schedule/prefetch.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <limits>
#include <utility>

#include "compiler/builtins/waveform.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/checked_index.h"
#include "compiler/frame/device_constants.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

// The loops whose bodies enclose the node a walk is at, innermost first.
struct Prefetch::LoopScope {
  NodePtr loop;
  // Shared by the stack entries inside the same body, so entering a loop adds one link and copies
  // no list. Empty for an outermost loop.
  std::shared_ptr<LoopScope> outer;
};

// One entry of the first pass's stack: a node and the loops around it.
struct Prefetch::Walk {
  NodePtr node;
  // Empty outside of loops.
  std::shared_ptr<LoopScope> loops;
};

Prefetch::Prefetch(const AWGCompilerConfig& config, const DeviceConstants& constants,
                   std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<Resources> globalScope, Warning warning)
    : config_(config),
      constants_(constants),
      commands_(std::move(asmCommands)),
      globalScope_(std::move(globalScope)),
      cache_(std::make_shared<Cache>(constants.waveMemorySize, constants.cacheGranularity, config.directWavePlay)),
      usedWaveforms_(config.groupedCores),
      usedSets_(config.groupedCores),
      warning_(std::move(warning)) {}

// Held weakly, so the scheduler does not keep the callback alive.
void Prefetch::setCancelCallback(std::weak_ptr<CancelCallback> callback) { cancelCallback_ = std::move(callback); }

// Returns a reference, so callers read and assign through it. Load and play must both go through
// here to agree on the field that carries their common register.
int32_t& Prefetch::playRegister(Node& node) const {
  return config_.directWavePlay ? node.addressRegister : node.cacheRegister;
}

// The largest uint64_t is mapped to slot 0, because it could not serve as an index into the
// per-core lists.
uint64_t Prefetch::coreSlot() const {
  return config_.coreIndex == std::numeric_limits<uint64_t>::max() ? 0 : config_.coreIndex;
}

void Prefetch::addRoot(NodePtr first, AsmEntry& load) {
  root_ = std::make_shared<Node>();
  root_->type = NodeType::load;
  root_->asmId = load.asmId;
  root_->next = std::move(first);
  root_->budget = static_cast<int32_t>(cache_->size());
  load.node = root_;
  // Comes last, when the program already hangs below the root. compactBranch and
  // needsSettingsUpdate climb these links.
  setParents(root_);
}

void Prefetch::setParents(const NodePtr& start) {
  walkNodes(start, [](const NodePtr& node, std::vector<NodePtr>& stack) {
    if (node->next) {
      node->next->parent = node;
      stack.push_back(node->next);
    }
    for (const NodePtr& alternative : node->branches) {
      if (alternative) {
        alternative->parent = node;
        stack.push_back(alternative);
      }
    }
    if (node->body) {
      node->body->parent = node;
      stack.push_back(node->body);
    }
  });
}

void Prefetch::build() {
  if (!root_) {
    return;
  }
  placeLoads();
  assignLevels();
  splitLargePlays();
}

std::vector<std::shared_ptr<Waveform>>& Prefetch::usedWaveforms(uint64_t coreIndex) {
  return checkedAt(usedWaveforms_, coreIndex);
}

// A node with one waveform entry per grouped core marks each core's own list; otherwise its single
// waveform goes to the list of this core.
void Prefetch::markUsed(const Node& node, bool flag) {
  const auto use = [this, flag](uint64_t core, const std::shared_ptr<Waveform>& waveform) {
    if (!waveform) {
      return;
    }
    // The flag sticks: once a use has set it, a later use with false does not clear it.
    waveform->schedulerFlag = waveform->schedulerFlag || flag;
    // The set compares object addresses, so two equal waveforms in separate objects are both
    // listed. Its raw pointers stay valid because the list beside it shares ownership.
    if (checkedAt(usedSets_, core).insert(waveform.get()).second) {
      usedWaveforms_[core].push_back(waveform);
    }
  };
  if (node.coreWaveforms.size() == config_.groupedCores) {
    for (uint64_t core = 0; core < node.coreWaveforms.size(); ++core) {
      use(core, node.coreWaveforms[core]);
    }
  } else {
    use(coreSlot(), node.waveform);
  }
}

// Gives nothing for other node types, for a play that already has a load and for one without wave.
// The play refers to the new load weakly, so the caller must hang the returned node into the tree
// or it is gone.
Prefetch::NodePtr Prefetch::makeLoadFor(const NodePtr& play) {
  if ((play->type != NodeType::play && play->type != NodeType::table) || play->load.lock() ||
      play->playConfig.noWave) {
    return nullptr;
  }
  const int32_t reg = nextUniqueId();
  auto load = std::make_shared<Node>();
  load->type = NodeType::load;
  load->asmId = play->asmId;
  load->waveform = play->waveform;
  load->param1 = play->param1;
  // Load and play get the same fresh register: what the load fills is what the play reads.
  playRegister(*load) = reg;
  play->load = load;
  playRegister(*play) = reg;
  load->plays.push_back(play);
  markUsed(*play, true);
  return load;
}

std::shared_ptr<Node> findPlay(const std::shared_ptr<Node>& start, const std::shared_ptr<Waveform>& waveform) {
  std::vector<std::shared_ptr<Node>> stack{start};
  while (!stack.empty()) {
    const std::shared_ptr<Node> node = std::move(stack.back());
    stack.pop_back();
    if (!node) {
      return nullptr;
    }
    if (node->type == NodeType::play && node->waveform == waveform) {
      return node;
    }
    stack.insert(stack.end(), node->branches.begin(), node->branches.end());
    if (node->body) {
      stack.push_back(node->body);
    }
    // Pushed last and thus searched first, before the body and the alternatives. An unlock of the
    // waveform cuts off just its own chain; entries already on the stack are still searched.
    if (node->next && !(node->type == NodeType::unlock && node->waveform == waveform)) {
      stack.push_back(node->next);
    }
  }
  return nullptr;
}

void Prefetch::mergeLoad(const NodePtr& from, const NodePtr& to) {
  if (!from || !to || from->type != NodeType::load || to->type != NodeType::load) {
    return;
  }
  for (const std::weak_ptr<Node>& weak : from->plays) {
    const NodePtr play = weak.lock();
    if (!play) {
      continue;
    }
    // The play must change its register together with its load, or it would read one that the
    // removed load was meant to fill.
    play->load = to;
    playRegister(*play) = playRegister(*to);
    const bool listed = std::any_of(to->plays.begin(), to->plays.end(),
                                    [&play](const std::weak_ptr<Node>& p) { return p.lock() == play; });
    if (!listed) {
      to->plays.push_back(play);
    }
  }
  removeNode(from);
}

// The plays of the locked waveform up to its unlock share one load, placed in
// front of the lock.
void Prefetch::lockRegion(const NodePtr& lock) {
  NodePtr shared;
  NodePtr cursor = lock;
  for (;;) {
    const NodePtr play = findPlay(cursor->next, lock->waveform);
    if (!play) {
      return;
    }
    cursor = play;
    // makeLoadFor refuses a play that still has a load, so the link has to be cleared first.
    if (const NodePtr old = play->load.lock()) {
      removeNode(old);
      play->load.reset();
    }
    if (!shared) {
      // A play without wave yields no load, and the next play found tries again.
      shared = makeLoadFor(play);
      if (shared) {
        // The load stands in front of the lock, so it takes the lock's asmId in place of the
        // play's.
        shared->asmId = lock->asmId;
        lock->insertBefore(shared);
      }
    } else {
      mergeLoad(play->load.lock(), shared);
    }
  }
}

// Returns the nodes the walk has to visit next. Alternatives {A, empty, B} become {A, B} with
// emptyBranch set, and the result is {next, A, B}; taken from the stack, B comes first and next
// last.
std::vector<Prefetch::NodePtr> Prefetch::compactBranch(const NodePtr& branch) {
  const size_t before = branch->branches.size();
  std::erase(branch->branches, nullptr);
  if (branch->branches.size() != before) {
    // Once the empty entries are erased, this flag alone tells propagateSettings that a path
    // without nodes exists.
    branch->emptyBranch = true;
  }
  if (branch->branches.empty()) {
    const NodePtr owner = branch->parent.lock();
    if (!owner) {
      return {};
    }
    // With no alternative left the branch has no effect, so its owner is linked to what follows
    // it.
    Node::replaceChild(owner, branch, branch->next);
    return {branch->next};
  }
  std::vector<NodePtr> pushed{branch->next};
  pushed.insert(pushed.end(), branch->branches.begin(), branch->branches.end());
  return pushed;
}

void Prefetch::copySetVarIntoLoops(const NodePtr& setvar, const std::shared_ptr<LoopScope>& loops) {
  // Every loop whose body encloses the setvar starts with a copy of it.
  for (const LoopScope* scope = loops.get(); scope != nullptr; scope = scope->outer.get()) {
    const NodePtr& loop = scope->loop;
    if (!loop->body) {
      continue;
    }
    auto copy = std::make_shared<Node>();
    copy->type = NodeType::setvar;
    copy->asmId = setvar->asmId;
    copy->param1 = setvar->param1;
    // The walk has already passed the start of these bodies, so it does not meet the copies and
    // copy them again. A setvar two loops deep gives two copies, one for each loop.
    loop->body->insertBefore(copy);
  }
}

void Prefetch::placeLoads() {
  std::vector<Walk> stack{{root_, nullptr}};
  while (!stack.empty()) {
    Walk walk = std::move(stack.back());
    stack.pop_back();
    // The walk entry owns the node, which keeps it alive when compactBranch takes it out of the
    // tree.
    const NodePtr& node = walk.node;
    if (!node) {
      continue;
    }
    switch (node->type) {
      case NodeType::load:
        // A load made by makeLoadFor has its waveform marked through the play. One without plays
        // has nobody else to mark it.
        if (node->waveform && node->plays.empty()) {
          markUsed(*node, true);
        }
        break;
      case NodeType::play:
      case NodeType::table:
        if (const NodePtr load = makeLoadFor(node)) {
          // The load lands in front of the current node, behind the walk, and is not visited.
          node->insertBefore(load);
        }
        break;
      case NodeType::branch: {
        for (NodePtr& pushed : compactBranch(node)) {
          stack.push_back({std::move(pushed), walk.loops});
        }
        // The successors are on the stack already; leaving the switch instead would push next a
        // second time.
        continue;
      }
      case NodeType::loop:
        stack.push_back({node->next, walk.loops});
        // The body gets a scope extended by this loop, while next keeps the outer one. Pushed
        // last, the body is walked first.
        stack.push_back({node->body, std::make_shared<LoopScope>(LoopScope{node, walk.loops})});
        continue;
      case NodeType::setvar:
        copySetVarIntoLoops(node, walk.loops);
        break;
      case NodeType::lock:
        if (!config_.directWavePlay) {
          lockRegion(node);
        }
        break;
      case NodeType::dummyplay:
        markUsed(*node, true);
        break;
      case NodeType::plainload:
        markUsed(*node, false);
        break;
      default:
        break;
    }
    stack.push_back({node->next, std::move(walk.loops)});
  }
}

void Prefetch::assignLevels() {
  walkNodes(root_, [this](const NodePtr& node, std::vector<NodePtr>& stack) {
    switch (node->type) {
      case NodeType::play:
      case NodeType::table:
        if (node->next) {
          // What follows a play has at least level 1, even if the play itself is at 0.
          node->next->level = node->level != 0 ? node->level : 1;
          stack.push_back(node->next);
        }
        break;
      case NodeType::branch: {
        // Three alternatives at level 1 give 3 + 1 - 1 = 3, and two nested in one of them 2 + 3 -
        // 1 = 4. Empty alternatives do not count, because placeLoads has removed them.
        const int32_t level = static_cast<int32_t>(node->branches.size()) + node->level - 1;
        maxLevel_ = std::max(maxLevel_, level);
        if (node->next) {
          // Behind the branch the level falls back to that of the branch itself.
          node->next->level = node->level;
          stack.push_back(node->next);
        }
        for (const NodePtr& alternative : node->branches) {
          if (alternative && level > alternative->level) {
            alternative->level = level;
            stack.push_back(alternative);
          }
        }
        break;
      }
      default:
        for (const NodePtr& child : {node->next, node->body}) {
          if (child) {
            child->level = node->level;
            stack.push_back(child);
          }
        }
        break;
    }
  });
}

void Prefetch::splitLargePlays() {
  // At least 1, so the division below is defined.
  const uint32_t levels = static_cast<uint32_t>(std::max(maxLevel_, 1));
  const uint32_t share = constants_.waveMemorySize / levels;
  const uint32_t half = constants_.waveMemorySize / 2;
  walkNodes(root_, [&](const NodePtr& node, std::vector<NodePtr>& stack) {
    // The successors go onto the stack before the early return, or everything below a node that is
    // not split would be left out. Empty links are skipped by walkNodes.
    stack.push_back(node->next);
    stack.insert(stack.end(), node->branches.begin(), node->branches.end());
    stack.push_back(node->body);
    if (node->type != NodeType::play || node->playConfig.noWave || !node->waveform) {
      return;
    }
    Waveform& wave = *node->waveform;
    const uint64_t granularity = std::max<uint32_t>(constants_.waveformGranularity, 1);
    if (wave.length != 0) {
      // Rounds up to a whole multiple: length 100 at granularity 16 gives 115 / 16 * 16 = 112, and
      // a minLength of 128 then raises it to 128. Length 0 stays as it is.
      const uint64_t rounded = (wave.length + granularity - 1) / granularity * granularity;
      const uint64_t aligned = std::max<uint64_t>(wave.minLength, rounded);
      if (aligned != wave.length) {
        // A placeholder takes the new length alone. Real waveforms are padded with zeros, with one
        // entry per channel and sample, so 112 samples on 2 channels need 224 entries.
        if (!wave.isPlaceholder) {
          wave.samples.resize(aligned * wave.channels, 0.0);
          wave.markers.resize(aligned * wave.channels, 0);
        }
        wave.length = aligned;
      }
    }
    const uint32_t bytes = wave.getSizeBytes();
    uint32_t parts = 1;
    // With 4096 bytes of memory and 2 levels, share and half are both 2048. A waveform of 3000
    // bytes gets 3000 * 2 / 2048 + 1 = 3 parts of 1000, each below half / levels = 1024. One of
    // 2048 is not above the share and stays whole.
    if (bytes > share && node->param2 == 0 && half != 0) {
      parts = bytes * levels / half + 1;
    }
    // A nonzero param2 replaces the waveform's own size, as in transferSize. At param2 0 the
    // product is 0 and this test cannot hold, so at most one of the two tests sets parts.
    const uint32_t samples = wave.channels * static_cast<uint32_t>(node->param2);
    if (samples > share && half != 0) {
      parts = samples * levels / half + 1;
    }
    if (parts > 1) {
      node->parts = parts;
      node->addressRegister = nextUniqueId();
      if (const NodePtr load = node->load.lock()) {
        // Both sides must hold the same register and part count. Under directWavePlay this field
        // is also the play register, so changing one side alone would separate the play from its
        // load.
        load->addressRegister = node->addressRegister;
        load->parts = parts;
      }
    }
  });
}

namespace {

// The bytes a load brings in or a play frees, per part.
uint32_t transferSize(const Node& node) {
  // The node must have a waveform; balanceOf checks this before it calls.
  const Waveform& wave = *node.waveform;
  const uint32_t bytes =
      node.param2 != 0 ? wave.channels * static_cast<uint32_t>(node.param2) : wave.getSizeBytes();
  // A part count of 0 means not split and must not be divided by. 3000 bytes in 3 parts count as
  // 1000.
  return node.parts == 0 ? bytes : bytes / node.parts;
}

int32_t balanceOf(const Node* start) {
  // Unsigned, so the sum may pass below zero and wrap: a release of 64 without a load ends as 2^32
  // - 64, which the cast returns as -64. An empty start gives 0.
  uint32_t sum = 0;
  std::vector<const Node*> stack{start};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (node == nullptr) {
      continue;
    }
    if (node->waveform) {
      if (node->type == NodeType::load) {
        sum += transferSize(*node);
      } else if (node->type == NodeType::play && node->releaseMode != 0) {
        sum -= transferSize(*node);
      }
    }
    stack.push_back(node->next.get());
    stack.push_back(node->body.get());
    for (const std::shared_ptr<Node>& alternative : node->branches) {
      stack.push_back(alternative.get());
    }
  }
  return static_cast<int32_t>(sum);
}

}  // namespace

int32_t Prefetch::transferBalance(const NodePtr& start) const { return balanceOf(start.get()); }

void Prefetch::print(const NodePtr& start, int indent) const { print(std::cout, start, indent); }

void Prefetch::print(std::ostream& out, const NodePtr& start, int indent) const {
  if (!root_) {
    return;
  }
  // Restores the caller's number format however the printout ends.
  struct FormatGuard {
    // The field width needs no saving, since it falls back to 0 after each formatted output.
    explicit FormatGuard(std::ostream& s) : stream(s), flags(s.flags()), fill(s.fill()) {}
    ~FormatGuard() {
      stream.flags(flags);
      stream.fill(fill);
    }
    std::ostream& stream;
    std::ios_base::fmtflags flags;
    char fill;
  } guard(out);
  out << std::hex << std::nouppercase;

  // Narrowing to 32 bits keeps negative values at eight digits: a rate of -1 prints as ffffffff.
  const auto hex = [](int64_t value) { return static_cast<uint32_t>(value); };
  const auto name = [](const Node& node) { return node.waveform ? node.waveform->name : std::string(); };

  // Work items: a node to print with its indentation, or a text to write.
  struct Item {
    const Node* node;
    int indent;
    std::string text;
  };
  std::vector<Item> stack{{start ? start.get() : root_.get(), indent, {}}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // An empty next link arrives here too, with an empty text, and writes nothing.
    if (item.node == nullptr) {
      out << item.text;
      continue;
    }
    const Node& node = *item.node;
    // A negative indent would turn into a huge length when cast to size_t, so it is cut off at 0.
    const std::string pad(static_cast<size_t>(std::max(item.indent, 0)), ' ');
    out << '[' << std::setw(8) << std::setfill(' ') << hex(node.playConfig.playField) << ']' << pad;
    const int32_t reg = config_.directWavePlay ? node.addressRegister : node.cacheRegister;
    // Branch and loop push their next node themselves, below their children, and clear this so
    // that it is not printed twice.
    bool chain = true;
    switch (node.type) {
      case NodeType::load:
        if (!node.waveform) {
          out << "load asmID " << hex(node.asmId) << '\n';
          break;
        }
        out << "load " << name(node) << " (" << node.parts << ')';
        if (node.allocation) {
          out << " @ " << node.allocation->position;
        }
        out << " with R" << hex(reg) << " asmID " << hex(node.asmId);
        if (!node.plays.empty()) {
          out << " pointing to asmID ";
          for (const std::weak_ptr<Node>& weak : node.plays) {
            if (const NodePtr play = weak.lock()) {
              out << hex(play->asmId) << ' ';
            }
          }
        }
        // The balance covers everything from this load on, including its next chain, and not this
        // load alone. A negative one shows as a large number: -64 prints as ffffffc0.
        out << '(' << hex(balanceOf(&node)) << ','
            << hex(node.budget) << ")\n";
        break;
      case NodeType::play:
      case NodeType::table: {
        const bool table = node.type == NodeType::table;
        if (!node.waveform) {
          out << (table ? "table\n" : "play\n");
          break;
        }
        out << (table ? "table " : "play ") << name(node) << " (" << node.parts << ')';
        if (node.allocation) {
          out << " @ " << node.allocation->position;
        }
        if (const NodePtr load = node.load.lock()) {
          if (load->allocation) {
            out << " @ " << load->allocation->position;
          }
          out << " (load-asmID " << hex(load->asmId) << ')';
        }
        out << " with R" << hex(table ? node.cacheRegister : reg) << " asmID " << hex(node.asmId) << " rate "
            << hex(node.playConfig.rate) << " globalRate " << hex(node.rate) << " precompFlags "
            << hex(node.playConfig.topBits) << '\n';
        break;
      }
      case NodeType::branch: {
        // Pushed in reverse: the alternatives in order, then the next node.
        stack.push_back({node.next.get(), item.indent, {}});
        for (size_t i = node.branches.size(); i-- > 0;) {
          if (!node.branches[i]) {
            continue;
          }
          stack.push_back({node.branches[i].get(), item.indent + 2, {}});
          // Pushed after its alternative, so the word is printed before it. At index 0 it
          // completes the line that the branch's own prefix began; later ones start a line and
          // replace the ten characters of the bracketed field with blanks.
          stack.push_back({nullptr, 0, (i == 0 ? std::string() : std::string(10, ' ') + pad) + "branch\n"});
        }
        chain = false;
        break;
      }
      case NodeType::loop:
        stack.push_back({node.next.get(), item.indent, {}});
        if (node.body) {
          out << "loop\n";
          // Pushed after next, so the body is printed first, indented by two more.
          stack.push_back({node.body.get(), item.indent + 2, {}});
        }
        chain = false;
        break;
      case NodeType::setvar:
        out << "setvar  R" << hex(node.param1) << " asmID " << hex(node.asmId) << '\n';
        break;
      case NodeType::rate:
        out << "rate " << hex(node.rate) << '\n';
        break;
      case NodeType::lock:
        out << "lock " << name(node) << '\n';
        break;
      case NodeType::unlock:
        out << "unlock " << name(node) << '\n';
        break;
      case NodeType::syncFiorel:
        out << "sync_fiorel\n";
        break;
      case NodeType::wtrig:
        out << "wtrig " << hex(node.triggerArg) << '\n';
        break;
      case NodeType::dummyplay:
        out << "dummyPlay asmID " << hex(node.asmId) << '\n';
        break;
      case NodeType::setprecomp:
        out << "setPrecomp " << hex(node.playConfig.topBits) << '\n';
        break;
      case NodeType::syncBrastow:
        out << "sync_brastow asmID " << hex(node.asmId) << '\n';
        break;
      case NodeType::plainload:
        if (!node.waveform) {
          out << "plainload asmID " << hex(node.asmId) << '\n';
          break;
        }
        out << "plainload " << name(node) << " (" << node.parts << ") with R" << hex(reg) << " asmID "
            << hex(node.asmId) << '\n';
        break;
      default:
        chain = false;  // an unknown kind ends the chain
        break;
    }
    if (chain) {
      stack.push_back({node.next.get(), item.indent, {}});
    }
  }
}

}  // namespace vorlix::compiler
