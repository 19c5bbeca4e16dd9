// The carrier side of the scheduling tree: the Node that a placeholder asm entry
// carries, its node types with their listing names, and the PlayConfig of play
// and table nodes with its packed 32-bit play word. The instruction builders fill
// the fields below; the evaluator links the nodes into a tree; the scheduler adds
// its own fields. Nodes are shared by the entries, their copies and the tree, and
// used by the one thread of their compilation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlix::compiler {

struct AsmEntry;
struct CachePointer;
struct Waveform;

// One bit per kind of scheduling node.
enum class NodeType : int32_t {
  load = 1,
  play = 2,
  branch = 4,
  loop = 8,
  setvar = 16,
  rate = 32,
  lock = 64,
  unlock = 128,
  syncFiorel = 256,
  table = 512,
  wtrig = 1024,
  dummyplay = 2048,
  setprecomp = 4096,
  syncBrastow = 8192,
  plainload = 16384,
};

// "load", "play", "branch", "loop", "setvar", "rate", "lock", "unlock",
// "sync_fiorel", "table", "wtrig", "dummyplay", "setprecomp", "sync_brastow",
// "plainload"; "unknown" for any other value (a combination of bits included).
std::string nodeTypeName(NodeType type);

// How a play or table node plays its waveform.
struct PlayConfig {
  int32_t channelMask = -1;  // channels the waveform occupies, one bit each
  int32_t rate = 0;          // negative: none given
  int32_t playField = 0;     // the 14-bit field of the play word
  bool maskInWord = false;   // repeat the channel mask in bits 20-21
  int32_t markerBits = 0;    // 2 bits per channel, the first channel lowest
  int32_t highBits = 0;      // bits 28-29 of the play word
  int32_t topBits = 0;       // bits 30-31 of the play word
  bool pairFlag = false;     // passed through; not part of the play word
  bool holdFlag = false;     // gives the word its special form
  bool noWave = false;       // the play has no waveform

  // The packed play word; `defaultRate` stands in for a negative `rate`:
  //   bits 0-1    1 when special (noWave or holdFlag), else channelMask & 3
  //   bits 2-5    the effective rate & 0xf when it is not negative, else 0
  //   bits 6-19   636 when holdFlag, else playField & 0x3fff
  //   bits 20-21  channelMask & 3 when maskInWord
  //   bit 22      the effective rate is negative
  //   bit 23      special
  //   bits 24-27  markerBits, bits 28-29 highBits, bits 30-31 topBits
  uint32_t word(int32_t defaultRate) const;
};

// A node of the scheduling tree, anchored to the asm entry that carries it.
struct Node : std::enable_shared_from_this<Node> {
  int32_t asmId = 0;  // the carrying entry's asm id
  NodeType type = NodeType::load;
  PlayConfig playConfig;
  int32_t param1 = -1;
  int32_t param2 = 0;
  int32_t param3 = -1;
  int32_t param4 = -1;
  std::shared_ptr<Waveform> waveform;
  int32_t rate = -1;
  int32_t precomp = 0;
  int32_t triggerArg = 0;
  // Of a play, dummyplay or plainload node: the waveform of each AWG core of the
  // group, by core index; null for a core that plays nothing.
  std::vector<std::shared_ptr<Waveform>> coreWaveforms;

  // Links the evaluator fills: the following command, the first node of each
  // alternative of a branch and the first node of a loop's body.
  std::shared_ptr<Node> next;
  std::vector<std::shared_ptr<Node>> branches;
  std::shared_ptr<Node> body;
  // The node whose next, branches element or body holds this one; set by the
  // scheduler when it takes the tree over, kept by the operations below.
  std::weak_ptr<Node> parent;
  bool emptyBranch = false;  // of a branch: one alternative may run no code
  bool loopMark = false;     // of a loop: the body is entered without an exit test ahead

  // The scheduler's fields. The play register of a node is addressRegister when
  // the configuration plays directly from wave memory, else cacheRegister.
  uint32_t parts = 1;  // parts a play and its load are split into
  int32_t budget = 0;  // transfer budget in bytes; the root's is the cache size
  std::shared_ptr<CachePointer> allocation;  // of a load: its cache block
  std::weak_ptr<Node> load;                  // of a play or table: its load
  bool prefetchFlag = false;                 // of a load: prefetch even without index
  PlayConfig settingsAfter;                  // play settings in force after the node
  int32_t addressRegister = -1;              // holds the waveform's memory address
  int32_t cacheRegister = -1;                // holds the waveform's cache position
  std::vector<std::weak_ptr<Node>> plays;    // of a load: the plays and tables it serves
  uint32_t releaseMode = 3;                  // of a play: 0 keeps its cache block
  int32_t level = 1;                         // branch level
  int32_t loopVisits = 0;                    // loop-hoisting counter of a load

  // `node` becomes this node's predecessor: it takes this node's place under
  // its parent and has this node as its next. Throws std::bad_weak_ptr when no
  // shared_ptr owns this node.
  void insertBefore(const std::shared_ptr<Node>& node);
  // A node of the same type, asm id and waveform with the same core waveforms,
  // parts, registers, param1, param3, trigger argument and plays; no links.
  std::shared_ptr<Node> clone() const;

  // The child joins the parent: a branch gets it as one more alternative, any
  // other node at the end of the chain under its body. Nothing when either is
  // missing.
  static void appendChild(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& child);
  // As appendChild, the child first taking the asm id of the parent's previous
  // last child, or the parent's own when it becomes the first.
  static void appendAnchoredChild(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& child);
  // In `owner`, the link to `old` becomes `replacement`: its next when that is
  // `old`, else (a branch) the first alternative equal to `old`, which is erased
  // when `replacement` is null, else its body when that is `old`. A replacement
  // then has `owner` as its parent. Nothing when `owner` is null.
  static void replaceChild(const std::shared_ptr<Node>& owner, const std::shared_ptr<Node>& old,
                           const std::shared_ptr<Node>& replacement);
};

// Takes the node out of the tree: its next node, when it has one, takes its
// place under its live parent (without a next node a live parent just loses the
// link), its own next link is cleared, and its body and alternatives are removed
// the same way. Nothing for null.
void removeNode(const std::shared_ptr<Node>& node);

// The last node reached by following next from the node: the node itself when it
// has no next, null for null.
std::shared_ptr<Node> lastOfSequence(std::shared_ptr<Node> node);

// A new node of the type anchored to the entry (its asm id), every other field at
// its initial value; the caller stores it in the entry.
std::shared_ptr<Node> makeNode(NodeType type, const AsmEntry& entry);

}  // namespace vorlix::compiler
