// The asm generation of the scheduler: every node's instructions (register
// set-up, prefetch and wait, play, play configuration, table writes, trigger
// waits, the handshakes of grouped cores) go directly before the placeholder
// entry the node refers to by its asm id.
#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <limits>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/waveform.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/schedule/prefetch.h"
#include "compiler/scope/resources.h"
#include "foundation/large_storage.h"
#include "foundation/qz_exception.h"

namespace vorlix::compiler {
namespace {

// Message number for a node whose asm id matches no entry of the list; emitNode throws with it.
constexpr int32_t kInvalidIdentifier = 159;
// First play length that no longer goes into the immediate operand: 0xfffff is still written
// there, 0x100000 already needs a register.
constexpr uint32_t kImmediatePlayLimit = 0x100000;
// Register 0 stands in for zero here: adding a constant to it loads that constant, and a
// branch-if-zero on it is always taken.
constexpr int32_t kR0 = 0;

void append(AsmList& to, AsmList entries) {
  to.insert(to.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

}  // namespace

// Works in two steps: emitChain walks the node tree and only records code together with the index
// of the entry it goes before, then result merges it all into the list. The list must keep its
// order and length in between, because those indices are positions in it.
class Prefetch::Emitter {
 public:
  Emitter(Prefetch& prefetch, const AsmList& list) : p_(prefetch), list_(list) {
    // Asm ids are handed out in sequence, so those of one list mostly lie close
    // together and index a table from the lowest; ids spread far apart go to a
    // hash table.
    if (!list.empty()) {
      const auto [low, high] = std::minmax_element(list.begin(), list.end(),
                                                   [](const AsmEntry& a, const AsmEntry& b) { return a.asmId < b.asmId; });
      // Computed in 64 bits, as the distance between two 32-bit ids can overflow. Ten entries with
      // ids 100 to 163 give a span of 64, within 4 * 10 + 1024, so a table is used; two entries
      // with ids 0 and 5000 give 5001, above 1032, and are hashed.
      const int64_t span = static_cast<int64_t>(high->asmId) - low->asmId + 1;
      if (span <= 4 * static_cast<int64_t>(list.size()) + 1024) {
        firstId_ = low->asmId;
        // The span is at least 1, so a non-empty byId_ also serves as the sign that the table is
        // in use; entryOf relies on this. Ids in the gaps keep kNoEntry.
        byId_.assign(static_cast<size_t>(span), kNoEntry);
      } else {
        placeholders_.reserve(list.size());
      }
    }
    for (size_t i = 0; i < list.size(); ++i) {
      // The first entry of an id wins.
      if (byId_.empty()) {
        // emplace leaves an existing key alone, which keeps the first entry here too.
        placeholders_.emplace(list[i].asmId, i);
      } else if (size_t& entry = byId_[static_cast<size_t>(list[i].asmId - firstId_)]; entry == kNoEntry) {
        entry = i;
      }
    }
  }

  // The prefix, then each entry of the list after what is inserted before it.
  // The entries are laid out where the list lies, from its end backwards: a long
  // list with room for them all is not copied into fresh memory.
  AsmList result(AsmList list) {
    // Example: list A B, prefix p, and x y to go before B. The total is 5; B moves to 4, y to 3, x
    // to 2, A to 1 and p to 0. The write position never falls below the read position, so no entry
    // is overwritten before it has been moved.
    const size_t count = list.size();
    size_t total = count + prefix_.size();
    for (const Insert& insert : inserts_) {
      total += insert.entries.size();
    }
    // Without entries there can be no inserts, since each one needs an entry to stand before.
    if (count == 0) {
      return std::move(prefix_);
    }
    // By entry; what goes before one entry stays in the order it was emitted.
    const auto byEntry = [](const Insert& a, const Insert& b) { return a.before < b.before; };
    // The walk follows the tree, which need not match the list order. The sort must be stable, or
    // the code of two nodes sharing an entry could swap places.
    if (!std::is_sorted(inserts_.begin(), inserts_.end(), byEntry)) {
      std::stable_sort(inserts_.begin(), inserts_.end(), byEntry);
    }
    list.reserve(total);
    const AsmEntry filler = list.back();  // overwritten below
    list.resize(total, filler);
    size_t to = total;
    size_t pending = inserts_.size();  // laid out from the back
    for (size_t i = count; i-- > 0;) {
      // Once both positions meet, nothing is left to insert further forward, and the entry must
      // not be moved onto itself.
      if (--to != i) {
        list[to] = std::move(list[i]);
      }
      for (; pending > 0 && inserts_[pending - 1].before == i; --pending) {
        AsmList& entries = inserts_[pending - 1].entries;
        for (size_t k = entries.size(); k-- > 0;) {
          list[--to] = std::move(entries[k]);
        }
      }
    }
    for (size_t k = prefix_.size(); k-- > 0;) {
      list[--to] = std::move(prefix_[k]);
    }
    return list;
  }

  // Returns false when the compilation was cancelled.
  bool emitChain(const NodePtr& start) {
    // Nested chains come through here as well, so the check for the root keeps this write to one
    // per program. With uniform settings, emitFirstSettings writes the configuration instead.
    if (start == p_.root_ && !p_.uniformSettings_) {
      prefix_.push_back(cmd().CWVF(0x4fffc0));
    }
    // Follows the chain in a loop, so stack use grows with the nesting of branches and loops and
    // not with the number of nodes.
    for (Node* node = start.get(); node != nullptr; node = node->next.get()) {
      emitNode(*node);
      // Asked after each node. A nested chain that stops early need not report it upwards, because
      // the chain around it asks the callback again right here.
      if (cancelled()) {
        return false;
      }
    }
    return true;
  }

 private:
  AsmCommands& cmd() const { return *p_.commands_; }
  const AWGCompilerConfig& config() const { return p_.config_; }
  bool direct() const { return config().directWavePlay; }
  static int32_t fresh() { return nextUniqueId(); }

  // The callback is held weakly: if it was never set or is already gone, the compilation counts as
  // not cancelled.
  bool cancelled() const {
    const std::shared_ptr<CancelCallback> callback = p_.cancelCallback_.lock();
    return callback && callback->cancel();
  }

  // Collects the code of one node and records it before the node's placeholder. Branches and loops
  // add nothing themselves; the nodes inside them record their own inserts through emitChain.
  void emitNode(Node& node) {
    const size_t at = entryOf(node.asmId);
    if (at == kNoEntry) {
      throw QZAWGCompilerException(ErrorMessages::format(kInvalidIdentifier));
    }
    const AsmEntry& placeholder = list_[at];
    // Must be set before any instruction is built. Nested chains change it again, which does not
    // matter, as a branch or loop builds no instruction after them.
    cmd().line = placeholder.line;
    AsmList entries;
    size_t untagged = 0;  // leading entries that keep no element id
    switch (node.type) {
      case NodeType::load:
        // A load without a waveform only marks the place where the first play configuration is
        // written.
        if (node.waveform) {
          emitLoad(entries, node);
        } else {
          untagged = emitFirstSettings(entries, node);
        }
        break;
      case NodeType::play:
        emitPlayNode(entries, node);
        break;
      case NodeType::table:
        emitTable(entries, node);
        break;
      case NodeType::plainload:
        emitPlainLoad(entries, node);
        break;
      case NodeType::branch:
        for (const NodePtr& alternative : node.branches) {
          if (alternative && !emitChain(alternative)) {
            break;
          }
        }
        break;
      case NodeType::loop:
        if (node.body) {
          emitChain(node.body);
        }
        break;
      case NodeType::syncFiorel:
        if (config().groupedCores > 1) {
          const int32_t a = fresh();
          const int32_t b = fresh();
          append(entries, cmd().syncHandshake(a, b, config().coreIndex == 0));
        }
        break;
      case NodeType::syncBrastow:
        if (config().groupedCores > 1 && config().deviceType == AwgDeviceType::Pralo) {
          entries.push_back(cmd().clearIO110());
        }
        break;
      case NodeType::dummyplay:
        multiCoreClear(entries);
        break;
      case NodeType::wtrig:
        // Unlike the handshakes above, this also applies to a group of one core.
        if (config().groupedCores != 0) {
          entries.push_back(cmd().WTRIGI(node.triggerArg));
        }
        break;
      default:
        break;
    }
    if (entries.empty()) {
      return;
    }
    // The code takes over the element id of its placeholder, except for the leading entries that
    // emitFirstSettings excludes.
    for (size_t i = untagged; i < entries.size(); ++i) {
      entries[i].elementId = placeholder.elementId;
    }
    inserts_.push_back({at, std::move(entries)});
  }

  // --- Short forms -----------------------------------------------------------
  // t := the node's index register shifted left once per channel; returns t.
  int32_t indexOffset(AsmList& e, const Node& node) {
    // Works on a copy, so the index register keeps its value for other nodes. Index 5 becomes 10
    // with one channel and 20 with two, the byte offset at 2 bytes per sample.
    const int32_t t = fresh();
    append(e, cmd().ADDI(t, node.param1, 0));
    for (uint16_t c = 0; c < node.waveform->channels; ++c) {
      e.push_back(cmd().SSL(t));
    }
    return t;
  }

  // Plays `length` bytes from the address in `reg`; `pair` selects WVFI over WVF. A length too big
  // for the immediate operand goes through a fresh register, with the immediate left at 0.
  void play(AsmList& e, int32_t reg, uint32_t length, bool pair) {
    if (length < kImmediatePlayLimit) {
      e.push_back(pair ? cmd().WVFI(reg, kR0, static_cast<int32_t>(length))
                       : cmd().WVF(reg, kR0, static_cast<int32_t>(length)));
      return;
    }
    const int32_t d = fresh();
    append(e, cmd().ADDI(d, kR0, static_cast<int32_t>(length)));
    e.push_back(pair ? cmd().WVFI(reg, d, 0) : cmd().WVF(reg, d, 0));
  }

  // A word of more than 24 bits goes through a register. Either way exactly one CWVF or CWVFR
  // comes last, which emitFirstSettings counts on.
  void configurationWord(AsmList& e, const PlayConfig& settings, int32_t rate) {
    const uint32_t word = settings.word(rate);
    if (word >= 0x1000000) {
      const int32_t r = fresh();
      append(e, cmd().ADDI(r, kR0, static_cast<int32_t>(word)));
      e.push_back(cmd().CWVFR(r));
    } else {
      e.push_back(cmd().CWVF(static_cast<int32_t>(word)));
    }
  }

  void multiCoreClear(AsmList& e) {
    if (!direct() && !p_.allFit_ && config().groupedCores > 1 && config().deviceType == AwgDeviceType::Pralo) {
      e.push_back(cmd().clearIO110());
    }
  }

  // Limits a prefetch to what the device can take at once. With fifo play the result is rounded up
  // to whole pages: for pages of 1024 bytes and a fifo of 4, 2500 bytes become 3072, and 10000 are
  // cut to 4096.
  uint32_t prefetchLength(uint32_t x) const {
    const DeviceConstants& c = p_.constants_;
    if (!direct()) {
      return std::min<uint32_t>(x, 0xfffff);
    }
    if (config().fifoPlay) {
      // At least 1, so that a page size of 0 does not divide by zero below.
      const uint32_t block = std::max<uint32_t>(c.wavePageSize, 1);
      const uint32_t limit = std::min<uint32_t>(c.wavePageSize * c.pagesPerWaveformFifo, 0xfffff);
      const uint32_t wanted = std::min(limit, x);
      return (wanted + block - 1) / block * block;
    }
    return std::min(std::min<uint32_t>(c.pagesPerWaveform * c.wavePageSize, 0xfffff), x);
  }

  // --- Kinds -----------------------------------------------------------------
  void emitLoad(AsmList& e, Node& node) {
    // Sets up the registers and fetches the block, or as much of it as may be fetched before
    // playing starts. The play nodes fetch the remainder, so the amounts here and in emitPlayNode
    // and emitSegmentedPlay must agree.
    const std::shared_ptr<CachePointer> block = node.allocation;
    if (!block || block->size == 0) {
      return;
    }
    // A negative number means no register yet. Plays read this register through their load, so the
    // load has to be emitted before them.
    if (node.addressRegister < 0) {
      node.addressRegister = fresh();
    }
    append(e, cmd().ADDI(node.addressRegister, kR0, static_cast<int32_t>(node.waveform->address)));
    if (!direct() && node.next) {
      append(e, cmd().ADDI(node.cacheRegister, kR0, static_cast<int32_t>(block->position)));
    }
    // Where the waveform plays straight from wave memory no cache register exists.
    const int32_t cacheReg = direct() ? kR0 : node.cacheRegister;
    if (node.param1 > 0) {
      if (block->parts > 1) {
        e.push_back(cmd().WWVF());
      }
      const int32_t t = indexOffset(e, node);
      e.push_back(cmd().ADDR(node.addressRegister, t));
      // A small indexed block is fetched whole. From 0x1000 bytes on only the first half is
      // fetched here; emitPlayNode fetches the second once the first has been issued for playing.
      if (block->size < 0x1000) {
        e.push_back(cmd().WWVF());
        e.push_back(cmd().PRF(node.addressRegister, cacheReg, static_cast<int32_t>(prefetchLength(block->size))));
      } else {
        e.push_back(
            cmd().PRF(node.addressRegister, cacheReg, static_cast<int32_t>(prefetchLength(block->size / 2))));
      }
    } else if (direct()) {
      if (node.prefetchFlag) {
        e.push_back(cmd().PRF(node.addressRegister, kR0, static_cast<int32_t>(prefetchLength(block->size))));
      }
    } else if (block->parts > 1) {
      // Only the first half; the loop of emitSegmentedPlay fetches each following part while the
      // previous one plays.
      e.push_back(cmd().PRF(node.addressRegister, node.cacheRegister, static_cast<int32_t>(block->size / 2)));
    } else if (block->size == p_.constants_.waveMemorySize) {
      // A block of the whole cache is fetched in two halves.
      const int32_t half = static_cast<int32_t>(block->size / 2);
      // For a cache of 131072 bytes this fetches 65536, waits, then fetches the other 65536 with
      // both the source and the cache address moved on by 65536.
      e.push_back(cmd().PRF(node.addressRegister, node.cacheRegister, half));
      const int32_t r1 = fresh();
      const int32_t r2 = fresh();
      append(e, cmd().ADDI(r1, node.cacheRegister, half));
      append(e, cmd().ADDI(r2, node.addressRegister, half));
      e.push_back(cmd().WPRF());
      e.push_back(cmd().PRF(r2, r1, half));
    } else {
      e.push_back(cmd().PRF(node.addressRegister, node.cacheRegister, static_cast<int32_t>(block->size)));
    }
    if (!direct()) {
      e.push_back(cmd().WPRF());
    }
  }

  // Writes the one configuration that all plays share and returns how many leading entries stay
  // without an element id: 0 for a plain CWVF, or the register set-up before a CWVFR.
  size_t emitFirstSettings(AsmList& e, const Node& node) {
    if (!p_.uniformSettings_ || !p_.firstSettingsNode_) {
      return 0;
    }
    p_.firstSettings_ = p_.firstSettingsNode_->playConfig;
    p_.emittedSettings_.push_back(p_.firstSettings_);
    configurationWord(e, p_.firstSettings_, node.rate);
    return e.size() - 1;  // only the cwvf or cwvfr carries the element id
  }

  // The register and length a play or table plays its block with.
  std::pair<int32_t, uint32_t> playSource(AsmList& e, Node& node, const CachePointer& block) {
    // May emit the address calculation into `e`, so it has to run before the instruction that uses
    // the returned register.
    const Waveform& wave = *node.waveform;
    if (node.param1 > 0) {
      if (p_.allFit_) {
        // Bytes: 2 channels of 100 samples give 400.
        const uint32_t length = wave.channels * static_cast<uint32_t>(node.param2) * 2;
        const int32_t t = indexOffset(e, node);
        e.push_back(cmd().ADDR(t, p_.playRegister(node)));
        return {t, length};
      }
      // For a large block this is half the byte length: one channel of 4096 samples returns 4096
      // of its 8192 bytes, and emitPlayNode plays the rest separately.
      uint32_t length = wave.channels * static_cast<uint32_t>(node.param2);
      if (block.size < 0x1000) {
        length *= 2;
      }
      return {node.cacheRegister, length};
    }
    if (direct()) {
      return {node.addressRegister, wave.getSizeBytes()};
    }
    // A part count of 0 is treated as 1.
    return {node.cacheRegister, wave.getSizeBytes() / std::max<uint32_t>(node.parts, 1)};
  }

  // Without a block only a play marked noWave emits anything. Configuration comes first, then one
  // of the forms: segmented, from a block, or without a waveform.
  void emitPlayNode(AsmList& e, Node& node) {
    const NodePtr load = node.load.lock();
    const std::shared_ptr<CachePointer> block = load ? load->allocation : nullptr;
    const bool pair = node.playConfig.pairFlag;
    if (!block && !node.playConfig.noWave) {
      return;
    }
    multiCoreClear(e);
    // Written only where the configuration changes. Recording it in emittedSettings_ at the same
    // point lets getChannelMask and hasFlaggedPlay see exactly what was written.
    if (!p_.uniformSettings_ && p_.needsSettingsUpdate(node.shared_from_this())) {
      p_.emittedSettings_.push_back(node.playConfig);
      configurationWord(e, node.playConfig, node.rate);
    }
    if (block && block->size != 0 && node.waveform) {
      if (!direct() && block->parts > 1) {
        emitSegmentedPlay(e, node, *load, *block);
        return;
      }
      const auto [reg, length] = playSource(e, node, *block);
      // On devices other than Pralo, a play as long as the whole cache is issued as two: 131072
      // bytes become 65536 from reg and 65536 from reg + 65536.
      if (config().deviceType != AwgDeviceType::Pralo && length == p_.constants_.waveMemorySize) {
        const uint32_t half = length / 2;
        play(e, reg, half, pair);
        const int32_t r2 = fresh();
        append(e, cmd().ADDI(r2, reg, static_cast<int32_t>(half)));
        play(e, r2, half, pair);
      } else {
        play(e, reg, length, pair);
      }
      // The second half of a large indexed block. emitLoad has already added the index to the
      // load's address register, so only the length of the first half is added here.
      if (node.param1 > 0 && !p_.allFit_ && block->size >= 0x1000) {
        const int32_t r = fresh();
        append(e, cmd().ADDI(r, load->addressRegister, static_cast<int32_t>(length)));
        int32_t r3 = kR0;
        if (!direct()) {
          r3 = fresh();
          append(e, cmd().ADDI(r3, node.cacheRegister, static_cast<int32_t>(length)));
        }
        e.push_back(cmd().PRF(r, r3, static_cast<int32_t>(length)));
        e.push_back(cmd().WPRF());
        play(e, direct() ? r : r3, length, pair);
      }
      return;
    }
    if (!node.playConfig.noWave) {
      return;
    }
    if (p_.isShortPlay(node)) {
      if (static_cast<uint32_t>(node.param2) < kImmediatePlayLimit) {
        e.push_back(cmd().WVFS(node.playConfig.holdFlag ? 1 : 0, node.param3, node.param2));
      } else {
        // The excess over the largest immediate moves into the register operand: 0x100000 becomes
        // param3 + 1 with the immediate 0xfffff, and the sum stays the same.
        const int32_t d = fresh();
        append(e, cmd().ADDI(d, node.param3, node.param2 - 0xfffff));
        e.push_back(cmd().WVFS(node.playConfig.holdFlag ? 1 : 0, d, 0xfffff));
      }
    } else if (node.param3 > 0) {
      // The length is known only at run time, in register param3. A copy is doubled to turn
      // samples into bytes, 100 into 200, and param3 itself stays unchanged.
      const int32_t d = fresh();
      append(e, cmd().ADDI(d, node.param3, 0));
      e.push_back(cmd().SSL(d));
      e.push_back(pair ? cmd().WVFI(kR0, d, 0) : cmd().WVF(kR0, d, 0));
    } else {
      const uint64_t bytes = waveformSizeBytes(1, static_cast<uint32_t>(node.param2), p_.constants_.minPlayLength,
                                               p_.constants_);
      play(e, kR0, static_cast<uint32_t>(bytes), pair);
    }
  }

  void emitSegment(AsmList& e, const std::string& label, int32_t reg, uint32_t length, bool pair,
                   const CachePointer& block) {
    e.push_back(cmd().label(label));
    play(e, reg, length, pair);
    // An XNOR flips the bits that are 0 in the mask: with only bit 0x10000 clear, 0 becomes
    // 0x10000 and the next pass turns it back.
    if (!direct()) {
      // Switches the register to the other half of the block.
      append(e, cmd().XNORI(reg, reg, static_cast<int32_t>(block.addressMask)));
    }
  }

  // Plays a waveform larger than its block by using the halves of the block in turn: while one
  // half plays, the next part is fetched into the other. The first part is already there from
  // emitLoad. The length must reach at least parts - 1 halves.
  void emitSegmentedPlay(AsmList& e, Node& node, const Node& load, const CachePointer& block) {
    const Waveform& wave = *node.waveform;
    const bool pair = node.playConfig.pairFlag;
    const uint32_t half = block.size / 2;
    uint32_t total =
        node.param2 != 0 ? wave.channels * static_cast<uint32_t>(node.param2) * 2 : wave.getSizeBytes();
    int64_t rest = 0;
    // Splits off a shorter last part. With a block of 131072 bytes, 4 parts and 250000 bytes in
    // total, the loop covers base = 196608, three halves, and rest = 53392 is played after it. At
    // exactly 262144 the loop plays all four and rest stays 0.
    if (total < block.size * block.parts / 2) {
      const uint32_t base = (block.parts - 1) * block.size / 2;
      rest = static_cast<int64_t>(total) - static_cast<int64_t>(base);
      total = base;
    }
    // The end address of the part the loop covers; it is compared with v after each pass.
    const int32_t m = fresh();
    append(e, cmd().ADDI(m, kR0, static_cast<int32_t>(total + wave.address)));
    if (node.param1 > 0) {
      const int32_t t = indexOffset(e, node);
      e.push_back(cmd().ADDR(m, t));
    }
    // u and v are copies, so the node's cache register and the load's address register still hold
    // their start values when the play runs again.
    int32_t u = kR0;
    if (!direct()) {
      u = fresh();
      append(e, cmd().ADDI(u, node.cacheRegister, 0));
    }
    const int32_t v = fresh();
    append(e, cmd().ADDI(v, load.addressRegister, 0));
    Resources& scope = *p_.globalScope_;
    const std::string playLabel = scope.newLabel("play");
    const std::string lastLabel = scope.newLabel("last");
    const std::string doneLabel = scope.newLabel("done");
    const int32_t reg = direct() ? v : u;
    emitSegment(e, playLabel, reg, half, pair, block);
    append(e, cmd().ADDI(v, v, static_cast<int32_t>(half)));
    const int32_t c = fresh();
    // The branch below needs a value above zero, so 1 is added: c = v + 1 - m is positive as soon
    // as v reaches m.
    append(e, cmd().ADDI(c, v, 1));
    e.push_back(cmd().SUBR(c, m));
    // Without a rest the loop must end before the prefetch, or it would fetch past the end of the
    // waveform.
    if (rest == 0) {
      e.push_back(cmd().BRGZ(c, doneLabel));
    }
    if (!direct()) {
      e.push_back(cmd().PRF(v, u, static_cast<int32_t>(half)));
      e.push_back(cmd().WPRF());
    }
    // With a rest the exit comes after the prefetch, because that prefetch brings in the last,
    // shorter part.
    if (rest > 0) {
      e.push_back(cmd().BRGZ(c, lastLabel));
    }
    e.push_back(cmd().BRZ(kR0, playLabel));
    if (rest > 0) {
      emitSegment(e, lastLabel, reg, static_cast<uint32_t>(rest), pair, block);
    }
    e.push_back(cmd().label(doneLabel));
  }

  // Writes the play into the table in place of issuing it: the configuration at param4 + 0x400,
  // the address at param4 and the length at param4 + 0x800. An empty block gets the configuration
  // alone.
  void emitTable(AsmList& e, Node& node) {
    const NodePtr load = node.load.lock();
    const std::shared_ptr<CachePointer> block = load ? load->allocation : nullptr;
    if (!block || !node.waveform) {
      return;
    }
    p_.emittedSettings_.push_back(node.playConfig);
    const int32_t r1 = fresh();
    const int32_t r2 = fresh();
    multiCoreClear(e);
    append(e, cmd().ADDI(r2, kR0, static_cast<int32_t>(node.playConfig.word(node.rate))));
    append(e, cmd().SMAP(r1, r2, node.param4 + 0x400));
    if (block->size == 0) {
      return;
    }
    if (!direct() && block->parts > 1) {
      emitSegmentedPlay(e, node, *load, *block);
      return;
    }
    const auto [reg, length] = playSource(e, node, *block);
    append(e, cmd().SMAP(r1, reg, node.param4));
    append(e, cmd().ADDI(r2, kR0, static_cast<int32_t>(length)));
    append(e, cmd().SMAP(r1, r2, node.param4 + 0x800));
  }

  // A prefetch that needs no cache block: it passes register 0 as the cache address and does not
  // wait for completion. An indexed load covers param2 samples, so one channel of 512 makes 1024
  // bytes; otherwise the whole waveform is requested, up to prefetchLength.
  void emitPlainLoad(AsmList& e, Node& node) {
    if (!node.waveform) {
      return;
    }
    const Waveform& wave = *node.waveform;
    if (node.addressRegister < 0) {
      node.addressRegister = fresh();
    }
    append(e, cmd().ADDI(node.addressRegister, kR0, static_cast<int32_t>(wave.address)));
    uint32_t length = wave.getSizeBytes();
    if (node.param1 > 0) {
      length = wave.channels * static_cast<uint32_t>(node.param2) * 2;
      const int32_t t = indexOffset(e, node);
      e.push_back(cmd().ADDR(node.addressRegister, t));
    }
    e.push_back(cmd().PRF(node.addressRegister, kR0, static_cast<int32_t>(prefetchLength(length))));
  }

  // The largest size_t, which can never be a position in a list.
  static constexpr size_t kNoEntry = std::numeric_limits<size_t>::max();

  // The first entry of the list with the asm id; kNoEntry when none has it.
  size_t entryOf(int32_t asmId) const {
    if (byId_.empty()) {
      const auto found = placeholders_.find(asmId);
      return found == placeholders_.end() ? kNoEntry : found->second;
    }
    // In 64 bits, so an id far below or above the table's range gives an out-of-range offset
    // instead of wrapping round into it.
    const int64_t offset = static_cast<int64_t>(asmId) - firstId_;
    return offset < 0 || offset >= static_cast<int64_t>(byId_.size()) ? kNoEntry : byId_[static_cast<size_t>(offset)];
  }

  Prefetch& p_;
  const AsmList& list_;
  // Asm id -> first entry: by offset from the lowest id, or else hashed.
  int32_t firstId_ = 0;
  std::vector<size_t> byId_;
  boost::unordered_flat_map<int32_t, size_t> placeholders_;
  // Code to go before an entry of the list. Most entries get none, so these are
  // kept in the order emitted rather than one list per entry.
  struct Insert {
    size_t before;  // index of the entry in the list
    AsmList entries;
  };
  std::vector<Insert, LargeStorageAllocator<Insert>> inserts_;
  AsmList prefix_;                      // before the whole list
};

// Returns the list unchanged when there is no tree. Besides building the code it fills
// emittedSettings_, so getChannelMask and hasFlaggedPlay only have an answer after this call.
AsmList Prefetch::generateAsm(AsmList list) {
  if (!root_) {
    return list;
  }
  Emitter emitter(*this, list);
  emitter.emitChain(root_);
  // The emitter's own reference now points to a moved-from list; result works on its parameter
  // alone.
  return emitter.result(std::move(list));
}

// Collects the bits that are clear in the playField of at least one written configuration: one
// field lacking bit 0 and another lacking bit 1 give 3. With none written the mask is 0.
int32_t Prefetch::getChannelMask() const {
  int32_t mask = 0;
  for (const PlayConfig& settings : emittedSettings_) {
    mask |= ~settings.playField;
  }
  return mask;
}

// False when no configuration was written.
bool Prefetch::hasFlaggedPlay() const {
  return std::any_of(emittedSettings_.begin(), emittedSettings_.end(),
                     [](const PlayConfig& settings) { return settings.maskInWord; });
}

}  // namespace vorlix::compiler
