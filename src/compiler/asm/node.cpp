/*
 * Relinks the scheduling tree: puts a node ahead of another, takes one out, and copies one without
 * its links. Swapping a child goes through replaceChild, which also sets the parent of the node
 * put in, so that both directions agree.
 */
#include "compiler/asm/node.h"

#include <algorithm>

namespace vorlix::compiler {

void Node::replaceChild(const std::shared_ptr<Node>& owner, const std::shared_ptr<Node>& old,
                        const std::shared_ptr<Node>& replacement) {
  if (!owner) {
    return;
  }
  if (owner->next == old) {
    owner->next = replacement;
  } else if (owner->type == NodeType::branch) {
    const auto found = std::find(owner->branches.begin(), owner->branches.end(), old);
    if (found != owner->branches.end()) {
      if (replacement) {
        *found = replacement;
      } else {
        owner->branches.erase(found);
      }
    }
  } else if (owner->body == old) {
    owner->body = replacement;
  }
  if (replacement) {
    replacement->parent = owner;
  }
}

void Node::insertBefore(const std::shared_ptr<Node>& node) {
  const std::shared_ptr<Node> self = shared_from_this();
  // Read before parent is overwritten below. Without a live owner, node simply becomes the head of
  // the chain and replaceChild does nothing.
  const std::shared_ptr<Node> owner = parent.lock();
  node->next = self;
  node->parent = owner;
  replaceChild(owner, self, node);
  parent = node;
}

std::shared_ptr<Node> Node::clone() const {
  auto copy = std::make_shared<Node>();
  copy->type = type;
  copy->asmId = asmId;
  copy->waveform = waveform;
  copy->coreWaveforms = coreWaveforms;
  copy->parts = parts;
  copy->addressRegister = addressRegister;
  copy->cacheRegister = cacheRegister;
  copy->param1 = param1;
  copy->param3 = param3;
  copy->triggerArg = triggerArg;
  copy->plays = plays;
  return copy;
}

void removeNode(const std::shared_ptr<Node>& node) {
  if (!node) {
    return;
  }
  const std::shared_ptr<Node> parent = node->parent.lock();
  if (node->next) {
    if (parent) {
      node->next->parent = parent;
      Node::replaceChild(parent, node, node->next);
    }
    node->next.reset();
  } else if (parent) {
    Node::replaceChild(parent, node, nullptr);
  }
  // A copy, because removing the body can rewrite node->body, and a reference would follow that
  // change.
  const std::shared_ptr<Node> body = node->body;
  removeNode(body);
  while (!node->branches.empty()) {
    const std::shared_ptr<Node> alternative = node->branches.front();
    // Erased first so that the alternative's next node cannot take over its slot; the list gets
    // shorter on each pass.
    node->branches.erase(node->branches.begin());
    removeNode(alternative);
  }
}

}  // namespace vorlix::compiler
