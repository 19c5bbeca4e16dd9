// The play settings propagation of the scheduler: which play configuration is
// in force at every node, and whether a play has to send its own.
#include <algorithm>

#include "compiler/frame/device_constants.h"
#include "compiler/schedule/prefetch.h"

namespace vorlix::compiler {

// At rate 0 two configurations that differ just in holdFlag are equal; at rate 2 the same
// difference makes them unequal.
bool operator==(const PlayConfig& a, const PlayConfig& b) {
  return a.channelMask == b.channelMask && a.rate == b.rate && a.playField == b.playField &&
         a.maskInWord == b.maskInWord && a.markerBits == b.markerBits && a.highBits == b.highBits &&
         a.topBits == b.topBits && a.noWave == b.noWave && (b.rate <= 0 || a.holdFlag == b.holdFlag);
}

bool operator!=(const PlayConfig& a, const PlayConfig& b) { return !(a == b); }

// A configuration rate of -1 defers to the rate stored in the node: a noWave play with -1 counts
// as short at node rate 0 but not at 2. The node's rate must therefore be filled in before the
// answer means anything.
bool Prefetch::isShortPlay(const Node& node) const {
  const PlayConfig& config = node.playConfig;
  return node.type == NodeType::play && (config.noWave || config.holdFlag) &&
         (config.rate == 0 || (config.rate == -1 && node.rate < 1)) && constants_.schedulePlayFlag;
}

void Prefetch::propagateSettings(const NodePtr& start) {
  if (!start) {
    return;
  }
  // The start node carries the incoming state in settingsAfter, rate and precomp, so a caller has
  // to seed these before the walk, as the branch case does for its alternatives.
  PlayConfig current = start->settingsAfter;
  int32_t rate = start->rate;
  int32_t precomp = start->precomp;
  const PlayConfig defaults;
  for (Node* s = start.get(); s != nullptr; s = s->next.get()) {
    switch (s->type) {
      case NodeType::play:
      case NodeType::table:
        s->rate = rate;
        // Resolves -1 to the rate in force, so that later comparisons see the real number: behind
        // a rate node of 3 the play's configuration holds 3.
        if (s->playConfig.rate == -1) {
          s->playConfig.rate = rate;
        }
        s->precomp = precomp;
        s->playConfig.topBits = precomp;
        // A short play leaves current as it was, so the node behind it still sees the
        // configuration from before it. It does not count for uniformity either.
        if (!isShortPlay(*s)) {
          current = s->playConfig;
          if (s->type == NodeType::play) {
            // A channelMask of -1 marks that no play has been recorded yet. After the first one
            // uniformSettings_ can just fall to false, since later plays are compared and do not
            // set it again.
            if (firstSettings_.channelMask == -1) {
              firstSettings_ = s->playConfig;
              firstSettingsNode_ = s->shared_from_this();
              uniformSettings_ = true;
            } else if (firstSettings_ != s->playConfig) {
              uniformSettings_ = false;
            }
          }
        }
        break;
      case NodeType::branch: {
        s->rate = rate;
        s->precomp = precomp;
        // With emptyBranch set, one path runs straight through, so the incoming configuration
        // stays the reference. If A comes in and the alternatives end in B, the result is then the
        // default; without an empty path it is B.
        PlayConfig reference = current;
        bool uniform = true;
        bool first = true;
        for (const NodePtr& alternative : s->branches) {
          if (!alternative) {
            continue;
          }
          if (alternative->type != NodeType::play) {
            alternative->playConfig = current;
          }
          // A rate node keeps its own value, which is the new rate it brings in; overwriting it
          // here would lose the change. The same holds for setprecomp below.
          if (alternative->type != NodeType::rate) {
            alternative->rate = rate;
          }
          if (alternative->type != NodeType::setprecomp) {
            alternative->precomp = precomp;
          }
          alternative->settingsAfter = isShortPlay(*alternative) ? current : alternative->playConfig;
          propagateSettings(alternative);
          const NodePtr last = lastOfSequence(alternative);
          if (first && !s->emptyBranch) {
            reference = last->settingsAfter;
          }
          first = false;
          // Compared as seen from the reference and from the default.
          if (last->settingsAfter != reference || last->settingsAfter == defaults) {
            uniform = false;
          }
        }
        // When the paths disagree, no single path's settings may be assumed behind the branch, so
        // the default configuration takes their place.
        current = uniform ? reference : defaults;
        s->playConfig = current;
        break;
      }
      case NodeType::loop:
        s->playConfig = current;
        s->settingsAfter = current;
        s->rate = rate;
        s->precomp = precomp;
        if (const NodePtr& body = s->body) {
          if (body->type != NodeType::play) {
            body->playConfig = current;
          }
          body->settingsAfter = isShortPlay(*body) ? current : body->playConfig;
          propagateSettings(body);
          // What the body leaves is in force behind the loop and replaces the incoming
          // configuration in settingsAfter at the end of the switch. A loop without body passes
          // the incoming one through.
          current = lastOfSequence(body)->playConfig;
          s->playConfig = current;
        }
        break;
      case NodeType::rate:
        s->playConfig = current;
        rate = s->rate;
        s->precomp = precomp;
        break;
      case NodeType::setprecomp:
        s->playConfig = current;
        s->rate = rate;
        precomp = s->precomp;
        break;
      default:
        s->playConfig = current;
        s->rate = rate;
        s->precomp = precomp;
        break;
    }
    s->settingsAfter = current;
  }
}

// Reads the settingsAfter links written by propagateSettings, which must have run on the tree.
// Where the tree gives no answer, the result is true, so the settings are sent.
bool Prefetch::needsSettingsUpdate(const NodePtr& play) const {
  if (!play || isShortPlay(*play)) {
    return false;
  }
  const PlayConfig& settings = play->settingsAfter;
  // Upward to the previous play: a loop in between that leaves other settings
  // behind decides at once.
  {
    const Node* from = play.get();
    NodePtr node = play->parent.lock();
    NodePtr stoppedAt;
    bool equalLoopPassed = false;
    while (node) {
      if (node->type == NodeType::play) {
        stoppedAt = node;
        break;
      }
      // An enclosing loop is tested as well as one passed on the way: its settingsAfter is what
      // the body leaves, and that is in force when the next iteration starts.
      if (node->type == NodeType::loop) {
        if (node->settingsAfter != settings) {
          return true;
        }
        // Arriving from anything but the body means the loop lies before the play. With loopMark
        // it settles the search; without it the play before the loop must match too. For play A,
        // an unmarked loop leaving B, then play B, the walk reaches A and asks for an update.
        if (node->body.get() != from) {
          if (node->loopMark) {
            stoppedAt = node;
            break;
          }
          equalLoopPassed = true;
        }
      }
      from = node.get();
      node = node->parent.lock();
    }
    if (equalLoopPassed && stoppedAt && stoppedAt->settingsAfter != settings) {
      return true;
    }
  }

  const NodePtr parent = play->parent.lock();
  if (!parent) {
    return true;
  }
  if (parent->next == play) {
    return parent->settingsAfter != settings;
  }
  if (parent->body == play) {
    if (parent->settingsAfter != settings) {
      return true;
    }
    // The first node of a body is entered from two sides. The end of the body matched above; now
    // the entry from before the loop must match. If the loop is itself first in a body or
    // alternative, the question moves up to the loop.
    const NodePtr grand = parent->parent.lock();
    if (!grand || grand->next != parent) {
      return needsSettingsUpdate(parent);
    }
    return grand->settingsAfter != settings;
  }
  if (std::find(parent->branches.begin(), parent->branches.end(), play) == parent->branches.end()) {
    return true;
  }
  // The branch's own settingsAfter describes the state behind it, not on entry, so the node before
  // the branch is asked.
  const NodePtr grand = parent->parent.lock();
  if (grand && grand->next == parent) {
    return grand->settingsAfter != settings;
  }
  // Up through nested alternatives to the link that leads into them.
  NodePtr child = parent;
  // While child is itself an alternative, neither test matches and the climb goes on; running out
  // of parents ends in an update.
  for (NodePtr above = child->parent.lock(); above; child = above, above = above->parent.lock()) {
    if (above->body == child) {
      if (above->settingsAfter != settings) {
        return true;
      }
      const NodePtr outer = above->parent.lock();
      return outer && outer->settingsAfter != settings;
    }
    if (above->next == child) {
      return above->settingsAfter != settings;
    }
  }
  return true;
}

}  // namespace vorlix::compiler
